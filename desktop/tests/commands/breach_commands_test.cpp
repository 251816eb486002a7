// The breach check through the dispatcher, against the stand-in range
// service on loopback: hits become findings, a lookup failing part-way is
// reported as an incomplete run, never as a clean one.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "pemberdax/commands/dispatcher.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/storage/records.hpp"
#include "range_server.hpp"

namespace {

using pemberdax::app::CommandAnswer;
using pemberdax::breach::testing::RangeServer;
using pemberdax::breach::testing::Reply;
using pemberdax::commands::Dispatcher;
using pemberdax::commands::Services;
namespace st = pemberdax::session::testing;
namespace json = pemberdax::json;

// Runs the breach check command through the dispatcher against a loopback range server and reads
// the outcome back through commands. A test scripts the server's replies, hands its address to the
// services with use, unlocks a vault of mixed entries and then invokes the check. A resolved run
// is read as a list of entry ids, a refused one as its message. Findings are fetched by a separate
// command, which shows what was stored even when the check itself was refused.
class BreachCommand : public st::SessionFixture {
 public:
  pemberdax::app::NullWindowControl windows;
  Services services{{events, windows}, session.get()};
  // Built before a test sets the range address, so the tests count on the dispatcher reading
  // services at call time and not from a copy taken here.
  Dispatcher dispatcher{services};

  void use(const RangeServer& server) {
    ASSERT_TRUE(server.ok());
    services.breach_range.base_url = server.base_url();
  }

  CommandAnswer call(std::string_view name, std::string_view args = "{}") {
    auto a = dispatcher.invoke(name, args);
    EXPECT_TRUE(a.has_value()) << name;
    // A missing value means the command name was not found; the default answer lets the test run
    // on after the failure is recorded.
    return a.value_or(CommandAnswer{});
  }
  json::Value value_of(const CommandAnswer& a) {
    auto v = json::json_value_from_slice(a.json);
    EXPECT_TRUE(v) << a.json;
    return v ? std::move(*v) : json::Value();
  }
  std::vector<std::string> resolved_ids(std::string_view args = "{}") {
    CommandAnswer a = call("check_breached_passwords_cmd", args);
    EXPECT_TRUE(a.resolved) << a.json;
    std::vector<std::string> ids;
    // A refusal also yields an empty list; the expectation above is what tells it from a resolved
    // run without hits.
    if (!a.resolved) return ids;
    const json::Value reply = value_of(a);
    for (const json::Value& v : reply.as_array()) ids.push_back(v.as_string());
    return ids;
  }
  std::string rejection(std::string_view args = "{}") {
    CommandAnswer a = call("check_breached_passwords_cmd", args);
    EXPECT_FALSE(a.resolved) << a.json;
    json::Value v = value_of(a);
    return v.is_string() ? v.as_string() : a.json;
  }
  // (entry id, finding type) of the findings still open.
  std::vector<std::pair<std::string, std::string>> active_findings() {
    CommandAnswer a = call("get_active_security_findings_cmd");
    EXPECT_TRUE(a.resolved) << a.json;
    std::vector<std::pair<std::string, std::string>> out;
    const json::Value reply = value_of(a);
    for (const json::Value& f : reply.as_array())
      out.emplace_back(f.as_object().find("entry_id")->as_string(), f.as_object().find("finding_type")->as_string());
    return out;
  }

