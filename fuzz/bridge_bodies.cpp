// The bridge's body parsers over raw bytes: every fault has a message and a
// position and falls in one category; an accepted strict record written
// back reads back equal.

#include <string>

#include "fuzz_support.hpp"
#include "pemberdax/forms/bodies.hpp"

using namespace pemberdax;

namespace {

// T is deduced from the parser's return type, so one call covers one body type. A refusal ends
// this call alone, and the remaining parsers still see the same input.
template <class T>
void strict(std::string_view input, forms::BodyParse<T> (*parse)(std::string_view), std::string_view name) {
  auto r = parse(input);
  if (!r) {
    fuzz::check(!r.error().message.empty() && r.error().line > 0, name, r.error().text());
    // Each parse error must also map to a client error status, 400 or 422.
    const forms::BodyRejection answer = forms::reject_json_body(r.error());
    fuzz::check(answer.status == 400 || answer.status == 422, name, answer.text);
    return;
  }
  // Body types that are not records get only the refusal checks above.
  if constexpr (json::IsRecord<T>) {
    const std::string text = json::to_json(*r);
    auto back = parse(text);
    if (!back) fuzz::finding("written body does not read back", back.error().text());
    // Records are compared, not texts, since the input may differ from the written form in spacing
    // or key order. finding() does not return, so back holds a record here.
    fuzz::check(*back == *r, "written body reads back different", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::guarded(data, size, [](std::string_view input) {
    strict(input, forms::parse_agent_register_request_json, "AgentRegisterRequest");
    strict(input, forms::parse_unlock_request_json, "UnlockRequest");
    strict(input, forms::parse_save_entry_request_json, "SaveEntryRequest");
    strict(input, forms::parse_generate_password_query_json, "GeneratePasswordQuery");
    strict(input, forms::parse_register_extension_request_json, "RegisterExtensionRequest");
    strict(input, forms::parse_mcp_request_payload_json, "McpRequestPayload");
    strict(input, forms::parse_agent_request_payload_json, "AgentRequestPayload");
  });
}
