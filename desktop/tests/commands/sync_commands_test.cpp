// The page's syncs through the table, with the program's own timings
// against the fake cloud service: a password sync that meets the
// background sync of a save, and the sync a focus of the window asks for.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "cloud_device.hpp"
#include "pemberdax/account/background_sync.hpp"
#include "pemberdax/base/datetime.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/json/writer.hpp"
#include "pemberdax/testing/json.hpp"
#include "test_support.hpp"

namespace {

using pemberdax::commands::testing::CloudDevice;
using pemberdax::testing::json_text;
namespace json = pemberdax::json;
namespace st = pemberdax::session::testing;

constexpr std::string_view kChangedOnDisk = pemberdax::account::kSyncChangedOnDisk;

class SyncCommands : public ::testing::Test {
 public:
  pemberdax::testing::TempDir dir{"pdx-sync-commands"};
  pemberdax::cloud::testing::FakeCloud cloud;

  std::string account_args() const {
    return R"({"email":"alice@example.com","password":"Correct-Horse-42!","secretKey":)" + json_text(st::kSecretKey) +
           R"(,"serverUrl":)" + json_text(cloud.base_url());
  }
  void register_on(CloudDevice& d, const std::filesystem::path& vault) {
    ASSERT_EQ(d.call("register_user_cmd", account_args() + R"(,"vaultPath":)" + json_text(vault.string()) +
                                              R"(,"saveRecoveryKit":false,"includeMasterPasswordInRecovery":false})"),
              json_text(st::kSecretKey));
  }
  // The page's save: the vault it was shown, with one more entry.
  static void save_entry(CloudDevice& d, std::string_view name, int n) {
    auto view = json::json_value_from_slice(d.call("get_unlocked_vault_cmd"));
    ASSERT_TRUE(view && view->is_object());
    json::Object entry;
    entry.insert_or_assign("id", json::Value(fmt::format("00000000-0000-4000-8000-{:012}", n)));
    entry.insert_or_assign("name", json::Value(std::string(name)));
    entry.insert_or_assign("category", json::Value(std::string("Login")));
    entry.insert_or_assign("username", json::Value(std::string("me")));
    entry.insert_or_assign("password", json::Value(std::string("pw")));
    entry.insert_or_assign("updated_at", json::Value(std::string("2026-01-01T00:00:00.000Z")));
    view->as_object().find("entries")->as_array().push_back(json::Value(std::move(entry)));
    const std::string saved = d.call("save_vault_cmd", R"({"vault":)" + json::to_json_string(*view) + "}");
    ASSERT_FALSE(pemberdax::commands::testing::member(*json::json_value_from_slice(saved), "view_mark").empty())
        << saved;
  }
  // The entry names of a vault reply; empty when the reply is not one.
  static std::set<std::string> names(const std::string& reply) {
    std::set<std::string> out;
    auto v = json::json_value_from_slice(reply);
    if (!v || !v->is_object() || !v->as_object().find("entries")) return out;
    for (const json::Value& e : v->as_object().find("entries")->as_array())
      out.insert(pemberdax::commands::testing::member(e, "name"));
    return out;
  }
};

// Register, save one entry, let some time pass, sync with the password:
// whatever the background sync of the save did meanwhile, the sync goes
// through and every saved entry stays in the reply and the open vault.
// The pause is the scenario's input, not a wait: nothing here depends on
// where the background sync stands when the sync starts.
TEST_F(SyncCommands, PasswordSyncAfterASaveKeepsItWhateverTheGap) {
  ASSERT_TRUE(cloud.ok());
  CloudDevice d(dir.path() / "device");
  register_on(d, dir.path() / "vault.db");
  const std::string sync = account_args() + R"(,"force":false})";
  std::set<std::string> saved;
  int n = 0;
  for (int gap_ms = 0; gap_ms <= 500; gap_ms += 50) {
    SCOPED_TRACE(fmt::format("{} ms after the save", gap_ms));
    const std::string name = fmt::format("saved {} ms before the sync", gap_ms);
    save_entry(d, name, ++n);
    saved.insert(name);
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    const std::string reply = d.call("sync_vault_cmd", sync);
    EXPECT_EQ(reply.find(kChangedOnDisk), std::string::npos) << reply;
    EXPECT_EQ(names(reply), saved) << reply;
    EXPECT_EQ(names(d.call("get_unlocked_vault_cmd")), saved);
    d.account.sync().wait_idle();
    EXPECT_EQ(names(d.call("get_unlocked_vault_cmd")), saved);
  }
}

// A change another device uploaded appears on this one after the sync a
// focus asks for: no password, the open vault's key.
TEST_F(SyncCommands, FocusSyncBringsInAnotherDevicesChange) {
  ASSERT_TRUE(cloud.ok());
  CloudDevice here(dir.path() / "here");
  register_on(here, dir.path() / "here.db");
  here.account.sync().wait_idle();

  CloudDevice there(dir.path() / "there");
  const std::string there_vault = json_text((dir.path() / "there.db").string());
  ASSERT_EQ(names(there.call("login_and_sync_vault_cmd", account_args() + R"(,"path":)" + there_vault + "}")),
            std::set<std::string>{});
  save_entry(there, "from the other device", 1);
  there.account.sync().wait_idle();  // its background sync uploaded it

  const std::string focus = R"({"email":"alice@example.com","serverUrl":)" + json_text(cloud.base_url()) +
                            R"(,"password":null,"secretKey":null,"force":false})";
  EXPECT_EQ(names(here.call("sync_vault_cmd", focus)), std::set<std::string>{"from the other device"});
  EXPECT_EQ(names(here.call("get_unlocked_vault_cmd")), std::set<std::string>{"from the other device"});

  // Locked, the same call opens nothing.
  ASSERT_EQ(here.call("lock_vault_cmd"), "null");
  EXPECT_EQ(here.call("sync_vault_cmd", focus), json_text("Master password required"));
}

// The page as it works: it holds a copy of the vault and the mark of that
// copy, edits the copy and saves it whole with the mark as its base.
struct PageCopy {
  json::Value vault;
  std::string mark;

