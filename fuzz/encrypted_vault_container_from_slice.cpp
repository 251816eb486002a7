// An accepted vault file body writes back in its indented form, reads to an
// equal container, and writes the same bytes again; the compact form reads
// back equal too.

#include "fuzz_support.hpp"
#include "pemberdax/model/json.hpp"

using namespace pemberdax;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::guarded(data, size, [](std::string_view input) {
    auto c = model::encrypted_vault_container_from_slice(input);
    if (!c) {
      fuzz::check_bytes_error(c.error(), "encrypted_vault_container_from_slice");
      return;
    }
    std::string pretty;
    model::write_vault_container_pretty(*c, pretty);
    auto again = model::encrypted_vault_container_from_slice(pretty);
    if (!again) fuzz::finding("indented container does not read back", again.error().text());
    fuzz::check(*again == *c, "indented container reads back different", pretty);
    std::string pretty2;
    model::write_vault_container_pretty(*again, pretty2);
    fuzz::check(pretty2 == pretty, "second indented write differs", pretty2);

    const std::string compact = model::to_json_text(*c);
    auto from_compact = model::encrypted_vault_container_from_slice(compact);
    if (!from_compact) fuzz::finding("compact container does not read back", from_compact.error().text());
    fuzz::check(*from_compact == *c, "compact container reads back different", compact);
  });
}
