// The three desktop file readers: errors always carry a position; what is
// accepted writes back (compact, and the manifest's file form) and reads
// back equal.

#include <string>

#include "fuzz_support.hpp"
#include "pemberdax/bridge_files/bridge_files.hpp"
#include "pemberdax/forms/files.hpp"

using namespace pemberdax;

namespace {

// Read is any callable that turns text into a result. The same one reads the input and the written
// text, so reader and writer are checked against each other.
template <class T, class Read>
void file_reader(std::string_view input, Read read, std::string_view name) {
  auto r = read(input);
  if (!r) {
    // A refusal is a normal outcome, provided its message is not empty and its text names a line.
    fuzz::check_bytes_error(r.error(), name);
    return;
  }
  const std::string text = json::to_json(*r);
  auto back = read(text);
  if (!back) fuzz::finding("written file does not read back", back.error().text());
  fuzz::check(*back == *r, "written file reads back different", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::guarded(data, size, [](std::string_view input) {
    file_reader<std::vector<std::string>>(input, forms::trusted_agent_ids_from_str, "trusted_agent_ids_from_str");
    file_reader<std::vector<forms::PersistedAgentRecord>>(input, forms::persisted_agents_from_str,
                                                          "persisted_agents_from_str");
    file_reader<forms::NativeManifest>(input, forms::native_manifest_from_str, "native_manifest_from_str");
    // file_reader keeps its record to itself, so the manifest is parsed again to test its second
    // writer, the file form. A refusal needs no branch here because the call above has already
    // checked its error.
    if (auto m = forms::native_manifest_from_str(input)) {
      const std::string pretty = bridge_files::native_manifest_text(*m);
      auto back = forms::native_manifest_from_str(pretty);
      if (!back) fuzz::finding("manifest file text does not read back", back.error().text());
      fuzz::check(*back == *m, "manifest file text reads back different", pretty);
    }
  });
}
