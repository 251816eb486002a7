#pragma once

// What the desktop program and the native-messaging host must agree on
// without talking to each other: the data folder, the bridge port, the
// bridge token file, the executable paths and the browsers' native-messaging
// manifests. Both programs link this one library, so there is one rule for
// each of them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/forms/files.hpp"
#include "pemberdax/storage/data_dir.hpp"
#include "pemberdax/storage/file_layer.hpp"

namespace pemberdax::bridge_files {

using storage::EnvironmentLookup;

// ---- folders --------------------------------------------------------------

// The folder of the bridge token, the agent files and the integration files:
// the vault's own data folder (storage::data_directory), so that
// PEMBERDAX_TEST_DATA_DIR moves all of them together. Created (0700, with
// missing parents) on every call; a failure to create it is ignored and
// shows up when a file in it is written.
std::filesystem::path bridge_data_dir(const EnvironmentLookup& env = storage::process_environment(),
                                      storage::FileLayer& files = storage::posix_file_layer());

// The same folder, computed only (nothing is created). Writers create it.
std::filesystem::path native_host_data_dir(const EnvironmentLookup& env = storage::process_environment());

// ---- port -----------------------------------------------------------------

inline constexpr std::uint16_t kBridgePort = 37421;
inline constexpr std::uint16_t kE2eDefaultBridgePort = 37422;
inline constexpr std::string_view kE2eVariable = "PEMBERDAX_E2E";
inline constexpr std::string_view kE2ePortVariable = "PEMBERDAX_E2E_BRIDGE_PORT";

// 37421; in end-to-end mode (PEMBERDAX_E2E exactly "1") the override read
// by parse_port_override, or 37422 when it is missing or unusable. Read
// afresh at every call.
std::uint16_t bridge_port(const EnvironmentLookup& env = storage::process_environment());

// An optional single "+", then ASCII digits only, at most 65535.
std::optional<std::uint16_t> parse_port_override(std::string_view text);

// ---- bridge token ---------------------------------------------------------

inline constexpr std::string_view kBridgeTokenFileName = "bridge-token";

// The token in `folder`/bridge-token: the file's content trimmed of white
// space when that is UTF-8 and not empty. Otherwise a new token (32 random
// bytes, standard base64 with padding: 44 characters) is stored and
// returned. Never fails; a token that could not be stored is still returned.
//
// Creation is exclusive, so a desktop program and a host starting at once
// end up with one token: the new token goes to a private temporary file
// (O_CREAT|O_EXCL|O_NOFOLLOW, 0600) that is hard-linked to the final name;
// whoever loses that race reads the winner's token. An unusable file
// (blank, not UTF-8) is replaced under a lock file, re-checked first.
SecretString read_or_create_bridge_token(const std::filesystem::path& folder, RandomSource& random,
                                         storage::FileLayer& files = storage::posix_file_layer());
// A token file as the reader above takes it (a regular file, UTF-8, not
// blank once trimmed); none otherwise. Never creates anything.
std::optional<SecretString> read_stored_token(const std::filesystem::path& path,
                                              storage::FileLayer& files = storage::posix_file_layer());

// The same in bridge_data_dir(), with the system's random source.
SecretString read_or_create_bridge_token(const EnvironmentLookup& env = storage::process_environment());

// ---- executables and path files -------------------------------------------

inline constexpr std::string_view kDesktopExecutableName = "pemberdax";
inline constexpr std::string_view kNativeHostExecutableName = "pemberdax_native_host";
inline constexpr std::string_view kDesktopPathFileName = "desktop-exe.path";
inline constexpr std::string_view kNativeHostPathFileName = "native-host-exe.path";

// The absolute path of the running program (/proc/self/exe). Programs are
// found from here and never from a path file, which anyone who can write
// the data folder could point elsewhere.
Result<std::filesystem::path> running_executable();

// `exe` with its file name replaced by `name`: the programs live side by side.
std::filesystem::path sibling_executable(const std::filesystem::path& exe, std::string_view name);

// The trimmed text of a path file, or nullopt when it is missing,
// unreadable, not UTF-8 or blank. Informational only (see above).
std::optional<std::string> read_registered_path(const std::filesystem::path& file,
                                                storage::FileLayer& files = storage::posix_file_layer());

// Writes desktop-exe.path and native-host-exe.path into `folder` (created
// when missing), each replaced atomically, no line break.
Result<void> record_host_paths(const std::filesystem::path& folder, const std::filesystem::path& desktop_exe,
                               const std::filesystem::path& host_exe, RandomSource& random,
                               storage::FileLayer& files = storage::posix_file_layer());

// storage::write_file_atomic with this module's temporary names
// ("<path>.tmp-<16 hex digits>").
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes, RandomSource& random,
                                   storage::FileLayer& files = storage::posix_file_layer());

