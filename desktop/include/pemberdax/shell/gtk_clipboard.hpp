#pragma once

// The system clipboard (GTK's CLIPBOARD selection) behind the platform's
// clipboard interface. GTK may only be touched on the main thread: calls
// from other threads are run there and waited for; calls on the main
// thread run at once.

#include "pemberdax/platform/clipboard.hpp"

namespace pemberdax::shell {

class GtkTextClipboard final : public platform::Clipboard {
 public:
  Result<SecretString> read_text() override;
  Result<void> write_text(std::string_view text) override;
  Result<void> clear() override;
};

}  // namespace pemberdax::shell
