// Any accepted document writes back in compact form, and that text reads
// to an equal value and writes to the same bytes again.

#include "fuzz_support.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/json/writer.hpp"

using namespace pemberdax;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::guarded(data, size, [](std::string_view input) {
    auto v = json::json_value_from_slice(input);
    if (!v) {
      fuzz::check_bytes_error(v.error(), "json_value_from_slice");
      return;
    }
    const std::string text = json::to_json_string(*v);
    auto again = json::json_value_from_slice(text);
    if (!again) fuzz::finding("written value does not read back", again.error().text());
    fuzz::check(*again == *v, "written value reads back different", text);
    fuzz::check(json::to_json_string(*again) == text, "second write differs", text);
  });
}
