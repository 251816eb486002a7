#include "pemberdax/platform/clipboard.hpp"

namespace pemberdax::platform {

Result<void> write_clipboard(Clipboard& clipboard, std::string_view text) {
  Result<void> written = clipboard.write_text(text);
  if (!written) return std::unexpected(written.error().prefixed("Failed to write clipboard: "));
  std::lock_guard lock(clipboard.written_mutex_);
  clipboard.written_.emplace(text);
  return {};
}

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
  if (!constant_time_equal(current->view(), expected)) return {};
  Result<void> cleared = clipboard.clear();
  if (!cleared) return std::unexpected(cleared.error().prefixed("Failed to clear clipboard: "));
  return {};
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

void MemoryClipboard::hold_image() {
  std::lock_guard lock(mutex_);
  text_.reset();
}

std::optional<std::string> MemoryClipboard::text() const {
  std::lock_guard lock(mutex_);
  if (!text_) return std::nullopt;
  return std::string(text_->view());
}

}  // namespace pemberdax::platform
