// The readers over parsed values: the input is parsed once, then handed to
// each of them. Their errors carry no position; an accepted entry writes
// back and reads to an equal entry; and where the byte reader accepts the
// same document, both routes give the same entry.

#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "pemberdax/model/json.hpp"

using namespace pemberdax;

namespace {

template <class Read>
void value_reader(const json::Value& v, std::string_view name, Read read) {
  auto r = read(json::Value(v));
  if (!r) fuzz::check_value_error(r.error(), name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::guarded(data, size, [](std::string_view input) {
    auto v = json::json_value_from_slice(input);
    if (!v) {
      fuzz::check_bytes_error(v.error(), "json_value_from_slice");
      return;
    }

    auto entry = model::vault_entry_from_json_value(json::Value(*v));
    if (!entry) {
      fuzz::check_value_error(entry.error(), "vault_entry_from_json_value");
    } else {
      const std::string text = model::to_json_text(*entry);
      auto back = json::from_slice<model::VaultEntry>(text);
      if (!back) fuzz::finding("written entry does not read back", back.error().text());
      fuzz::check(*back == *entry, "written entry reads back different", text);
      auto as_value = model::vault_entry_from_json_value(model::vault_entry_to_value(*entry));
      if (!as_value) fuzz::finding("entry value form does not read back", as_value.error().text());
      fuzz::check(*as_value == *entry, "entry value form reads back different", text);
    }
    auto from_bytes = json::from_slice<model::VaultEntry>(input);
    if (from_bytes) {
      if (!entry) fuzz::finding("byte reader accepts an entry the value reader refuses", entry.error().text());
      fuzz::check(*from_bytes == *entry, "byte and value readers give different entries");
    } else {
      fuzz::check_bytes_error(from_bytes.error(), "VaultEntry from bytes");
    }

    value_reader(*v, "entry_snapshot_from_json_value", model::entry_snapshot_from_json_value);
    value_reader(*v, "identity_fields_from_json_value", model::identity_fields_from_json_value);
    value_reader(*v, "share_permissions_from_json_value", model::share_permissions_from_json_value);
    value_reader(*v, "causal_stamp_from_json_value", model::causal_stamp_from_json_value);
    value_reader(*v, "datetime_from_json_value", model::datetime_from_json_value);
    value_reader(*v, "u64_from_json_value", model::u64_from_json_value);
    value_reader(*v, "option_string_from_json_value", model::option_string_from_json_value);
  });
}
