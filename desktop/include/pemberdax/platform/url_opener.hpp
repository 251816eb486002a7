#pragma once

// Opening an address in the user's browser. Only https addresses, and plain
// http towards this machine (host exactly "localhost", 127.0.0.0/8 in dotted
// decimal, or [::1]), are opened; the address is checked strictly so that
// the browser cannot read it as pointing elsewhere.

#include <sys/types.h>

#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pemberdax/base/error.hpp"
#include "pemberdax/storage/file_layer.hpp"

namespace pemberdax::platform {

inline constexpr std::string_view kOnlyHttpsText = "Only HTTPS URLs can be opened externally";

// Success, or kOnlyHttpsText (kind invalid_input).
Result<void> check_external_url(std::string_view url);

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Hands the address to the system; does not wait for the browser.
  virtual Result<void> open(std::string_view url) = 0;
};

// Checks the address, then opens it.
Result<void> open_external_url(UrlOpener& opener, std::string_view url);

// Waits for the children it is given, so none stays a zombie, on one
// thread of its own that runs while any is left. `stop` (or the end of the
// reaper) joins that thread without waiting for a child still running: a
// browser may run for hours, and the system reaps it once this process has
// ended. The program object owns the one reaper of the URL opener.
class ChildReaper {
 public:
  ChildReaper() = default;
  ~ChildReaper() { stop(); }
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Takes `pid`, a child of this process not yet waited for. After `stop`,
  // or where the system cannot watch a child (Linux before 5.3), it is left
  // to the system.
  void adopt(pid_t pid);
  // Reaps those that have ended, joins the thread; adopts no more.
  void stop();

 private:
  void run();

  std::mutex mutex_;
  std::vector<std::pair<pid_t, storage::FileHandle>> children_;  // each with its pidfd
  storage::FileHandle wake_;                                     // an eventfd: a newcomer, or the end
  bool running_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

// Starts `program` (xdg-open, looked up in PATH) with the address as its
// only argument: no shell, standard input from /dev/null, no inherited
// descriptors beyond the standard three. The child goes to `reaper`.
class XdgUrlOpener final : public UrlOpener {
 public:
  explicit XdgUrlOpener(ChildReaper& reaper, std::string program = "xdg-open");
  Result<void> open(std::string_view url) override;

 private:
  ChildReaper& reaper_;
  std::string program_;
};

// For tests: remembers what it was asked to open.
class RecordingUrlOpener final : public UrlOpener {
 public:
  Result<void> open(std::string_view url) override;
  std::vector<std::string> opened() const;
  bool fail = false;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

}  // namespace pemberdax::platform
