/*
 * Pins which event names are accepted and what text each emit helper hands to its sink. The second
 * test uses an in-memory sink, so names, payloads and their order are compared in one go.
 */
#include "pemberdax/app/events.hpp"

#include <gtest/gtest.h>

namespace pemberdax::app {
namespace {

TEST(EventNames, LettersDigitsAndFourMarks) {
  const struct {
    std::string_view name;
    bool valid;
  } cases[] = {
      {"vault-locked", true}, {"sync-status", true}, {"a/b:c_d", true},     {"évènement", true},
      {"名前", true},         {"", false},           {"with space", false}, {"dot.name", false},
      {"semi;colon", false},  {"\xff", false},       {"quote\"", false},    {"dash\u2014", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_event_name(c.name), c.valid) << c.name;
}

TEST(Emit, PayloadFormsAndRefusedNames) {
  RecordingEventSink sink;
  ASSERT_TRUE(emit_unit_event(sink, "vault-locked"));
  ASSERT_TRUE(emit_str_event(sink, "sync-status", "synced"));
  ASSERT_TRUE(emit_text_event(sink, "Falha \"x\"\n"));
  ASSERT_TRUE(emit_json_event(sink, "agent-request", R"({"id":"r1"})"));
  const auto bad = emit_unit_event(sink, "bad name");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("bad name"), std::string::npos);
  // Payloads are JSON text: the unit form records null, the string form gains quotes and escapes,
  // and the JSON form passes through unchanged. emit_text_event takes no name and lands under
  // sync-error. The refused name leaves no fifth entry.
  const std::vector<RecordingEventSink::Event> want = {
      {"vault-locked", "null"},
      {"sync-status", "\"synced\""},
      {"sync-error", "\"Falha \\\"x\\\"\\n\""},
      {"agent-request", R"({"id":"r1"})"},
  };
  EXPECT_EQ(sink.events(), want);
}

}  // namespace
}  // namespace pemberdax::app
