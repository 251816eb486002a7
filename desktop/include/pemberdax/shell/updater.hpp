#pragma once

// Self-update from the signed feed: ask the feed over HTTPS, take only a
// newer version, download it, check its minisign signature against the
// compiled-in key, then replace the program file atomically. The restart
// (exec of the new file) is the process plugin's.

#include <chrono>
#include <optional>
#include <string>

#include "pemberdax/base/error.hpp"
#include "pemberdax/shell/configuration.hpp"

namespace pemberdax::shell {

// A build made without a feed address: kind unavailable, which the page
// words as a state of the build rather than a failure.
inline constexpr std::string_view kNoUpdateServer = "No update server is configured for this build";

struct UpdateRelease {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // base64 of the .minisig text
};

struct UpdaterOptions {
  std::string target = "linux";
  std::string arch = "x86_64";
  std::string program_path;  // the file an update replaces
  std::string ca_file;       // extra trust anchors (tests); empty: the system's
  std::chrono::milliseconds download_timeout{std::chrono::minutes(10)};
};

// {{target}}, {{arch}}, {{current_version}} and their percent-encoded forms.
std::string expand_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                            std::string_view current_version);

// Reads the feed's answer; nullopt when it offers nothing newer.
Result<std::optional<UpdateRelease>> read_release(std::string_view body, const SemanticVersion& running,
                                                  std::string_view platform_key);

class Updater {
 public:
  Updater(UpdaterSettings settings, PackageInformation package, UpdaterOptions options);

  Result<std::optional<UpdateRelease>> check(std::chrono::milliseconds timeout) const;
  // Download, verify, replace the program file.
  Result<void> download_and_install(const UpdateRelease& release) const;

  // Steps of the above, for callers that already hold the bytes.
  Result<void> verify(const std::string& bytes, const UpdateRelease& release) const;
  Result<void> install(const std::string& bytes) const;

 private:
  UpdaterSettings settings_;
  PackageInformation package_;
  UpdaterOptions options_;
};

}  // namespace pemberdax::shell
