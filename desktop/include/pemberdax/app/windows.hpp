#pragma once

// What commands, the bridge and the agent code may ask of the program's
// windows. The shell implements it on the GTK main loop; every call may come
// from any thread and returns without waiting for the window.

#include <string_view>

#include "pemberdax/app/events.hpp"

namespace pemberdax::app {

enum class WindowLabel { main, unlock };

constexpr std::string_view window_label_name(WindowLabel w) noexcept {
  return w == WindowLabel::main ? "main" : "unlock";
}

class WindowControl {
 public:
  virtual ~WindowControl() = default;
  // Shows (creating on demand) and focuses the window; showing one hides the other.
  virtual void show_window(WindowLabel window) = 0;
  virtual void hide_window(WindowLabel window) = 0;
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
