#pragma once

// The clipboard as the desktop commands use it. The shell implements it
// over GTK; the rules on top of it live here so they are the same
// everywhere.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/secret.hpp"

namespace pemberdax::platform {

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

 private:
  friend Result<void> write_clipboard(Clipboard&, std::string_view);
  friend Result<void> clear_clipboard_at_lock(Clipboard&);
  std::mutex written_mutex_;
  std::optional<SecretString> written_;  // what write_clipboard put there last
};

// "Failed to write clipboard: " and the reason on failure.
Result<void> write_clipboard(Clipboard& clipboard, std::string_view text);

// Empties the clipboard only while it still holds exactly `expected` (same
// bytes, no trimming or case folding), so something the user copied since
// stays. Failures: "Failed to read clipboard: " or "Failed to clear
// clipboard: " and the reason.
Result<void> clear_clipboard_if_matches(Clipboard& clipboard, std::string_view expected);

// At lock: the same rule for the text write_clipboard put there last, which
// the program then forgets.
Result<void> clear_clipboard_at_lock(Clipboard& clipboard);

// For tests: text, an image or nothing, and switches that make each step fail.
class MemoryClipboard final : public Clipboard {
 public:
  Result<SecretString> read_text() override;
  Result<void> write_text(std::string_view text) override;
  Result<void> clear() override;

  void hold_image();
  // nullopt when it holds no text.
  std::optional<std::string> text() const;

  bool fail_read = false;
  bool fail_write = false;

 private:
  mutable std::mutex mutex_;
  std::optional<SecretString> text_;
};

}  // namespace pemberdax::platform
