#pragma once

// The system clipboard (GTK's CLIPBOARD selection) behind the platform's
// clipboard interface. GTK may only be touched on the main thread, the one
// that makes this object: calls from other threads are run there (by the
// main loop) and waited for; calls on the main thread run at once.

#include <thread>

#include "pemberdax/platform/clipboard.hpp"

namespace pemberdax::shell {

class GtkTextClipboard final : public platform::Clipboard {
 public:
  GtkTextClipboard() : main_thread_(std::this_thread::get_id()) {}
  Result<SecretString> read_text() override;
  Result<void> write_text(std::string_view text) override;
  Result<void> clear() override;

 private:
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  std::thread::id main_thread_;
};

}  // namespace pemberdax::shell
