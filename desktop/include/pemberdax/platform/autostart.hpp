#pragma once

// Start with the system. On Linux this is an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/pemberdax.desktop (or ~/.config/autostart),
// whose command line passes "--autostart"; removing the entry switches it off.

#include <filesystem>
#include <string>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/storage/data_dir.hpp"
#include "pemberdax/storage/file_layer.hpp"

namespace pemberdax::platform {

inline constexpr std::string_view kAutostartArgument = "--autostart";

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Result<void> enable() = 0;
  virtual Result<void> disable() = 0;
};

// The desktop entry that starts `executable` with "--autostart". The path is
// quoted and escaped by the desktop-entry rules; a path that is not UTF-8 or
// holds control characters is refused.
Result<std::string> autostart_desktop_entry(const std::filesystem::path& executable);

class XdgAutostart final : public Autostart {
 public:
  explicit XdgAutostart(std::filesystem::path executable,
                        storage::EnvironmentLookup env = storage::process_environment(),
                        storage::FileLayer& files = storage::posix_file_layer(),
                        RandomSource& random = system_random());

  // An entry counts as enabled unless it says Hidden=true or
  // X-GNOME-Autostart-enabled=false.
  Result<bool> is_enabled() override;
  // Writes the entry atomically (replacing an older one).
  Result<void> enable() override;
  // Removes the entry; no entry is success.
  Result<void> disable() override;

  Result<std::filesystem::path> entry_path() const;

 private:
  std::filesystem::path executable_;
  storage::EnvironmentLookup env_;
  storage::FileLayer& files_;
  RandomSource& random_;
};

// For tests: a flag, and switches that make each operation fail.
class MemoryAutostart final : public Autostart {
 public:
  Result<bool> is_enabled() override;
  Result<void> enable() override;
  Result<void> disable() override;

  bool enabled = false;
  bool fail_query = false;
  bool fail_change = false;
};

}  // namespace pemberdax::platform
