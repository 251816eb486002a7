#pragma once

// The notification-area icon and its menu: open, lock, start with the
// system, quit. The menu's first item and the icon's secondary activation
// (middle click) open the main window: the indicator protocol has no
// left-click or double-click event of its own.

#include <gtk/gtk.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "pemberdax/app/windows.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/shell/program.hpp"

namespace pemberdax::shell {

class WebShell;

inline constexpr const char* kTrayOpen = "tray-open";
inline constexpr const char* kTrayLock = "tray-lock";
inline constexpr const char* kTrayAutostart = "tray-autostart";
inline constexpr const char* kTrayQuit = "tray-quit";

// The menu's texts in one of the page's languages.
struct TrayTexts {
  const char* open;
  const char* lock;
  const char* autostart;
  const char* quit;
};
const TrayTexts& tray_texts(app::Language language);

class Tray {
 public:
  virtual ~Tray() = default;
  // The current menu (for tests that click its items).
  virtual GtkMenu* menu() = 0;
  // Relabels the menu in the language the person chose in the page; the
  // menu starts in the page's own first language, English.
  virtual void set_language(app::Language language) = 0;
  // Whether the icon is on screen now: a status-notifier host took it, or
  // its fallback sits in an X system tray. Without either the person has
  // no tray menu to quit from.
  virtual bool shown() const = 0;
  // The item with that identifier in the current menu, or null.
  GtkMenuItem* item(const char* id);
};

// Where the tray's image may come from, in this order: the program's default
// window icon, "icons/icon.ico" in the resource folder, the embedded icon.
struct TrayIconSources {
  GdkPixbuf* window_icon = nullptr;  // borrowed; null when none is set
  std::filesystem::path resource_dir;
  std::span<const std::uint8_t> embedded;
};

// The first usable image (a new reference), or "failed to load embedded
// tray icon: " with the decoder's error when only the embedded one is left
// and it does not decode.
Result<GdkPixbuf*> choose_tray_icon(const TrayIconSources& sources);

// The embedded program icon, decoded (a new reference), or null.
GdkPixbuf* embedded_program_icon();

// `icon_dir` receives the icon file the indicator shows; `resource_dir` is
// the program's own folder.
Result<std::unique_ptr<Tray>> build_tray(WebShell& shell, ShellServices& services, const std::string& icon_dir,
                                         const std::filesystem::path& resource_dir = {});

// The menu handler, by item identifier.
void on_tray_menu_event(WebShell& shell, ShellServices& services, Tray& tray, std::string_view id);

}  // namespace pemberdax::shell
