// Bridge request bodies: the parse operations over a table of bodies, and
// the pipeline's content-type, size and stream rules.

#include "pemberdax/forms/bodies.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "case_table.hpp"

namespace pemberdax::forms {
namespace {

using TextVerdict = std::function<std::string(std::string_view)>;

// Runs the whole pipeline and not just the parser, so a refusal in the table is written as the
// status and the text a client would get, and a success as "ok" and the record written back as
// JSON.
template <class T>
std::string verdict(BodyParse<T> (*parse)(std::string_view), std::string_view body) {
  auto r = read_json_body(std::optional<std::string_view>("application/json"), body_from_text(body), parse);
  if (!r) return std::to_string(r.error().status) + " " + r.error().text;
  // The agent payload is written as its id followed by its inner request. With if constexpr the
  // branch not taken is discarded for each T, so a record without those members still compiles.
  if constexpr (std::is_same_v<T, AgentRequestPayload>) {
    return "ok " + r->agent_id + " " + json::to_json(r->request);
  } else {
    return "ok " + json::to_json(*r);
  }
}

// The keys are the record names used in bodies.txt. The map is built once and returned by
// reference, so the find and end calls in the test below refer to the same container.
const std::map<std::string, TextVerdict>& parsers() {
  static const std::map<std::string, TextVerdict> table = {
      {"AgentRegister", [](std::string_view b) { return verdict(parse_agent_register_request_json, b); }},
      {"Unlock", [](std::string_view b) { return verdict(parse_unlock_request_json, b); }},
      {"RegisterExtension", [](std::string_view b) { return verdict(parse_register_extension_request_json, b); }},
      {"SaveEntry", [](std::string_view b) { return verdict(parse_save_entry_request_json, b); }},
      {"GeneratePassword", [](std::string_view b) { return verdict(parse_generate_password_query_json, b); }},
      {"Mcp", [](std::string_view b) { return verdict(parse_mcp_request_payload_json, b); }},
      {"Agent", [](std::string_view b) { return verdict(parse_agent_request_payload_json, b); }},
  };
  return table;
}

TEST(BodyParse, CaseTable) {
  const auto cases = testing::load_table("bodies.txt");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto it = parsers().find(c.record);
    // Stops the test at an unknown record name, because the next line dereferences the iterator.
    ASSERT_NE(it, parsers().end()) << c.record << " bodies.txt:" << c.line_no;
    EXPECT_EQ(it->second(c.input), c.expected[0]) << "bodies.txt:" << c.line_no;
  }
}

// Nesting: the payloads keep values as general values under the limit of
// 127 levels (their own object counted); skipped values of the strict
// records have no limit.
std::string nest_objects(std::size_t levels) {
  // nest_objects(2) gives {"k":{"k":1}}, so the innermost value is a number and each level adds
  // one "k" to the path of an error.
  std::string s;
  for (std::size_t i = 0; i < levels; ++i) s += R"({"k":)";
  return s + "1" + std::string(levels, '}');
}

TEST(BodyParse, NestingLimits) {
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // 1 level for the object, 126 of arrays: 127 in all.
  auto ok = parse_mcp_request_payload_json(R"({"command":"ls","x":)" + nested(126) + "}");
  EXPECT_TRUE(ok) << ok.error().text();
  auto deep = parse_mcp_request_payload_json(R"({"command":"ls","x":)" + nested(127) + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  EXPECT_EQ(deep.error().category, JsonBodyErrorCategory::syntax);
  // The 200 levels are well past the limit, and the error text has to start with the path down to
  // the value, one k for each object entered.
  auto env =
      parse_agent_request_payload_json(R"({"agent_id":"a","command":"ls","extra_env":)" + nest_objects(200) + "}");
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().message, "recursion limit exceeded");
  EXPECT_TRUE(env.error().text().starts_with("extra_env.k.k.k")) << env.error().text();
  // The same kind of nesting under a key the record does not know. It stands before agent_name, so
  // the parser must get past all 1000 levels to find the name.
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += R"({"a":)";
  thousand += "1" + std::string(1000, '}');
  auto skipped = parse_agent_register_request_json(R"({"deep":)" + thousand + R"(,"agent_name":"x"})");
  ASSERT_TRUE(skipped) << skipped.error().text();
  EXPECT_EQ(skipped->agent_name, "x");
}

// Case and parameters make no difference, and a +json suffix counts if something stands before the
// plus sign. An absent type and an empty one are both refused, as are stray bytes after "json" and
// a space after the slash.
TEST(BodyPipeline, ContentTypes) {
  struct Case {
    std::optional<std::string_view> type;
    bool json;
  };
  const Case cases[] = {
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"application/vnd.example+json", true},
      {"application/json;charset=\"utf-8\"", true},
      {"APPLICATION/LD+JSON", true},
      {std::nullopt, false},
      {"", false},
      {"text/json", false},
      {"text/plain", false},
      {"application/jsonp", false},
      {"application/+json", false},
      {"application/json\x01", false},
      {"application/json\xc3\xa9", false},
      {"application", false},
      {"application/ json", false},
      {"json", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_json_content_type(c.type), c.json) << (c.type ? *c.type : "<absent>");
  }
}

