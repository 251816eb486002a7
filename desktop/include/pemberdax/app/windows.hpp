#pragma once

// What commands, the bridge and the agent code may ask of the program's
// windows. The shell implements it on the GTK main loop; every call may come
// from any thread and returns without waiting for the window.

#include <optional>
#include <string_view>

#include "pemberdax/app/events.hpp"

namespace pemberdax::app {

enum class WindowLabel { main, unlock };

constexpr std::string_view window_label_name(WindowLabel w) noexcept {
  return w == WindowLabel::main ? "main" : "unlock";
}

// The window a page's own word names ("main", "unlock"), or nullopt.
constexpr std::optional<WindowLabel> window_label_from_name(std::string_view name) noexcept {
  if (name == "main") return WindowLabel::main;
  if (name == "unlock") return WindowLabel::unlock;
  return std::nullopt;
}

// What a page shows once it is ready for keys: its lock screen's form with
// the focus in it, or the open vault.
enum class PageScreen { lock, vault };

constexpr std::string_view page_screen_name(PageScreen s) noexcept { return s == PageScreen::lock ? "lock" : "vault"; }

constexpr std::optional<PageScreen> page_screen_from_name(std::string_view name) noexcept {
  if (name == "lock") return PageScreen::lock;
  if (name == "vault") return PageScreen::vault;
  return std::nullopt;
}

// The languages and themes the page offers.
enum class Language { en, pt };
enum class Theme { light, dark };

// The page's identifier of a language ("en", "pt"), or nullopt.
constexpr std::optional<Language> language_from_id(std::string_view id) noexcept {
  if (id == "en") return Language::en;
  if (id == "pt") return Language::pt;
  return std::nullopt;
}

// The page's identifier of a theme ("light", "dark"), or nullopt.
constexpr std::optional<Theme> theme_from_id(std::string_view id) noexcept {
  if (id == "light") return Theme::light;
  if (id == "dark") return Theme::dark;
  return std::nullopt;
}

// What the person chose in the page that the program's own drawing
// follows: the tray menu's language, and the toolkit's light or dark look
// (the lists that drop-downs open are the toolkit's, not the page's).
struct PagePreferences {
  Language language = Language::en;
  Theme theme = Theme::light;
  friend bool operator==(const PagePreferences&, const PagePreferences&) = default;
};

class WindowControl {
 public:
  virtual ~WindowControl() = default;
  // Shows (creating on demand) and focuses the window; showing one hides the other.
  virtual void show_window(WindowLabel window) = 0;
  virtual void hide_window(WindowLabel window) = 0;
  // Without windows or a tray there is nothing to follow them.
  virtual void set_preferences(const PagePreferences&) {}
  // A page tells that it shows `screen` and takes keys.
  virtual void page_ready(WindowLabel, PageScreen) {}
};

// Windowless runs (tests, the harness): remembers what was asked last.
class NullWindowControl final : public WindowControl {
 public:
  void show_window(WindowLabel) override {}
  void hide_window(WindowLabel) override {}
};

// The application handle handed to commands: windows and events.
struct AppHandle {
  EventSink& events;
  WindowControl& windows;
};

}  // namespace pemberdax::app
