#pragma once

// The clipboard as the desktop commands use it. The shell implements it
// over GTK; the rules on top of it live here so they are the same
// everywhere.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/owned_thread.hpp"
#include "pemberdax/base/secret.hpp"

namespace pemberdax::platform {

// How long a secret the program copies stays on the clipboard.
inline constexpr std::chrono::milliseconds kSecretCopyLifetime{60'000};

// A copy to clear later (a password, a code) or one that stays (a user name).
enum class CopyKind : std::uint8_t { plain, secret };

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The text content; an error (with the reason) when the clipboard holds
  // no text at all (empty, an image, files) or cannot be read.
  virtual Result<SecretString> read_text() = 0;
  // Replaces whatever the clipboard holds.
  virtual Result<void> write_text(std::string_view text) = 0;
  // Sets the text content to the empty text.
  virtual Result<void> clear() = 0;
  // Runs `task` once, `delay` from now, where this clipboard is best used
  // from (GTK's: the main loop). A clipboard that goes first drops what has
  // not run yet.
  virtual void run_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;

  // How long a secret copy stays: kSecretCopyLifetime unless set (tests).
  std::chrono::milliseconds secret_lifetime() const;
  void set_secret_lifetime(std::chrono::milliseconds lifetime);

 private:
  friend Result<void> write_clipboard(Clipboard&, std::string_view, CopyKind);
  friend Result<void> clear_clipboard_at_lock(Clipboard&);
  friend Result<void> expire_secret_copy(Clipboard&, std::uint64_t);
  mutable std::mutex written_mutex_;
  std::optional<SecretString> written_;  // what write_clipboard put there last
  std::uint64_t writes_ = 0;             // write_clipboard's calls so far
  std::chrono::milliseconds secret_lifetime_ = kSecretCopyLifetime;
};

// "Failed to write clipboard: " and the reason on failure. A secret copy is
// emptied by the program itself once its lifetime is up, if the clipboard
// still holds it and the program wrote nothing since: whichever page asked
// for it may be gone by then.
Result<void> write_clipboard(Clipboard& clipboard, std::string_view text, CopyKind kind = CopyKind::plain);

// Empties the clipboard only while it still holds exactly `expected` (same
// bytes, no trimming or case folding), so something the user copied since
// stays. Failures: "Failed to read clipboard: " or "Failed to clear
// clipboard: " and the reason.
Result<void> clear_clipboard_if_matches(Clipboard& clipboard, std::string_view expected);

// At lock: the same rule for the text write_clipboard put there last, which
// the program then forgets.
Result<void> clear_clipboard_at_lock(Clipboard& clipboard);

// The end of a secret copy's lifetime (the `write`-th call of
// write_clipboard): the lock's rule, unless the program wrote again since.
Result<void> expire_secret_copy(Clipboard& clipboard, std::uint64_t write);

// Tasks run at their time on a thread of its own, one after another. Going,
// it drops what has not run and waits for a task that runs. The tasks handle
// copied secrets: the thread's stack is the program's, wiped when it goes.
class TaskTimer {
 public:
  TaskTimer() = default;
  TaskTimer(const TaskTimer&) = delete;
  TaskTimer& operator=(const TaskTimer&) = delete;
  ~TaskTimer();
  void run_after(std::chrono::milliseconds delay, std::function<void()> task);

 private:
  void loop();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> tasks_;
  bool stopping_ = false;
  OwnedStackThread thread_;  // started with the first task
};

// For tests: text, an image or nothing, and switches that make each step
// fail. Its timed tasks run at their time on a TaskTimer, or, made
// `by_hand`, only when run_timed_tasks() is called.
class MemoryClipboard final : public Clipboard {
 public:
  enum class Timing : std::uint8_t { real, by_hand };
  explicit MemoryClipboard(Timing timing = Timing::real) : timing_(timing) {}

  Result<SecretString> read_text() override;
  Result<void> write_text(std::string_view text) override;
  Result<void> clear() override;
  void run_after(std::chrono::milliseconds delay, std::function<void()> task) override;

  void hold_image();
  // nullopt when it holds no text.
  std::optional<std::string> text() const;
  // By hand: runs every timed task waiting, in the order they were made.
  // How many ran.
  std::size_t run_timed_tasks();
  // Timed tasks that have run to their end.
  std::size_t tasks_run() const;

  bool fail_read = false;
  bool fail_write = false;

 private:
  Timing timing_;
  mutable std::mutex mutex_;
  std::optional<SecretString> text_;
  std::vector<std::function<void()>> waiting_;  // by hand
  std::size_t tasks_run_ = 0;
  TaskTimer timer_;  // last: it goes first, while what its tasks use is still there
};

}  // namespace pemberdax::platform