// ---- native-messaging manifests -------------------------------------------

inline constexpr std::string_view kNativeHostName = "com.pemberdax.bridge";
inline constexpr std::string_view kNativeHostDescription = "Pemberdax bridge for browser extensions";
inline constexpr std::string_view kNativeHostType = "stdio";
inline constexpr std::string_view kManifestFileName = "native-host-manifest.json";
// The product's own extension, admitted at every start of the desktop program.
inline constexpr std::string_view kBuiltinExtensionId = "kcdhmfoagnljeipbmhcgadfkolnepjib";
// Its Firefox build, which Firefox names by add-on id rather than by origin.
inline constexpr std::string_view kFirefoxExtensionId = "browser-extension@pemberdax";

// The Chromium form ("allowed_origins"), the desktop's own record.
using NativeManifest = forms::NativeManifest;

// The Firefox form ("allowed_extensions").
struct FirefoxNativeManifest {
  std::string name;
  std::string description;
  std::string path;
  std::string type;
  std::vector<std::string> allowed_extensions;

  friend bool operator==(const FirefoxNativeManifest&, const FirefoxNativeManifest&) = default;
};

// forms::native_manifest_from_str with its error as "{message} at line L
// column C".
Result<NativeManifest> native_manifest_from_str(std::string_view text);
// Two-space indentation, one origin per line, no final line break.
std::string native_manifest_text(const NativeManifest& manifest);
std::string firefox_manifest_text(const FirefoxNativeManifest& manifest);

// "chrome-extension://" + id + "/".
std::string extension_origin(std::string_view extension_id);

// After trimming: exactly 32 letters from "a" to "p"; else
// "Invalid Chromium extension id".
Result<std::string> validate_chromium_extension_id(std::string_view id);

enum class ManifestForm : std::uint8_t { chromium, firefox };

// Where one browser looks for per-user native-messaging manifests.
struct BrowserHostFolder {
  std::string browser;           // for diagnostics only
  std::filesystem::path folder;  // .../NativeMessagingHosts or .../native-messaging-hosts
  ManifestForm form = ManifestForm::chromium;

  friend bool operator==(const BrowserHostFolder&, const BrowserHostFolder&) = default;
};

// The browsers whose per-user folder exists under the user's configuration
// folder (XDG_CONFIG_HOME when absolute, else HOME/.config): Chromium,
// Google Chrome, Microsoft Edge, Brave, Vivaldi, Opera; and Firefox when
// HOME/.mozilla exists. A browser never started has no folder yet and is
// left out: registering for it would create its configuration folder.
std::vector<BrowserHostFolder> installed_browser_host_folders(
    const EnvironmentLookup& env = storage::process_environment(),
    storage::FileLayer& files = storage::posix_file_layer());

// Everything a registration touches, so tests can point it at a scratch
// folder and a fake browser profile.
struct RegistrationContext {
  std::filesystem::path integration_dir;    // native_host_data_dir()
  std::filesystem::path host_exe;           // absolute path of pemberdax_native_host
  std::vector<BrowserHostFolder> browsers;  // installed_browser_host_folders()
  RandomSource* random = nullptr;           // nullptr: the system's source
  storage::FileLayer* files = nullptr;      // nullptr: the POSIX layer
};

// Writes the manifest (and its Firefox form) as "com.pemberdax.bridge.json"
// into every browser folder, each replaced atomically; the first failure
// is returned as "registry error: " + its message, later browsers are not
// attempted.
Result<void> write_browser_manifests(const NativeManifest& manifest, const RegistrationContext& ctx);

// The desktop program's start-up registration: records the two path files,
// rewrites native-host-manifest.json with the built-in values, the origins
// of a readable old manifest and the built-in origin, and registers it with
// every browser. `desktop_exe` is the running desktop program.
Result<void> install_native_host_manifest(const std::filesystem::path& desktop_exe, const RegistrationContext& ctx);

// Admits one more extension: validates the id, needs the host program at
// ctx.host_exe ("Native host path is not registered yet" when it is not
// there), keeps an existing manifest's name, description, type and origins
// (a manifest that does not read fails with the reader's message and
// nothing is changed), refreshes "path", appends the origin unless present,
// writes the manifest and registers it with the browsers.
Result<void> register_native_host_for_extension(std::string_view extension_id, const RegistrationContext& ctx);

// The start-up registration of the running desktop program: the host is
// expected beside it. The error's message is the whole diagnostic line for
// standard error: "native host not found at " + path + a build hint
// (ErrorKind::not_found), or "native host registration failed: " + reason.
Result<void> register_native_host_at_startup(const EnvironmentLookup& env = storage::process_environment());

}  // namespace pemberdax::bridge_files
