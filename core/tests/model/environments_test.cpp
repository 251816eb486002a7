// Environment operations with a fixed clock and a seeded random source:
// the error texts and their order of precedence, the name rules, and what
// each operation changes.

#include "pemberdax/model/environments.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "pemberdax/model/json.hpp"
#include "pemberdax/testing/random.hpp"
#include "samples.hpp"

namespace pemberdax::model {
namespace {

using testing::at;
using testing::samples::variable;

// The tests compare whole messages with these texts, so a change of wording in an operation has to
// be repeated here.
constexpr std::string_view kOwnerOnly = "Environment creation requires the authenticated owner";
constexpr std::string_view kDenied = "Environment access denied";
constexpr std::string_view kNotFound = "Environment not found";
constexpr std::string_view kBadName = "Invalid environment name";
constexpr std::string_view kBadVariable = "Invalid environment variable name or NUL value";
constexpr std::string_view kConflict = "Variable names conflict ignoring case";

// Drops the id that creation returns but keeps the error, so that creation fits into the same
// table as the operations that return no value.
Result<void> without_value(const Result<std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Lists the names in stored order, which the tests rely on to see where a variable ends up.
std::vector<std::string> names_of(const Environment& e) {
  std::vector<std::string> out;
  for (const auto& v : e.variables) out.push_back(v.name);
  return out;
}

// Gives every test its own vault with one live environment and one tombstone, plus a clock and
// random source under the test's control. Operations take both through ctx_, so times and ids can
// be predicted, and moving clock_ affects the calls that follow.
class Environments : public ::testing::Test {
 protected:
  Environments() : clock_(at("2024-05-01T12:00:00.5Z")), random_(7), ctx_{clock_, random_} {
    Environment live;
    live.id = "live";
    live.name = "Dev";
    // "Path" sits in the middle and has mixed case, so a move to the end is visible and "PATH" can
    // serve as a conflicting name.
    live.variables = {variable("A", "1", true), variable("Path", "/bin", false), variable("B", "2", true)};
    live.updated_at = at("2024-01-01T00:00:00Z");
    // Differs from a default stamp, so a test can tell when an operation touches it.
    live.version = {3, "r"};
    Environment dead;
    dead.id = "dead";
    dead.name = "Old";
    // emplace returns the stored time, so both fields get the same value.
    dead.updated_at = dead.deleted_at.emplace(at("2024-02-01T00:00:00Z"));
    vault_.environments = {live, dead};
  }

  // Relies on the live environment being first in the vault. The reference goes stale when the
  // vector grows, so call this again after adding an environment.
  Environment& live() { return vault_.environments[0]; }
  // Grants reading but not writing for a single id; the two flags stand in that order.
  static EnvironmentAccess read_only(std::string id) {
    return EnvironmentAccess::restricted({{std::move(id), true, false}});
  }

  testing::FixedClock clock_;
  SeededRandom random_;
  // Must stay below clock_ and random_: members are initialized in declaration order, and this one
  // is built from both.
  EnvironmentContext ctx_;
  Vault vault_;
};

TEST_F(Environments, ErrorsAndTheirPrecedence) {
  const auto owner = EnvironmentAccess::owner();
  const auto none = EnvironmentAccess::restricted({});
  struct Case {
    const char* what;
    // Each call is stored and runs only in the loop below, on the fixture's vault. The lambdas
    // capture by reference, so owner, none and nul_value have to outlive the table.
    std::function<Result<void>()> op;
    std::string_view expected;
  };
  // The length is given because a string built from the bare literal would end at the NUL.
  const std::string nul_value("a\0b", 3);
  // Rows that break several rules at once show which check comes first. Renaming checks the name
  // before access. Setting a variable checks access, then the lookup, then the name and value, and
  // last the case conflict: "PATH" with a NUL value reports the bad value although "Path" exists.
  const Case cases[] = {
      {"create, restricted, bad name",
       [&] { return without_value(create_environment(vault_, read_only("live"), "", ctx_)); }, kOwnerOnly},
      {"create, empty name", [&] { return without_value(create_environment(vault_, owner, "", ctx_)); }, kBadName},
      {"rename, bad name, no such id", [&] { return rename_environment(vault_, owner, "nope", "", ctx_); }, kBadName},
      {"rename, good name, no such id", [&] { return rename_environment(vault_, owner, "nope", "x", ctx_); },
       kNotFound},
      {"rename, bad name, no grant", [&] { return rename_environment(vault_, none, "live", " ", ctx_); }, kBadName},
      {"rename, read grant only", [&] { return rename_environment(vault_, read_only("live"), "live", "x", ctx_); },
       kDenied},
      {"rename a tombstone", [&] { return rename_environment(vault_, owner, "dead", "x", ctx_); }, kNotFound},
      {"set, no grant beats missing id and bad name",
       [&] { return set_environment_variable(vault_, none, "nope", "1X", SecretString("v"), true, ctx_); }, kDenied},
      {"set, missing id beats bad name",
       [&] { return set_environment_variable(vault_, owner, "nope", "1X", SecretString("v"), true, ctx_); }, kNotFound},
      {"set, NUL value beats conflict",
       [&] { return set_environment_variable(vault_, owner, "live", "PATH", SecretString(nul_value), true, ctx_); },
       kBadVariable},
      {"set, case conflict",
       [&] { return set_environment_variable(vault_, owner, "live", "PATH", SecretString("v"), true, ctx_); },
       kConflict},
      {"set, lower-case conflict",
       [&] { return set_environment_variable(vault_, owner, "live", "a", SecretString("v"), true, ctx_); }, kConflict},
      {"set in a tombstone",
       [&] { return set_environment_variable(vault_, owner, "dead", "X", SecretString("v"), true, ctx_); }, kNotFound},
      {"set, read grant only",
       [&] { return set_environment_variable(vault_, read_only("live"), "live", "X", SecretString("v"), true, ctx_); },
       kDenied},
      {"unset, read grant only",
       [&] { return unset_environment_variable(vault_, read_only("live"), "live", "A", ctx_); }, kDenied},
      {"unset in a tombstone", [&] { return unset_environment_variable(vault_, owner, "dead", "A", ctx_); }, kNotFound},
      {"unset, no such id", [&] { return unset_environment_variable(vault_, owner, "nope", "A", ctx_); }, kNotFound},
      {"delete a tombstone", [&] { return delete_environment(vault_, owner, "dead", ctx_); }, kNotFound},
      {"delete, read grant only", [&] { return delete_environment(vault_, read_only("live"), "live", ctx_); }, kDenied},
      {"delete, grant for another id",
       [&] {
         // The write grant names the tombstone, so it does not help with the live environment.
         return delete_environment(vault_, EnvironmentAccess::restricted({{"dead", true, true}}), "live", ctx_);
       },
       kDenied},
  };
  // Taken once for the whole table, which works because no row is expected to change the vault.
  const std::string before = to_json_text(vault_);
  for (const Case& c : cases) {
    auto r = c.op();
    // Fatal for two reasons: error() may only be read on a failure, and a call that succeeded
    // would alter the vault for the rows after it.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.expected) << c.what;
    EXPECT_EQ(to_json_text(vault_), before) << c.what << ": a failure changes nothing";
  }
}

TEST_F(Environments, AccessChecks) {
  EXPECT_TRUE(ensure_environment_owner(EnvironmentAccess::owner()));
  EXPECT_EQ(ensure_environment_owner(EnvironmentAccess::restricted({})).error().message(), kOwnerOnly);
  // The owner passes for an id that exists nowhere; this check looks at access, not at existence.
  EXPECT_TRUE(check_environment_access(EnvironmentAccess::owner(), "anything", true));
  // For the same reason a caller without grants gets the denied text for an unknown id, not the
  // not-found one.
  EXPECT_EQ(check_environment_access(EnvironmentAccess::restricted({}), "no-such-id", false).error().message(),
            kDenied);
  EXPECT_TRUE(check_environment_access(read_only("live"), "live", false));
  EXPECT_FALSE(check_environment_access(read_only("live"), "live", true));
  EXPECT_FALSE(check_environment_access(read_only("live"), "LIVE", false));  // ids match byte for byte
  // A grant that lacks the flag does not end the search.
  const auto two = EnvironmentAccess::restricted({{"live", true, false}, {"other", true, true}, {"live", false, true}});
  // The first grant matches the id but lacks the write flag, the second has it for another id, and
  // the third supplies it. Stopping at the first matching id would deny this.
  EXPECT_TRUE(check_environment_access(two, "live", true));
  // Repeats the rule through a real operation, which changes the live environment before it is
  // copied below.
  ASSERT_TRUE(set_environment_variable(vault_, two, "live", "X", SecretString("v"), true, ctx_));
  // Lookups for writing skip tombstones and take the first live match.
  Environment twin = live();
  twin.name = "Twin";
  vault_.environments.push_back(twin);
  // Two live environments now share the id, and the name tells which one was found.
  auto found = find_environment_for_write(vault_.environments, EnvironmentAccess::owner(), "live");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->name, "Dev");
  // The id exists, but its deletion time makes it count as missing.
  EXPECT_EQ(find_environment_for_write(vault_.environments, EnvironmentAccess::owner(), "dead").error().message(),
            kNotFound);
}

TEST(EnvironmentNames, VariableNames) {
  struct Case {
    std::string name, value;
    bool ok;
  };
  // A name starts with an ASCII letter or underscore and continues with those or digits, so "_1"
  // passes and "1A" fails. Letters outside ASCII are refused in any position. A value may be empty
  // or long but must not contain a NUL. Neither 500 characters of name nor 10000 of value reach a
  // limit.
  const Case cases[] = {
      {"PATH", "x", true},
      {"_", "", true},
      {"_1", "x", true},
      {"a", "x", true},
      {"A_b9", "x", true},
      {"", "x", false},
      {"1A", "x", false},
      {"A-B", "x", false},
      {"A B", "x", false},
      {"\xc3\xa9", "x", false},
      {"A\xc3\xa9", "x", false},
      {std::string("A\0", 2), "x", false},
      {"A", std::string("a\0", 2), false},
      {"A", std::string(10000, 'v'), true},
      {std::string(500, 'N'), "x", true},
  };
  for (const Case& c : cases) {
    auto r = validate_environment_variable(c.name, c.value);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message(), kBadVariable);
    }
  }
}

