#pragma once

// The program's compiled-in configuration: identity, the unlock window,
// the content security policy, the update client and the package
// information. Built once at start, on its own thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/shell/asset_table.hpp"
#include "pemberdax/shell/capabilities.hpp"

namespace pemberdax::shell {

// The app scheme every page is served from: pages live at
// "pemberdax://localhost/...".
inline constexpr std::string_view kAppScheme = "pemberdax";
inline constexpr std::string_view kAppOrigin = "pemberdax://localhost";

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct WindowSettings {
  std::string label;
  std::string page;  // application path below the app origin
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  std::optional<int> max_width, max_height;
  bool resizable = true;
  bool visible = true;
  bool center = true;
  bool devtools = false;
  Rgba background{248, 250, 251, 255};
};

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;  // empty when none
  friend auto operator<=>(const SemanticVersion&, const SemanticVersion&) = default;
};

// "1.2.3", "v1.2.3", "1.2.3-rc.1" (build metadata dropped).
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
// Semantic-versioning precedence: a pre-release sorts before its release.
bool is_newer(const SemanticVersion& candidate, const SemanticVersion& running);

struct UpdaterSettings {
  // "https://<host>/updates/{{target}}/{{arch}}/{{current_version}}"; empty
  // when the build names no update server.
  std::string endpoint;
  std::string pubkey;  // base64 of a minisign public-key file
};

struct PackageInformation {
  std::string name = "Pemberdax";
  SemanticVersion version{0, 1, 86, {}};
  std::string version_text = "0.1.86";
  std::string authors = "you";
  std::string description = "A desktop password manager";
  std::string source_package = "desktop";
};

struct ApplicationConfiguration {
  std::string product_name = "Pemberdax";
  std::string main_binary_name = "pemberdax";
  std::string identifier = "com.pemberdax.app";
  std::string development_url = "http://127.0.0.1:1420/";
  WindowSettings unlock_window;
  WindowSettings main_window;  // created in code on demand, not at start
  std::string content_security_policy;
  UpdaterSettings updater;
  PackageInformation package;
};

// Everything the GTK layer receives before the loop starts.
struct ApplicationContext {
  ApplicationConfiguration config;
  CapabilityTable capabilities;
  AssetTable assets;
};

// The update server host and key are settings of the build.
struct BuildSettings {
  std::string update_host;  // empty: no update server
  std::string update_pubkey;
};

std::string content_security_policy();
ApplicationConfiguration build_application_configuration(const BuildSettings& build);
ApplicationContext build_application_context(const BuildSettings& build, AssetTable assets);

// Runs `work` on a new thread with an 8 MiB stack and waits for it. Fails
// with "unable to create thread with 8MiB stack: <system error>".
Result<void> run_on_large_stack(const std::function<void()>& work);

}  // namespace pemberdax::shell