  void take_view(const std::string& reply) {
    auto v = json::json_value_from_slice(reply);
    ASSERT_TRUE(v && v->is_object()) << reply;
    mark = pemberdax::commands::testing::member(*v, "view_mark");
    vault = std::move(*v);
  }
  json::Array& entries() { return vault.as_object().find("entries")->as_array(); }
  json::Object* entry(std::string_view id) {
    for (json::Value& e : entries())
      if (pemberdax::commands::testing::member(e, "id") == id) return &e.as_object();
    return nullptr;
  }
  // Sets one text of an entry the way the page's editor does, with a fresh
  // updated_at; adds the entry when the copy has none with that id.
  void put(std::string_view id, std::string_view key, std::string value) {
    json::Object* e = entry(id);
    if (e == nullptr) {
      json::Object fresh;
      fresh.insert_or_assign("id", json::Value(std::string(id)));
      fresh.insert_or_assign("name", json::Value(std::string(id)));
      fresh.insert_or_assign("category", json::Value(std::string("Login")));
      entries().push_back(json::Value(std::move(fresh)));
      e = entry(id);
    }
    e->insert_or_assign(std::string(key), json::Value(std::move(value)));
    e->insert_or_assign("updated_at", json::Value(pemberdax::to_rfc3339(pemberdax::now_utc())));
  }
  std::string save_args() const {
    return R"({"vault":)" + json::to_json_string(vault) + R"(,"base":)" + json_text(mark) + "}";
  }
  // Saves; the copy is then the one sent, named by the save's mark.
  void save(CloudDevice& d) {
    const std::string reply = d.call("save_vault_cmd", save_args());
    auto v = json::json_value_from_slice(reply);
    ASSERT_TRUE(v && v->is_object()) << reply;
    mark = pemberdax::commands::testing::member(*v, "view_mark");
    ASSERT_FALSE(mark.empty()) << reply;
  }
};

// The texts of one entry in a vault reply, by key; empty when missing.
std::string entry_text(const std::string& reply, std::string_view id, std::string_view key) {
  auto v = json::json_value_from_slice(reply);
  if (!v || !v->is_object() || !v->as_object().find("entries")) return {};
  for (const json::Value& e : v->as_object().find("entries")->as_array())
    if (pemberdax::commands::testing::member(e, "id") == id) return pemberdax::commands::testing::member(e, key);
  return {};
}

// The page adds an entry; the sync a focus asks for answers while that save
// is under way, and the page takes that answer, made before the save, as
// its copy (or, every other round, the two run at once and the page keeps
// its own copy, older than the sync); 0.2 s later the person
// edits another entry in that copy and it is saved. Another device changed
// a third entry before each round. Nothing the page added may be lost and
// the other device's change may not be undone, right after the edit and
// after the syncs have settled. PEMBERDAX_STALE_COPY_REPEATS sets the
// number of rounds (20 when unset).
TEST_F(SyncCommands, AnEditFromAStaleCopyLosesNothingAndRevertsNothing) {
  ASSERT_TRUE(cloud.ok());
  int repeats = 20;
  if (const char* n = std::getenv("PEMBERDAX_STALE_COPY_REPEATS")) repeats = std::atoi(n);
  CloudDevice here(dir.path() / "here");
  register_on(here, dir.path() / "here.db");
  PageCopy page;
  page.take_view(here.call("get_unlocked_vault_cmd"));
  page.put("00000000-0000-4000-8000-00000000000a", "password", "first");
  page.put("00000000-0000-4000-8000-00000000000b", "notes", "first");
  page.save(here);
  here.account.sync().wait_idle();

  CloudDevice there(dir.path() / "there");
  const std::string there_vault = json_text((dir.path() / "there.db").string());
  ASSERT_EQ(names(there.call("login_and_sync_vault_cmd", account_args() + R"(,"path":)" + there_vault + "}")).size(),
            2u);
  const std::string focus = R"({"email":"alice@example.com","serverUrl":)" + json_text(cloud.base_url()) +
                            R"(,"password":null,"secretKey":null,"force":false})";
  const std::string theirs_id = "00000000-0000-4000-8000-00000000000a";
  const std::string mine_id = "00000000-0000-4000-8000-00000000000b";

  std::set<std::string> added;
  int lost = 0;
  int reverted = 0;
  int unsaved = 0;
  auto count = [&](const std::string& reply, const std::string& theirs, const std::string& mine) {
    const std::set<std::string> held = names(reply);
    for (const std::string& a : added) lost += held.contains(a) ? 0 : 1;
    reverted += entry_text(reply, theirs_id, "password") == theirs ? 0 : 1;
    unsaved += entry_text(reply, mine_id, "notes") == mine ? 0 : 1;
  };
  for (int i = 0; i < repeats; ++i) {
    SCOPED_TRACE(fmt::format("round {}", i));
    // The other device changes the entry this page leaves alone.
    const std::string theirs = fmt::format("changed there {}", i);
    PageCopy other;
    other.take_view(there.call("sync_vault_cmd", focus));
    other.put(theirs_id, "password", theirs);
    other.save(there);
    there.account.sync().wait_idle();

    const std::string added_id = fmt::format("00000000-0000-4000-8000-{:012}", 100 + i);
    page.put(added_id, "name", "added " + added_id);
    added.insert("added " + added_id);
    const std::string saving = page.save_args();
    std::string answer;
    std::string saved;
    if (i % 2 == 0) {
      // As the page's command queue runs them: the focus sync asked first,
      // its answer landing while the save is in flight.
      answer = here.call("sync_vault_cmd", focus);
      saved = here.call("save_vault_cmd", saving);
    } else {
      auto focus_sync = std::async(std::launch::async, [&] { return here.call("sync_vault_cmd", focus); });
      saved = here.call("save_vault_cmd", saving);
      answer = focus_sync.get();
    }
    auto saved_value = json::json_value_from_slice(saved);
    ASSERT_TRUE(saved_value && saved_value->is_object()) << saved;
    page.mark = pemberdax::commands::testing::member(*saved_value, "view_mark");
    auto answer_value = json::json_value_from_slice(answer);
    if (i % 2 == 0 && answer_value && answer_value->is_object()) page.take_view(answer);

    // The scenario's pause before the next edit, not a wait on anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string mine = fmt::format("edited here {}", i);
    page.put(mine_id, "notes", mine);
    page.save(here);
    count(here.call("get_unlocked_vault_cmd"), theirs, mine);
    here.account.sync().wait_idle();
    count(here.call("get_unlocked_vault_cmd"), theirs, mine);
    count(there.call("sync_vault_cmd", focus), theirs, mine);
  }
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(reverted, 0);
  EXPECT_EQ(unsaved, 0);
  std::printf("stale-copy rounds: %d, entries lost: %d, fields reverted: %d, edits not kept: %d\n", repeats, lost,
              reverted, unsaved);
}

}  // namespace