TEST(EnvironmentNames, EnvironmentNames) {
  // Only the Unicode White_Space characters make a name blank.
  const char* white[] = {"\t",           "\n",           "\x0b",         "\x0c",         "\r",           " ",
                         "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x85", "\xe2\x80\x8a",
                         "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  // Each character is tried alone, doubled, and around an "x". One visible character is enough to
  // make the name valid, even with blanks at both ends.
  for (const char* w : white) {
    EXPECT_FALSE(is_valid_environment_name(w)) << w;
    EXPECT_FALSE(is_valid_environment_name(std::string(w) + w));
    EXPECT_TRUE(is_valid_environment_name(std::string(w) + "x" + w));
  }
  // An empty name is refused just like a blank one.
  EXPECT_FALSE(is_valid_environment_name(""));
  EXPECT_FALSE(is_valid_environment_name("   "));
  // A NUL spoils a name even between visible letters.
  EXPECT_FALSE(is_valid_environment_name(std::string("a\0b", 3)));
  EXPECT_FALSE(is_valid_environment_name(std::string(" \0", 2)));
  // Not White_Space: zero width space, Mongolian vowel separator, BOM.
  EXPECT_TRUE(is_valid_environment_name("\xe2\x80\x8b"));
  EXPECT_TRUE(is_valid_environment_name("\xe1\xa0\x8e"));
  EXPECT_TRUE(is_valid_environment_name("\xef\xbb\xbf"));
  EXPECT_TRUE(is_valid_environment_name("x"));
}

TEST_F(Environments, CreateGivesANewLiveEnvironmentAtTheEnd) {
  auto id = create_environment(vault_, EnvironmentAccess::owner(), " Dev ", ctx_);
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_EQ(vault_.environments.size(), 3u);
  // Read only before the second creation in this vault, which may move the elements and leave the
  // reference dangling.
  const Environment& e = vault_.environments.back();
  EXPECT_EQ(e.id, *id);
  EXPECT_EQ(e.name, " Dev ");  // stored as given, spaces and all
  EXPECT_TRUE(e.variables.empty());
  EXPECT_EQ(e.updated_at, clock_.now());
  // A new environment starts with a default stamp; creating it assigns no version.
  EXPECT_EQ(e.version, CausalStamp{});
  EXPECT_FALSE(e.deleted_at);
  // A version 4 UUID in lower case.
  ASSERT_EQ(id->size(), 36u);
  for (std::size_t i = 0; i < id->size(); ++i) {
    const char c = (*id)[i];
    // The groups have 8, 4, 4, 4 and 12 digits, which puts the hyphens at 8, 13, 18 and 23 and
    // makes 36 characters in all.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(c, '-');
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *id;
    }
  }
  // Index 14 opens the third group and holds the version digit.
  EXPECT_EQ((*id)[14], '4');
  // Index 19 opens the fourth group. Its top two bits are fixed to 10, which leaves 8, 9, a or b.
  EXPECT_NE(std::string_view("89ab").find((*id)[19]), std::string_view::npos);
  // The same seed gives the same id; names need not be unique.
  SeededRandom again(7);
  Vault other;
  // The vault is empty and the name is different, yet the id is equal, so it depends on the random
  // source alone.
  EXPECT_EQ(*create_environment(other, EnvironmentAccess::owner(), "x", {clock_, again}), *id);
  // The fixture's source has moved on since the first call, so the same name gets a different id.
  auto second = create_environment(vault_, EnvironmentAccess::owner(), " Dev ", ctx_);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *id);
}