TEST(BodyPipeline, RefusesBeforeReadingAndCountsTheLimit) {
  int pulls = 0;
  // Would deliver a valid body if it were called, so the refusal below can only come from the
  // content type, and the count shows that the source was left alone.
  BodySource counting = [&](const BodyChunkSink& sink) -> Result<void> {
    ++pulls;
    sink("{}");
    return {};
  };
  auto wrong_type =
      read_json_body(std::optional<std::string_view>("text/plain"), counting, parse_generate_password_query_json);
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().status, 415);
  EXPECT_EQ(wrong_type.error().text, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(pulls, 0);

  const std::string at_limit = R"({"agent_name":")" + std::string(kMaxBodyBytes - 17, 'a') + "\"}";
  // Checks the frame of 17 bytes used above. If the key were renamed without changing that number,
  // the limit cases below would no longer sit exactly on the edge.
  ASSERT_EQ(at_limit.size(), kMaxBodyBytes);
  const std::optional<std::string_view> json_type("application/json");
  auto fits = read_json_body(json_type, body_from_text(at_limit), parse_agent_register_request_json);
  ASSERT_TRUE(fits) << fits.error().text;
  EXPECT_EQ(fits->agent_name.size(), kMaxBodyBytes - 17);

  // A trailing space is still valid JSON, so this one extra byte can be refused for its size alone
  // and not for its syntax.
  const std::string over = at_limit + " ";
  auto too_large = read_json_body(json_type, body_from_text(over), parse_agent_register_request_json);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().status, 413);
  EXPECT_EQ(too_large.error().text, "Failed to buffer the request body: length limit exceeded");

  // Hands over part of a body and then fails. The result must carry the stream's message and not a
  // parse error about the cut text, so the fragment must not be parsed.
  BodySource broken = [](const BodyChunkSink& sink) -> Result<void> {
    sink("{\"agent_na");
    return fail("connection reset by peer");
  };
  auto unreadable = read_json_body(json_type, broken, parse_agent_register_request_json);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().status, 400);
  // Malformed JSON also answers 400, so the kind is what tells a failed read from a bad body.
  EXPECT_EQ(unreadable.error().kind, BodyRejectionKind::body_unreadable);
  EXPECT_EQ(unreadable.error().text, "Failed to buffer the request body: connection reset by peer");
}

// The lenient reader gives no reason for a refusal: bad JSON, an empty body and a missing content
// type all come back as no value. The last case shows that a good body is still read, so the
// checks above do not pass merely because nothing ever is.
TEST(BodyPipeline, LenientBodyCountsEveryRefusalAsAbsent) {
  const std::optional<std::string_view> json_type("application/json");
  EXPECT_FALSE(read_optional_json_body(json_type, body_from_text("nope"), parse_generate_password_query_json));
  EXPECT_FALSE(read_optional_json_body(json_type, body_from_text(""), parse_generate_password_query_json));
  EXPECT_FALSE(read_optional_json_body(std::optional<std::string_view>(), body_from_text("{}"),
                                       parse_generate_password_query_json));
  auto read =
      read_optional_json_body(json_type, body_from_text(R"({"length":20})"), parse_generate_password_query_json);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->length, Usize(20));
}

}  // namespace
}  // namespace pemberdax::forms
