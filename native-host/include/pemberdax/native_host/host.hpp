#pragma once

// The request loop: one reply frame for every frame read, in order, on one
// thread. The actions are rows of one table.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/json/value.hpp"
#include "pemberdax/native_host/desktop.hpp"
#include "pemberdax/native_host/messages.hpp"
#include "pemberdax/storage/data_dir.hpp"

namespace pemberdax::native_host {

// Everything the actions read from outside, so tests can point it elsewhere.
struct HostContext {
  storage::EnvironmentLookup env;
  WakeSeams desktop;  // its relay also serves the "bridge" action
  // This program's own absolute path (what registration writes).
  std::function<Result<std::filesystem::path>()> host_program;
};

HostContext real_host_context();

// The action named by the request, or "unknown action: ...".
Result<json::Value> perform_action(HostRequest& request, const HostContext& ctx);

// The byte streams under the loop.
class HostIo {
 public:
  virtual ~HostIo() = default;
  // Up to buf.size() bytes; 0 at the end of the input.
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
  // The whole frame (length and text), flushed.
  virtual Result<void> write_frame(std::string_view length, std::string_view text) = 0;
};

// Standard input and output, unbuffered.
class StdIo final : public HostIo {
 public:
  Result<std::size_t> read(std::span<char> buf) override;
  Result<void> write_frame(std::string_view length, std::string_view text) override;
};

inline constexpr std::string_view kMessageTooLarge = "message too large";
inline constexpr std::string_view kCutShort = "failed to fill whole buffer";

// Runs until the input ends (success) or a reply to a request cannot be
// written, or reading fails twice in a row (the error to print).
Result<void> native_host_main(HostIo& io, const HostContext& ctx);

}  // namespace pemberdax::native_host