TEST_F(Environments, SetMovesTheVariableToTheEnd) {
  const auto owner = EnvironmentAccess::owner();
  // Setting an existing name removes the old variable and appends the new one: A, Path, B becomes
  // A, B, Path. The exact same name is a replacement, not a case conflict.
  ASSERT_TRUE(set_environment_variable(vault_, owner, "live", "Path", SecretString("/usr/bin"), false, ctx_));
  EXPECT_EQ(names_of(live()), (std::vector<std::string>{"A", "B", "Path"}));
  EXPECT_EQ(live().variables.back().value.literal, "/usr/bin");
  EXPECT_FALSE(live().variables.back().masked);
  EXPECT_EQ(live().updated_at, clock_.now());
  EXPECT_EQ(live().version, (CausalStamp{3, "r"}));  // stamps are the save path's business
  // A name of another length is no conflict; an empty value is fine.
  ASSERT_TRUE(set_environment_variable(vault_, owner, "live", "AB", SecretString(""), true, ctx_));
  // "A" moves from the front to the end and its value goes from 1 to 3, while the others keep
  // their order.
  ASSERT_TRUE(set_environment_variable(vault_, owner, "live", "A", SecretString("3"), true, ctx_));
  EXPECT_EQ(names_of(live()), (std::vector<std::string>{"B", "Path", "AB", "A"}));
  EXPECT_EQ(live().variables.back().value.literal, "3");
}

