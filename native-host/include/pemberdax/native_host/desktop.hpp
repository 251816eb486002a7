#pragma once

// The host's two ways of reaching the desktop program: one HTTP call to its
// loopback bridge, and waking it (focus when it answers, else start it).

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/json/value.hpp"
#include "pemberdax/storage/data_dir.hpp"

namespace pemberdax::native_host {

inline constexpr std::chrono::milliseconds kRelayConnectTimeout{2000};
inline constexpr std::chrono::milliseconds kProbeConnectTimeout{250};
// For each read from the connection; the call as a whole has no limit.
inline constexpr std::chrono::seconds kReadTimeout{10};
inline constexpr std::size_t kMaxAnswerBytes = 10 * 1024 * 1024;
inline constexpr int kWakeProbes = 4;
inline constexpr std::chrono::milliseconds kProbePause{100};
inline constexpr std::string_view kWakeArgument = "--extension-wake";

struct RelayCall {
  std::string_view method;            // upper-cased here; GET and POST only
  std::string_view path;              // appended to the address unchanged
  const json::Value* body = nullptr;  // POST sends null when absent
  const SecretString* token = nullptr;
  std::chrono::milliseconds connect_timeout = kRelayConnectTimeout;
};

// One call to http://127.0.0.1:<port><path> on a new connection, with no
// proxy whatever the environment says. The 2xx answer as JSON (null for a
// blank body); other statuses fail with "bridge HTTP <status>: <body>"
// (ErrorKind::http_status), no answer with "bridge request failed: ..."
// (ErrorKind::transport).
Result<json::Value> relay_to_bridge(const RelayCall& call, std::uint16_t port);

// Starts `program` with `args`, its own session, stdio on /dev/null, this
// process's environment and folder, and does not wait for it (no zombie is
// left either). Fails with the system's message when it cannot be started.
Result<void> launch_detached(const std::filesystem::path& program, std::span<const std::string> args);

// What wake_desktop needs from the world, replaceable in tests.
struct WakeSeams {
  std::function<Result<json::Value>(const RelayCall&)> relay;
  std::function<void(std::chrono::milliseconds)> pause;
  std::function<Result<void>(const std::filesystem::path&, std::span<const std::string>)> launch;
  // The desktop program: the sibling of this host's own executable.
  std::function<Result<std::filesystem::path>()> desktop_program;
};

// The real seams, on the bridge port read from `env` at each call.
WakeSeams real_wake_seams(storage::EnvironmentLookup env);

// POST /extension/focus, outcome ignored; {"desktopInstalled":true,
// "desktopRunning":true,"launched":false}.
json::Value focus_desktop(const WakeSeams& seams);

// Up to four probes of GET /status (250 ms connect time-out, 100 ms pauses
// between them); focus when one answers, else start the desktop program
// with "--extension-wake".
Result<json::Value> wake_desktop(const WakeSeams& seams);

}  // namespace pemberdax::native_host
