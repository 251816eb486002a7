#pragma once

// Whether the engine paints on the GPU or on the CPU here, decided once for
// the program's windows and for the benchmark's bare window alike.

#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace pemberdax::shell {

// Whether the machine shows a GPU to this process: a DRM node, or the
// device file of a driver that works without one.
inline bool gpu_device_present() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("renderD") || name.starts_with("card")) return true;
  }
  return std::filesystem::exists("/dev/nvidiactl", ec);
}

// Without a GPU the engine's accelerated path runs on the software
// rasteriser, which compiles every new shader with LLVM: a few hundred
// milliseconds before a page's first frame, more for the main page. The
// engine's own painter draws the same pages without that.
inline void choose_painter(WebKitSettings* settings, bool gpu_present) {
  if (!gpu_present)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace pemberdax::shell
