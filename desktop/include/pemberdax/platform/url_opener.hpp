#pragma once

// Opening an address in the user's browser. Only https addresses, and plain
// http towards this machine (host exactly "localhost", 127.0.0.0/8 in dotted
// decimal, or [::1]), are opened; the address is checked strictly so that
// the browser cannot read it as pointing elsewhere.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/base/error.hpp"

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

// Starts `program` (xdg-open, looked up in PATH) with the address as its
// only argument: no shell, standard input from /dev/null, no inherited
// descriptors beyond the standard three. The child is reaped in the
// background.
class XdgUrlOpener final : public UrlOpener {
 public:
  explicit XdgUrlOpener(std::string program = "xdg-open");
  Result<void> open(std::string_view url) override;

 private:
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
