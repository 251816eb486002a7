// An accepted vault document writes back, reads to an equal vault, and that
// vault writes to the same bytes.

#include "fuzz_support.hpp"
#include "pemberdax/model/json.hpp"

using namespace pemberdax;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::guarded(data, size, [](std::string_view input) {
    auto vault = model::vault_from_slice(input);
    if (!vault) {
      fuzz::check_bytes_error(vault.error(), "vault_from_slice");
      return;
    }
    std::string text;
    model::write_vault_json(*vault, text);
    auto again = model::vault_from_slice(text);
    if (!again) fuzz::finding("written vault does not read back", again.error().text());
    fuzz::check(*again == *vault, "written vault reads back different", text);
    std::string text2;
    model::write_vault_json(*again, text2);
    fuzz::check(text2 == text, "second write differs", text2);
  });
}
