#pragma once

// The notification-area icon and its menu: open, lock, start with the
// system, quit. The menu's first item and the icon's secondary activation
// (middle click) open the main window: the indicator protocol has no
// left-click or double-click event of its own.

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "pemberdax/base/error.hpp"
#include "pemberdax/shell/program.hpp"

namespace pemberdax::shell {

class WebShell;

inline constexpr const char* kTrayOpen = "tray-open";
inline constexpr const char* kTrayLock = "tray-lock";
inline constexpr const char* kTrayAutostart = "tray-autostart";
inline constexpr const char* kTrayQuit = "tray-quit";

class Tray {
 public:
  virtual ~Tray() = default;
  // The current menu (for tests that click its items).
  virtual GtkMenu* menu() = 0;
  // The item with that identifier in the current menu, or null.
  GtkMenuItem* item(const char* id);
};

// `icon_dir` receives the icon file the indicator shows.
Result<std::unique_ptr<Tray>> build_tray(WebShell& shell, ShellServices& services, const std::string& icon_dir);

// The menu handler, by item identifier.
void on_tray_menu_event(WebShell& shell, ShellServices& services, Tray& tray, std::string_view id);

}  // namespace pemberdax::shell
