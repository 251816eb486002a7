// The three desktop files, read from text by one table of cases.

#include "pemberdax/forms/files.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "case_table.hpp"

namespace pemberdax::forms {
namespace {

// Turns either outcome into one line to compare with the table: the error's text, or "ok" and the
// value written back as JSON, so a field lost in reading shows up as a difference.
template <class T>
std::string verdict(json::Expected<T> r) {
  if (!r) return r.error().text();
  return "ok " + json::to_json(*r);
}

TEST(DesktopFiles, CaseTable) {
  const std::map<std::string, std::function<std::string(std::string_view)>> readers = {
      {"Trusted", [](std::string_view t) { return verdict(trusted_agent_ids_from_str(t)); }},
      {"Agents", [](std::string_view t) { return verdict(persisted_agents_from_str(t)); }},
      {"Manifest", [](std::string_view t) { return verdict(native_manifest_from_str(t)); }},
  };
  const auto cases = testing::load_table("files.txt");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto it = readers.find(c.record);
    // A record name without a reader ends the test here, since the iterator is dereferenced on the
    // next line.
    ASSERT_NE(it, readers.end()) << c.record;
    EXPECT_EQ(it->second(c.input), c.expected[0]) << "files.txt:" << c.line_no;
  }
}

}  // namespace
}  // namespace pemberdax::forms