  // Five logins p1..p5 in that order, plus what the check must never send.
  std::vector<std::string> unlock_five_logins() {
    pemberdax::model::Vault v = pemberdax::storage::new_empty_vault(utc);
    std::vector<std::string> ids;
    for (int i = 1; i <= 5; ++i) {
      v.entries.push_back(st::login("Login " + std::to_string(i), "p" + std::to_string(i)));
      // The list is zero-based: ids[0] goes with password p1 and ids[1] with p2.
      ids.push_back(v.entries.back().id);
    }
    auto kit = st::login("Recovery Kit", "kit-password");
    kit.id = "recovery-kit";
    v.entries.push_back(kit);
    v.entries.push_back(st::login("Blank", "   "));
    v.entries.push_back(pemberdax::storage::new_vault_entry("Memo", std::nullopt, std::string("note-password"),
                                                            std::nullopt, std::string("text"), "Note"));
    auto gone = st::login("Deleted", "deleted-password");
    gone.deleted_at = utc.now();
    v.entries.push_back(gone);
    unlock_with(std::move(v));
    return ids;
  }
};

TEST_F(BreachCommand, LockedVaultAndBadArguments) {
  EXPECT_EQ(rejection(), "Vault is locked");
  // The vault is still locked, yet the answer is about the argument: a vaultId of the wrong type
  // is refused before the lock matters. Starting at position 0 makes rfind a prefix test, which
  // leaves the rest of the message open.
  EXPECT_EQ(rejection(R"({"vaultId":7})").rfind("invalid args `vaultId` for command `check_breached_passwords_cmd`", 0),
            0u);
}

TEST_F(BreachCommand, HitsBecomeFindingsAndOnlyEligibleLoginsAreAsked) {
  // Every password has a reply, so the log names whatever was asked about.
  RangeServer server({{"p1"},
                      {"p2", 200, "{suffix}:12\n"},
                      {"p3"},
                      {"p4", 200, "0000000000000000000000000000000000A:3\n{suffix}:0\n"},
                      {"p5"},
                      {"kit-password", 200, "{suffix}:1\n"},
                      {"note-password", 200, "{suffix}:1\n"},
                      {"deleted-password", 200, "{suffix}:1\n"}});
  use(server);
  const auto ids = unlock_five_logins();
  // p2 is the hit, with a count of 12. p4 covers two near misses: a count of 3 under a foreign
  // suffix, and its own suffix with count 0.
  EXPECT_EQ(resolved_ids(), std::vector<std::string>{ids[1]});
  // Padding entries (count 0) are no hit; the kit, blank, note and deleted
  // entries never leave the machine.
  EXPECT_EQ(server.requested_passwords(), (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5"}));
  EXPECT_EQ(active_findings(), (std::vector<std::pair<std::string, std::string>>{{ids[1], "BreachedPassword"}}));
  // The count goes up once for a run that resolves, not once per login asked: the run below asks
  // nothing and still takes it to 2.
  EXPECT_EQ(scheduler.scheduled, 1);

  // A vault id that no entry carries: nothing asked, still a success.
  EXPECT_TRUE(resolved_ids(R"({"vaultId":"no-such-vault"})").empty());
  EXPECT_EQ(server.log_lines().size(), 5u);
  EXPECT_EQ(scheduler.scheduled, 2);
}

TEST_F(BreachCommand, DismissedBreachFindingKeepsItsLoginOutOfLaterChecks) {
  RangeServer server({{"p2", 200, "{suffix}:12\n"}});
  use(server);
  unlock_five_logins();
  ASSERT_EQ(resolved_ids().size(), 1u);
  CommandAnswer found = call("get_active_security_findings_cmd");
  const json::Value listed = value_of(found);
  const std::string finding_id = listed.as_array().at(0).as_object().find("id")->as_string();
  ASSERT_TRUE(call("dismiss_security_finding_cmd", R"({"findingId":")" + finding_id + R"("})").resolved);

  EXPECT_TRUE(resolved_ids().empty());
  const auto asked = server.requested_passwords();
  // The first run asks about all five logins and the second about the four without a dismissed
  // finding, so 5 + 4 = 9. The four are asked again although they had no hit before.
  ASSERT_EQ(asked.size(), 9u);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "p2"), 1);
  EXPECT_TRUE(active_findings().empty());
}

TEST_F(BreachCommand, FailurePartWayIsIncompleteAndKeepsTheHitsFoundSoFar) {
  // p1 and p2 are answered before p3 fails, which leaves p3, p4 and p5 as the 3 of 5. p5 would be
  // a hit if asked, so a check that went on past the failure would leave a second finding.
  RangeServer server({{"p1", 200, "{suffix}:4\n"}, {"p2"}, {"p3", 500, ""}, {"p5", 200, "{suffix}:1\n"}});
  use(server);
  const auto ids = unlock_five_logins();
  EXPECT_EQ(
      rejection(),
      "Breach check incomplete: 3 of 5 logins were not checked: HIBP retornou erro HTTP: 500 Internal Server Error");
  // The check stopped at p3: p4 and p5 were never asked.
  EXPECT_EQ(server.requested_passwords(), (std::vector<std::string>{"p1", "p2", "p3"}));
  // What it found is stored and reaches the page through the findings.
  EXPECT_EQ(active_findings(), (std::vector<std::pair<std::string, std::string>>{{ids[0], "BreachedPassword"}}));
}

TEST_F(BreachCommand, FailureBeforeAnyHitStoresNothing) {
  RangeServer server({{"p1", 503, ""}});
  use(server);
  unlock_five_logins();
  EXPECT_EQ(
      rejection(),
      "Breach check incomplete: 5 of 5 logins were not checked: HIBP retornou erro HTTP: 503 Service Unavailable");
  EXPECT_TRUE(active_findings().empty());
  EXPECT_EQ(scheduler.scheduled, 0);
}

TEST_F(BreachCommand, UnreachableServiceIsATransportFailure) {
  services.breach_range.base_url = "http://127.0.0.1:1";
  unlock_five_logins();
  const std::string text = rejection();
  // Only the prefix is compared, since the words after it describe the connection failure itself.
  EXPECT_EQ(
      text.rfind("Breach check incomplete: 5 of 5 logins were not checked: Falha ao consultar Have I Been Pwned: ", 0),
      0u)
      << text;
}

}  // namespace
