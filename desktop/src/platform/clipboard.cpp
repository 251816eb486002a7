/*
 * Puts text on the clipboard and takes it back later, but only if the clipboard still holds that
 * same text. write_clipboard records the text and a running write number under written_mutex_, and
 * a secret copy hands that number to a delayed expire_secret_copy. Expiry and lock both take the
 * record out under the mutex, then compare it with the current content and clear on a match.
 * TaskTimer runs delayed tasks in due order on one thread, and MemoryClipboard keeps its text in
 * memory and runs tasks by that timer or by hand.
 */
#include "pemberdax/platform/clipboard.hpp"

namespace pemberdax::platform {

std::chrono::milliseconds Clipboard::secret_lifetime() const {
  std::lock_guard lock(written_mutex_);
  return secret_lifetime_;
}

void Clipboard::set_secret_lifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard lock(written_mutex_);
  secret_lifetime_ = lifetime;
}

Result<void> write_clipboard(Clipboard& clipboard, std::string_view text, CopyKind kind) {
  Result<void> written = clipboard.write_text(text);
  // A failed write returns before anything is recorded, so the earlier copy keeps its record and
  // its timer.
  if (!written) return std::unexpected(written.error().prefixed("Failed to write clipboard: "));
  std::uint64_t write = 0;
  std::chrono::milliseconds lifetime{};
  {
    std::lock_guard lock(clipboard.written_mutex_);
    clipboard.written_.emplace(text);
    // The number tells a timer whether its copy is still the latest: after secret copy 1 and plain
    // copy 2, the timer of copy 1 finds 2 and leaves copy 2 alone.
    write = ++clipboard.writes_;
    lifetime = clipboard.secret_lifetime_;
  }
  // The timer is the program's, not the page's: a page replaced meanwhile
  // takes nothing with it.
  if (kind == CopyKind::secret)
    clipboard.run_after(lifetime, [&clipboard, write] { (void)expire_secret_copy(clipboard, write); });
  return {};
}

Result<void> expire_secret_copy(Clipboard& clipboard, std::uint64_t write) {
  std::optional<SecretString> written;
  {
    std::lock_guard lock(clipboard.written_mutex_);
    // A later copy has its own timer, or stays.
    if (clipboard.writes_ != write) return {};
    written.swap(clipboard.written_);
  }
  if (!written || written->empty()) return {};
  return clear_clipboard_if_matches(clipboard, written->view());
}

// Looks at neither the write number nor the kind, so a plain copy is cleared too. A timer still
// pending for that copy then finds no record and does nothing.
Result<void> clear_clipboard_at_lock(Clipboard& clipboard) {
  std::optional<SecretString> written;
  {
    std::lock_guard lock(clipboard.written_mutex_);
    written.swap(clipboard.written_);
  }
  if (!written || written->empty()) return {};
  return clear_clipboard_if_matches(clipboard, written->view());
}

Result<void> clear_clipboard_if_matches(Clipboard& clipboard, std::string_view expected) {
  const Result<SecretString> current = clipboard.read_text();
  if (!current) return std::unexpected(current.error().prefixed("Failed to read clipboard: "));
  // Different content was put there by someone else since, so it stays and the call still
  // succeeds.
  if (!constant_time_equal(current->view(), expected)) return {};
  Result<void> cleared = clipboard.clear();
  if (!cleared) return std::unexpected(cleared.error().prefixed("Failed to clear clipboard: "));
  return {};
}

TaskTimer::~TaskTimer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    tasks_.clear();
  }
  wake_.notify_all();
  // The mutex must be free here, because loop needs it to see stopping_. A task already running
  // finishes first; waiting ones were dropped above.
  if (thread_.joinable()) thread_.join();
}

void TaskTimer::run_after(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
    if (!thread_.joinable()) thread_ = OwnedStackThread([this] { loop(); });
  }
  // The new task may be due before the one loop is sleeping for, so loop has to look again.
  wake_.notify_all();
}

void TaskTimer::loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (tasks_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const auto due = tasks_.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    std::function<void()> task = std::move(tasks_.begin()->second);
    tasks_.erase(tasks_.begin());
    // Tasks run without the mutex, so a task may itself call run_after.
    lock.unlock();
    task();
    lock.lock();
  }
}

Result<SecretString> MemoryClipboard::read_text() {
  std::lock_guard lock(mutex_);
  if (fail_read) return fail("the clipboard is busy");
  if (!text_)
    return fail("The clipboard contents were not available in the requested format or the clipboard is empty.");
  return *text_;
}

Result<void> MemoryClipboard::write_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (fail_write) return fail("the clipboard is busy");
  text_ = SecretString(text);
  return {};
}

Result<void> MemoryClipboard::clear() { return write_text(""); }

void MemoryClipboard::run_after(std::chrono::milliseconds delay, std::function<void()> task) {
  // The count goes up after the task has finished, and the mutex is taken only then because the
  // task may call read_text or clear, which lock it too.
  auto counted = [this, task = std::move(task)] {
    task();
    std::lock_guard lock(mutex_);
    ++tasks_run_;
  };
  if (timing_ == Timing::by_hand) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(counted));
    return;
  }
  timer_.run_after(delay, std::move(counted));
}

std::size_t MemoryClipboard::run_timed_tasks() {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mutex_);
    // Tasks queued while these run wait for the next call.
    due.swap(waiting_);
  }
  for (auto& task : due) task();
  return due.size();
}

void MemoryClipboard::hold_image() {
  std::lock_guard lock(mutex_);
  text_.reset();
}

std::optional<std::string> MemoryClipboard::text() const {
  std::lock_guard lock(mutex_);
  if (!text_) return std::nullopt;
  return std::string(text_->view());
}

std::size_t MemoryClipboard::tasks_run() const {
  std::lock_guard lock(mutex_);
  return tasks_run_;
}

}  // namespace pemberdax::platform
