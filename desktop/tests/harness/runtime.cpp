#include "runtime.hpp"

namespace pemberdax::harness {

namespace {

class HarnessRuntime final : public Runtime {
 public:
  HarnessRuntime(app::EventSink& events, app::WindowControl& windows) : services_{{events, windows}} {}
  commands::Services& services() override { return services_; }

 private:
  commands::Services services_;
};

}  // namespace

std::unique_ptr<Runtime> make_runtime(app::EventSink& events, app::WindowControl& windows) {
  return std::make_unique<HarnessRuntime>(events, windows);
}

}  // namespace pemberdax::harness