TEST_F(Environments, UnsetRenameDelete) {
  const auto owner = EnvironmentAccess::owner();
  // The clock is moved before each group of steps, so that a fresh updated_at cannot be mistaken
  // for one left by an earlier step.
  clock_.set(at("2024-06-01T00:00:00Z"));
  ASSERT_TRUE(unset_environment_variable(vault_, owner, "live", "path", ctx_));  // exact names only
  EXPECT_EQ(names_of(live()), (std::vector<std::string>{"A", "Path", "B"}));
  EXPECT_EQ(live().updated_at, clock_.now());  // moved although nothing was removed
  ASSERT_TRUE(unset_environment_variable(vault_, owner, "live", "Path", ctx_));
  EXPECT_EQ(names_of(live()), (std::vector<std::string>{"A", "B"}));
  // Unsetting does not check the name against the naming rules; a name that could never be stored
  // is simply not found, and the call succeeds.
  ASSERT_TRUE(unset_environment_variable(vault_, owner, "live", "not a valid name!", ctx_));

  clock_.set(at("2024-06-02T00:00:00Z"));
  // The leading character is an ideographic space. It is White_Space, but the letters after it
  // make the name valid, and it is stored untrimmed.
  ASSERT_TRUE(rename_environment(vault_, owner, "live", "\xe3\x80\x80Prod", ctx_));
  EXPECT_EQ(live().name, "\xe3\x80\x80Prod");
  EXPECT_EQ(live().updated_at, clock_.now());

  clock_.set(at("2024-06-03T00:00:00.25Z"));
  // Deleting clears the variables and stamps both times but keeps the entry and its name.
  ASSERT_TRUE(delete_environment(vault_, owner, "live", ctx_));
  ASSERT_EQ(vault_.environments.size(), 2u);  // the tombstone stays
  EXPECT_TRUE(live().variables.empty());
  EXPECT_EQ(live().deleted_at, clock_.now());
  EXPECT_EQ(live().updated_at, clock_.now());
  EXPECT_EQ(live().name, "\xe3\x80\x80Prod");
  // From here on the id counts as missing for every operation tried, a second deletion included.
  EXPECT_EQ(delete_environment(vault_, owner, "live", ctx_).error().message(), kNotFound);
  EXPECT_EQ(rename_environment(vault_, owner, "live", "x", ctx_).error().message(), kNotFound);
  EXPECT_EQ(set_environment_variable(vault_, owner, "live", "X", SecretString("v"), true, ctx_).error().message(),
            kNotFound);
}

