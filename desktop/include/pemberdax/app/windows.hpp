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

// The languages the page offers; the program's own texts (the tray menu)
// follow the one the person chose there.
enum class Language { en, pt };

// The page's identifier of a language ("en", "pt"), or nullopt.
constexpr std::optional<Language> language_from_id(std::string_view id) noexcept {
  if (id == "en") return Language::en;
  if (id == "pt") return Language::pt;
  return std::nullopt;
}

class WindowControl {
 public:
  virtual ~WindowControl() = default;
  // Shows (creating on demand) and focuses the window; showing one hides the other.
  virtual void show_window(WindowLabel window) = 0;
  virtual void hide_window(WindowLabel window) = 0;
  // The language of the program's own texts; without any (no tray), nothing to do.
  virtual void set_language(Language) {}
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
