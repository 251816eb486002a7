#pragma once

// The system clipboard (GTK's CLIPBOARD selection) behind the platform's
// clipboard interface. GTK may only be touched on the main thread, the one
// that makes this object: calls from other threads are run there (by the
// main loop) and waited for; calls on the main thread run at once.

#include <memory>
#include <thread>

#include "pemberdax/platform/clipboard.hpp"

namespace pemberdax::shell {

class GtkTextClipboard final : public platform::Clipboard {
 public:
  GtkTextClipboard() : main_thread_(std::this_thread::get_id()) {}
  Result<SecretString> read_text() override;
  Result<void> write_text(std::string_view text) override;
  Result<void> clear() override;
  // On the main loop, from any thread; a task whose clipboard has gone by
  // its time does not run.
  void run_after(std::chrono::milliseconds delay, std::function<void()> task) override;

 private:
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  std::thread::id main_thread_;
  // Dropped with the clipboard (on the main thread): what a task looks at.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace pemberdax::shell