TEST(EnvironmentVariables, RemoveByName) {
  struct Case {
    std::vector<std::string> before;
    std::string name;
    std::vector<std::string> after;
  };
  // All variables with the name go, not just the first, and the rest keep their order. Case
  // matters: "token" removes nothing.
  const Case cases[] = {
      {{"A", "TOKEN", "B", "TOKEN"}, "TOKEN", {"A", "B"}},
      {{"A", "TOKEN", "B", "TOKEN"}, "token", {"A", "TOKEN", "B", "TOKEN"}},
      {{"TOKEN", "TOKEN"}, "TOKEN", {}},
      {{}, "TOKEN", {}},
  };
  for (const Case& c : cases) {
    // The set and unset paths have a removal function each, and both must pass the same table.
    for (auto remove : {remove_variable_by_name_for_set, remove_variable_by_name_for_unset}) {
      Environment e;
      // The value is derived from the name, so the last check can tell whether the remaining
      // variables kept their own values.
      for (const auto& n : c.before) e.variables.push_back(variable(n, "value of " + n, true));
      remove(e.variables, c.name);
      EXPECT_EQ(names_of(e), c.after) << c.name;
      for (const auto& v : e.variables) EXPECT_EQ(v.value.literal, "value of " + v.name);
    }
  }
}

TEST(EnvironmentVariables, TombstoneEnvironment) {
  Environment e = testing::samples::environment_full();
  // Cleared first, so that the deletion time seen below can only come from the call.
  e.deleted_at.reset();
  // The time is passed in directly; unlike the operations above, this step needs no context or
  // access.
  tombstone_environment(e, at("2030-01-01T00:00:00Z"));
  EXPECT_TRUE(e.variables.empty());
  EXPECT_EQ(e.deleted_at, at("2030-01-01T00:00:00Z"));
  EXPECT_EQ(e.updated_at, at("2030-01-01T00:00:00Z"));
  // Making a tombstone leaves the version stamp alone.
  EXPECT_EQ(e.version, (CausalStamp{9, "r"}));
}

}  // namespace
}  // namespace pemberdax::model
