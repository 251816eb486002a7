// The session's commands through the dispatcher: what the page receives,
// read back by Python and Node.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "fixture.hpp"
#include "outside.hpp"
#include "pemberdax/commands/dispatcher.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/json/writer.hpp"
#include "pemberdax/model/environments.hpp"
#include "pemberdax/storage/records.hpp"
#include "pemberdax/testing/json.hpp"

namespace {

using pemberdax::app::CommandAnswer;
using pemberdax::commands::Dispatcher;
using pemberdax::commands::Services;
using pemberdax::commands::testing::node_roundtrip;
using pemberdax::commands::testing::python_keys;
using pemberdax::commands::testing::python_roundtrip;
using pemberdax::testing::json_text;
namespace st = pemberdax::session::testing;

// Runs session commands by name through a real dispatcher over the fixture's session and compares
// the answers as JSON text, with the error kind where a test names one. A test first puts a vault
// in place, either straight into the session with `unlock_with` or from a file through
// `unlock_vault_cmd`, then sends commands through `call` and the two `expect_` helpers. Effects
// that an answer does not show are read from the fixture: its events, stored keys, scheduler,
// session state and the vault file. Commands within one test build on each other's state, so their
// order matters. Environment commands also need a sign-in and a context copied from a fresh
// listing.
class SessionCommands : public st::SessionFixture {
 public:
  // These three members are initialized in declaration order, after the fixture base that supplies
  // `events` and `session`. `services` takes `windows` and `dispatcher` takes `services`, so
  // moving one above what it uses would hand over an object not yet constructed.
  pemberdax::app::NullWindowControl windows;
  // `session.get()` gives a plain pointer; the fixture keeps ownership, and as a base class it
  // outlives these members.
  Services services{{events, windows}, session.get()};
  Dispatcher dispatcher{services};

  // A command that yields no answer at all fails the test here, but the caller still gets a
  // default `CommandAnswer`, so it can read `resolved` and `json` without touching an empty
  // result. A rejected command is not a failure at this level: it has an answer with `resolved`
  // false.
  CommandAnswer call(std::string_view name, std::string_view args = "{}") {
    auto a = dispatcher.invoke(name, args);
    EXPECT_TRUE(a.has_value()) << name;
    return a.value_or(CommandAnswer{});
  }
  // The comparison is of exact text, so key order and spacing count: `null` and `"null"` are
  // different answers.
  void expect_resolves(std::string_view name, std::string_view args, std::string_view json) {
    CommandAnswer a = call(name, args);
    EXPECT_TRUE(a.resolved) << name << ": " << a.json;
    EXPECT_EQ(a.json, json) << name;
  }
  // `text` is the plain message; `json_text` turns it into the JSON string the page receives, so
  // callers write no quotes or escapes. The kind is compared only when given, so a call without
  // one says nothing about the kind.
  void expect_rejects(std::string_view name, std::string_view args, std::string_view text,
                      std::optional<pemberdax::ErrorKind> kind = std::nullopt) {
    CommandAnswer a = call(name, args);
    EXPECT_FALSE(a.resolved) << name << ": " << a.json;
    EXPECT_EQ(a.json, json_text(text)) << name;
    if (kind) {
      EXPECT_EQ(a.kind, *kind) << name;
    }
  }

  // Holds two marks that tests search for in replies: the entry password, which the page should
  // get, and `tok-value`, which listings and the vault view must leave out. The password ends in a
  // two-byte UTF-8 character, so a reply that escaped or damaged non-ASCII text would no longer
  // match.
  pemberdax::model::Vault vault_with_environment() {
    pemberdax::model::Vault v = pemberdax::storage::new_empty_vault(utc);
    v.entries.push_back(st::login("Mail", "hunter2-\xc3\xa9", "https://mail.example"));
    auto id = pemberdax::model::create_environment(v, pemberdax::model::EnvironmentAccess::owner(), "Staging");
    EXPECT_TRUE(id);
    EXPECT_TRUE(pemberdax::model::set_environment_variable(v, pemberdax::model::EnvironmentAccess::owner(), *id,
                                                           "API_TOKEN", pemberdax::SecretString("tok-value"), true));
    return v;
  }
};

// Asking a locked session is not an error: the queries resolve to `false` or `null`.
TEST_F(SessionCommands, LockedSessionAnswers) {
  expect_resolves("is_unlocked_cmd", "{}", "false");
  expect_resolves("get_unlocked_vault_cmd", "{}", "null");
  expect_resolves("get_session_account_cmd", "{}", "null");
  expect_resolves("has_cloud_session_cmd", "{}", "false");
  expect_resolves("record_user_activity_cmd", "{}", "null");
  expect_resolves("lock_vault_cmd", "{}", "null");
  // Locking an already locked session still announces it once. Because the whole list is compared,
  // this also shows that the five calls before the lock emitted nothing.
  EXPECT_EQ(event_names(), std::vector<std::string>{"vault-locked"});
}

// The environment in this vault is what makes the two absence checks below meaningful; with an
// empty vault they would pass whatever the view contained.
TEST_F(SessionCommands, UnlockedVaultReachesThePageWithoutEnvironments) {
  unlock_with(vault_with_environment());
  expect_resolves("is_unlocked_cmd", "{}", "true");
  CommandAnswer a = call("get_unlocked_vault_cmd");
  ASSERT_TRUE(a.resolved) << a.json;
  EXPECT_EQ(python_roundtrip(a.json), a.json);
  EXPECT_EQ(node_roundtrip(a.json), a.json);
  // The list is exact and ordered, so a new top-level member in the page's view has to be added
  // here. `environment_revisions` is present while `environments` is not.
  EXPECT_EQ(python_keys(a.json), (std::vector<std::string>{"vaults", "entries", "stored_passkeys", "attachment_refs",
                                                           "sharing_keypair", "recipient_key_pins", "security_findings",
                                                           "environment_revisions", "view_mark"}));
  EXPECT_NE(a.json.find("hunter2-\xc3\xa9"), std::string::npos);
  // Both the value and the variable's name must be absent from the view, not just the value.
  EXPECT_EQ(a.json.find("tok-value"), std::string::npos);
  EXPECT_EQ(a.json.find("API_TOKEN"), std::string::npos);

  expect_resolves("lock_vault_cmd", "{}", "null");
  expect_resolves("is_unlocked_cmd", "{}", "false");
  expect_resolves("get_unlocked_vault_cmd", "{}", "null");
}

// Goes through the file on disk, unlike the tests that call `unlock_with`, so the path, password
// and Secret Key are all put to use.
TEST_F(SessionCommands, UnlockReadsTheFileAndResolvesTheSecretKey) {
  auto m = st::cheap_container(vault_with_environment());
  ASSERT_TRUE(pemberdax::storage::write_vault_file_atomic(vault_path, m.container));
  const std::string path = json_text(vault_path.string());
  // Left without its closing brace so that each call can either close it or add a `secretKey`
  // member first.
  const std::string base = R"({"path":)" + path + R"(,"email":"alice@example.com","password":"Correct-Horse-42!")";

  // No key given, none stored: null and absent are the same.
  expect_rejects("unlock_vault_cmd", base + "}", "Secret Key required to unlock",
                 pemberdax::ErrorKind::secret_key_missing);
  expect_rejects("unlock_vault_cmd", base + R"(,"secretKey":null})", "Secret Key required to unlock",
                 pemberdax::ErrorKind::secret_key_missing);
  // The rejected attempts must leave the session locked; otherwise the successful unlock below
  // would prove nothing.
  EXPECT_FALSE(with_state([](auto& s) { return s.unlocked(); }));

  CommandAnswer a = call("unlock_vault_cmd", base + R"(,"secretKey":)" + json_text(st::kSecretKey) + "}");
  ASSERT_TRUE(a.resolved) << a.json;
  EXPECT_EQ(python_roundtrip(a.json), a.json);
  EXPECT_NE(a.json.find("\"environment_revisions\":[{\"id\":"), std::string::npos) << a.json;
  EXPECT_TRUE(with_state([](auto& s) { return s.unlocked(); }));
  // The unlock itself emits nothing.
  EXPECT_TRUE(events.events().empty());
  // A page that takes the open vault learns whose it is.
  expect_resolves("get_session_account_cmd", "{}", R"({"email":"alice@example.com","vault_path":)" + path + "}");

  // Stored on the device: the key may be left out.
  expect_resolves("lock_vault_cmd", "{}", "null");
  expect_resolves("get_session_account_cmd", "{}", "null");
  // Puts the key straight into the fixture's key store under the account's e-mail. The same
  // arguments that were rejected above for want of a key now resolve.
  secrets.secret_keys[std::string(st::kEmail)] = std::string(st::kSecretKey);
  EXPECT_TRUE(call("unlock_vault_cmd", base + "}").resolved);
}

// Each failure has its own kind, so the page can tell them apart without reading the message.
TEST_F(SessionCommands, WrongPasswordAndMissingFileTextsPassThrough) {
  auto m = st::cheap_container(vault_with_environment());
  ASSERT_TRUE(pemberdax::storage::write_vault_file_atomic(vault_path, m.container));
  CommandAnswer wrong = call("unlock_vault_cmd", R"({"path":)" + json_text(vault_path.string()) +
                                                     R"(,"email":"alice@example.com","password":"nope","secretKey":)" +
                                                     json_text(st::kSecretKey) + "}");
  EXPECT_FALSE(wrong.resolved);
  // `rfind(text, 0) == 0` is a test for a prefix. The pattern starts with a quote because `json`
  // holds the message as a JSON string, and the rest of the message is left open.
  EXPECT_EQ(wrong.json.rfind("\"Failed to unwrap account key", 0), 0u) << wrong.json;
  EXPECT_EQ(wrong.kind, pemberdax::ErrorKind::wrong_credentials);
  CommandAnswer missing =
      call("unlock_vault_cmd", R"({"path":"/nonexistent/vault.db","email":"e","password":"p","secretKey":"k"})");
  // The key `k` and password `p` are not usable either, yet the answer names the file: a missing
  // file is reported ahead of bad credentials.
  EXPECT_FALSE(missing.resolved);
  EXPECT_EQ(missing.json.rfind("\"Vault file not found at ", 0), 0u) << missing.json;
  // A missing file and a missing Secret Key reach the page with kinds of their own.
  EXPECT_EQ(missing.kind, pemberdax::ErrorKind::not_found);
  std::string envelope;
  // Checks the outer reply as the page gets it, where the kind travels as text beside the error.
  // The password `p` is wrong too, but the missing Secret Key is what gets reported.
  pemberdax::app::append_reply_envelope(
      envelope, call("unlock_vault_cmd", R"({"path":)" + json_text(vault_path.string()) +
                                             R"(,"email":"alice@example.com","password":"p"})"));
  EXPECT_EQ(envelope, R"({"ok":false,"error":"Secret Key required to unlock","kind":"secret_key_missing"})");
}

TEST_F(SessionCommands, StoredSecretKeyIsOnlyReportedNeverReturned) {
  expect_resolves("has_stored_secret_key_cmd", R"({"email":"alice@example.com"})", "false");
  secrets.secret_keys["alice@example.com"] = std::string(st::kSecretKey);
  expect_resolves("has_stored_secret_key_cmd", R"({"email":"alice@example.com"})", "true");
  // A store that cannot be read must be an error and not `false`, which the page would take to
  // mean that no key is stored.
  secrets.fail_reads = true;
  expect_rejects("has_stored_secret_key_cmd", R"({"email":"alice@example.com"})",
                 "Couldn't access platform secure storage: no bus");
}

TEST_F(SessionCommands, InitializeWritesOnlyANewFile) {
  const std::string args = R"({"path":)" + json_text(vault_path.string()) +
                           R"(,"password":"Correct-Horse-42!","secretKey":)" + json_text(st::kSecretKey) + "}";
  // Each of the two bad calls has one faulty argument, so the message shows which check refused
  // it: here the password has 5 characters against a minimum of 12 and the key is good.
  expect_rejects("initialize_vault_cmd",
                 R"({"path":"x","password":"short","secretKey":)" + json_text(st::kSecretKey) + "}",
                 "Master password must be at least 12 characters.", pemberdax::ErrorKind::password_too_weak);
  // The reverse case: a good password with a key of 5 characters where 40 are needed.
  expect_rejects("initialize_vault_cmd", R"({"path":"x","password":"Correct-Horse-42!","secretKey":"ABCDE"})",
                 "Secret Key deve ter 40 caracteres (8 grupos de 5)", pemberdax::ErrorKind::secret_key_invalid);
  // Initializing also opens the new vault, as the next check shows. Repeating the same arguments
  // is then refused because the file exists, so an existing vault is not overwritten.
  expect_resolves("initialize_vault_cmd", args, "null");
  expect_resolves("is_unlocked_cmd", "{}", "true");
  expect_rejects("initialize_vault_cmd", args, "Local vault already exists. Unlock and sync it before replacing it.",
                 pemberdax::ErrorKind::vault_exists);
}

// The page decides on the kind beside the text, and the set-aside reply is
// the new path as text.
TEST_F(SessionCommands, AFileThatIsNoVaultIsNamedByKindAndSetAside) {
  // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
  // the file before the command reads it.
  std::ofstream(vault_path, std::ios::binary) << "{not a vault}";
  const std::string path = R"({"path":)" + json_text(vault_path.string());
  CommandAnswer opened =
      call("unlock_vault_cmd", path + R"(,"email":"local@pemberdax","password":"Correct-Horse-42!","secretKey":)" +
                                   json_text(st::kSecretKey) + "}");
  EXPECT_FALSE(opened.resolved);
  EXPECT_EQ(opened.kind, pemberdax::ErrorKind::not_a_vault) << opened.json;
  CommandAnswer aside = call("set_aside_vault_file_cmd", path + "}");
  ASSERT_TRUE(aside.resolved) << aside.json;
  // Only the start of the new name is fixed; what follows `.not-a-vault-` is left open. The path
  // is compared without escaping, which holds as long as it has no character that JSON must
  // escape.
  EXPECT_TRUE(aside.json.starts_with("\"" + vault_path.string() + ".not-a-vault-")) << aside.json;
  // The file was moved and not copied, so the original path is free again.
  EXPECT_FALSE(std::filesystem::exists(vault_path));
}

TEST_F(SessionCommands, SaveTakesThePageEditsAndKeepsWhatThePageNeverSaw) {
  // The locked state is reported before the save does anything with the vault it was given.
  expect_rejects("save_vault_cmd", R"({"vault":{"entries":[]}})", "Vault is locked", pemberdax::ErrorKind::locked);
  unlock_with(vault_with_environment());
  // Kept to show below that the save reached the file and not only the session's memory.
  const std::string before_file = pemberdax::testing::read_file(vault_path);
  CommandAnswer view = call("get_unlocked_vault_cmd");
  ASSERT_TRUE(view.resolved);

  // The page renames the entry and sends an empty environment list back.
  auto parsed = pemberdax::json::json_value_from_slice(view.json);
  ASSERT_TRUE(parsed);
  // A reference into `parsed`, so the edits through `page` are what gets serialized into the save.
  // `parsed` has to stay alive and in place until then.
  pemberdax::json::Object& page = parsed->as_object();
  page.find("entries")->as_array()[0].as_object().find("name")->as_string() = "Renamed";
  page.insert_or_assign("environments", pemberdax::json::Array{});
  // The page names the copy its change was made from; the answer names the
  // copy the page holds now: a mark of its own.
  const std::string shown_mark = parsed->as_object().find("view_mark")->as_string();
  EXPECT_FALSE(shown_mark.empty());
  CommandAnswer saved = call("save_vault_cmd", R"({"vault":)" + pemberdax::json::to_json_string(*parsed) +
                                                   R"(,"base":")" + shown_mark + R"("})");
  EXPECT_TRUE(saved.resolved) << saved.json;
  // With an empty mark the reply would be 16 characters: 14 for `{"view_mark":"` and 2 for the
  // closing quote and brace. More than 17 therefore means a mark of at least two characters.
  EXPECT_TRUE(saved.json.starts_with(R"({"view_mark":")") && saved.json.size() > 17) << saved.json;
  // The old mark must not come back, since the copy the page holds has changed with this save.
  EXPECT_EQ(saved.json.find(shown_mark), std::string::npos);
  EXPECT_EQ(scheduler.scheduled, 1);

  EXPECT_NE(pemberdax::testing::read_file(vault_path), before_file);
  const std::string after = call("get_unlocked_vault_cmd").json;
  EXPECT_NE(after.find("\"name\":\"Renamed\""), std::string::npos);
  // Looks behind the page's view, which never shows environments. The page sent an empty list, yet
  // the environment and its value must still be there: that list is not taken as a deletion.
  with_state([](pemberdax::session::SessionState& s) {
    // The fatal form leaves the lambda when the size is wrong, so the next line does not index an
    // empty list.
    ASSERT_EQ(s.vault->environments.size(), 1u);
    EXPECT_EQ(s.vault->environments[0].variables[0].value.literal.view(), "tok-value");
  });
}

// The context a page got with its listing, as the JSON it sends back.
std::string context_of(const std::string& listing) {
  // Takes the text from the first `{` after the key to the first `}` after that, both included.
  // This works because the context is a flat object; a nested object or a `}` inside a value would
  // cut it short. If there is no `session_context`, `substr` throws.
  const auto start = listing.find("{", listing.find("\"session_context\""));
  return listing.substr(start, listing.find('}', start) - start + 1);
}

TEST_F(SessionCommands, EnvironmentsNeedAnUnlockedVaultAndASignIn) {
  // The two conditions are checked in order: a locked vault is reported first, and the missing
  // sign-in only once the vault is open.
  expect_rejects("list_project_environments_cmd", "{}", "Vault is locked", pemberdax::ErrorKind::locked);
  unlock_with(vault_with_environment());
  expect_rejects("list_project_environments_cmd", "{}", "Sign in before using environments");
  sign_in();
  CommandAnswer a = call("list_project_environments_cmd");
  ASSERT_TRUE(a.resolved) << a.json;
  EXPECT_EQ(python_roundtrip(a.json), a.json);
  EXPECT_EQ(node_roundtrip(a.json), a.json);
  EXPECT_EQ(python_keys(a.json), (std::vector<std::string>{"session_context", "environments"}));
  EXPECT_EQ(a.json.find("tok-value"), std::string::npos);
  // The generations are sent as strings, and both are still 0 after one unlock and one sign-in.
  // The page has to send this object back with its environment calls.
  EXPECT_EQ(
      context_of(a.json),
      R"({"auth_generation":"0","plaintext_generation":"0","email":"alice@example.com","server_url":"https://127.0.0.1:1"})");
}

TEST_F(SessionCommands, EnvironmentChangesRevealsAndStaleContexts) {
  unlock_with(pemberdax::storage::new_empty_vault(utc));
  sign_in();
  std::string ctx = context_of(call("list_project_environments_cmd").json);
  // `ctx` is captured by reference, so when the test assigns a fresh context later, this lambda
  // and `reveal` use it without being rebuilt.
  auto mutate = [&](const std::string& input) {
    return call("mutate_project_environment_cmd", R"({"input":)" + input + R"(,"expectedSession":)" + ctx + "}");
  };
  auto created = [&](const char* name) {
    CommandAnswer a = mutate(std::string(R"({"operation":"create","name":")") + name + "\"}");
    EXPECT_TRUE(a.resolved) << a.json;
    EXPECT_EQ(a.json.rfind("{\"environment_id\":\"", 0), 0u) << a.json;
    // Cuts the id out of `{"environment_id":"ID"}`: 19 characters stand before it and 2 after,
    // hence the size less 21.
    return a.json.substr(19, a.json.size() - 21);
  };
  // Created out of alphabetical order, with one name used twice, so the listing's order cannot be
  // mistaken for creation order. Two environments may share a name, so only the id tells them
  // apart.
  const std::string beta = created("beta"), alpha = created("Alpha"), gone = created("Gone");
  const std::string same1 = created("Same"), same2 = created("Same");
  EXPECT_EQ(mutate(R"({"operation":"delete","id":")" + gone + "\"}").json, R"({"environment_id":null})");
  EXPECT_EQ(
      mutate(R"({"operation":"set","id":")" + alpha + R"(","name":"TOKEN","value":"s3cr\u00e9t","masked":true})").json,
      R"({"environment_id":null})");
  // Five creates, one delete and one set: each successful change schedules once.
  EXPECT_EQ(scheduler.scheduled, 7);

  const std::string listing = call("list_project_environments_cmd").json;
  // Only the number of ids found is used, to show that four are listed and the deleted one is not.
  // The positions themselves are compared by the checks that follow.
  std::vector<std::string> order;
  for (const std::string& id : {alpha, beta, same1, same2, gone}) {
    auto at = listing.find("\"id\":\"" + id + "\"");
    if (at != std::string::npos) order.push_back(std::to_string(at));
  }
  ASSERT_EQ(order.size(), 4u) << listing;  // the deleted one is not listed
  // Names are compared by byte, giving Alpha, Same, Same, beta. The two environments called Same
  // are ordered by id, so `min` and `max` of their ids tell which must come first whatever ids
  // were generated.
  EXPECT_LT(listing.find(alpha), listing.find(std::min(same1, same2)));
  EXPECT_LT(listing.find(std::max(same1, same2)), listing.find(beta));  // "Same" < "beta": upper case first
  EXPECT_LT(listing.find(std::min(same1, same2)), listing.find(std::max(same1, same2)));
  // The listing must not carry the value; it searches for the part before the accented letter,
  // which is the same whether or not that letter is escaped.
  EXPECT_EQ(listing.find("s3cr"), std::string::npos);

  auto reveal = [&](const std::string& id, const char* name) {
    return call("reveal_environment_variable_cmd",
                R"({"id":")" + id + R"(","name":")" + name + R"(","expectedSession":)" + ctx + "}");
  };
  EXPECT_EQ(reveal(alpha, "TOKEN").json, "\"s3cr\xc3\xa9t\"");
  // Variable names are case-sensitive: `token` does not find `TOKEN`.
  EXPECT_EQ(reveal(alpha, "token").json, json_text("Variable not found"));
  EXPECT_EQ(reveal(gone, "TOKEN").json, json_text("Environment not found"));

  // A lock and an unlock make the old context stale; a fresh listing works.
  // The page decides on the kind: read the listing again.
  auto expect_stale = [](const CommandAnswer& a) {
    EXPECT_FALSE(a.resolved);
    EXPECT_EQ(a.json, json_text("Session changed; reload before continuing"));
    EXPECT_EQ(a.kind, pemberdax::ErrorKind::stale_context) << a.json;
  };
  expect_resolves("lock_vault_cmd", "{}", "null");
  unlock_with(pemberdax::storage::new_empty_vault(utc));
  // The new vault has no such environment, so `Environment not found` would also be a plausible
  // answer. Expecting the stale context shows that the context is checked before the id is looked
  // up.
  expect_stale(reveal(alpha, "TOKEN"));
  expect_stale(mutate(R"({"operation":"create","name":"x"})"));
  ctx = context_of(call("list_project_environments_cmd").json);
  // One lock and unlock moved this from 0 to 1, which is what made the earlier context stale.
  EXPECT_NE(ctx.find("\"plaintext_generation\":\"1\""), std::string::npos) << ctx;
  EXPECT_TRUE(mutate(R"({"operation":"create","name":"x"})").resolved);
  // Signed out since the listing: a changed session too, for both.
  with_state([](auto& s) { s.access_token.reset(); });
  // The vault is still open and the generation unchanged, so this shows that losing the sign-in
  // alone is enough to refuse a context.
  expect_stale(reveal(alpha, "TOKEN"));
  expect_stale(mutate(R"({"operation":"create","name":"y"})"));
  sign_in();
  ctx = context_of(call("list_project_environments_cmd").json);
  // The model's rules pass through.
  EXPECT_EQ(mutate(R"({"operation":"create","name":""})").json, json_text("Invalid environment name"));
}

// Uses a plain `TEST` because the fixture would supply a session. The command is known and does
// answer, but with a rejection instead of using the null pointer.
TEST(SharedObjects, ACommandWithoutItsSessionIsRejected) {
  pemberdax::app::NullEventSink events;
  pemberdax::app::NullWindowControl windows;
  Services services{{events, windows}, nullptr};
  Dispatcher dispatcher{services};
  auto a = dispatcher.invoke("is_unlocked_cmd", "{}");
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->resolved);
  EXPECT_EQ(a->json.rfind("\"state not managed for field `state` on command `is_unlocked_cmd`", 0), 0u) << a->json;
}

// Every argument kind has a bound, checked before anything copies the text:
// a call past it is refused with a text naming the kind, and a refused
// unlock leaves the open vault open.
TEST_F(SessionCommands, OverlongArgumentsAreRefusedBeforeTheyAreCopied) {
  // Opens a vault first, so that the check after each case can show the refused call did not close
  // it.
  unlock_empty();
  std::string path;
  pemberdax::json::write_json_string(path, vault_path.string());
  const auto text = [](std::size_t n) { return std::string(n, 'x'); };
  // `at` is inserted as it stands, so it must already be a quoted JSON string, as `path` is;
  // `password` gets its quotes here and must need no escaping.
  const auto unlock = [&](std::string_view password, std::string_view at) {
    return R"({"path":)" + std::string(at) + R"(,"email":"alice@example.com","secretKey":")" +
           std::string(st::kSecretKey) + R"(","password":")" + std::string(password) + "\"}";
  };
  struct Case {
    std::string what;
    std::string_view command;
    std::string args;
    // Compared as a prefix without the opening quote, which the loop adds, so a text can stop
    // before a limit that is not spelled out here.
    std::string expected_start;  // empty: the arguments were taken
  };
  // The cases sit on both sides of the bounds: 4096 bytes of password are taken and 4097 refused.
  // The size of all the arguments is checked before any single one, so the megabyte password gets
  // the message about the total. That total depends on the command: `write_clipboard_cmd` takes a
  // megabyte that `lock_vault_cmd` refuses, and a vault of 16 MiB gets as far as the missing
  // `entries` while 19 MiB does not.
  const Case cases[] = {
      {"password past its bound", "unlock_vault_cmd", unlock(text(4097), path),
       "invalid args `password` for command `unlock_vault_cmd`: a password or key of 4097 bytes is longer than the "
       "4096 bytes it may have"},
      {"password at its bound", "unlock_vault_cmd", unlock(text(4096), path), ""},
      {"a megabyte password", "unlock_vault_cmd", unlock(text(1 << 20), path),
       "arguments of command `unlock_vault_cmd` are " + std::to_string(unlock(text(1 << 20), path).size()) +
           " bytes, more than the "},
      {"path past its bound", "unlock_vault_cmd", unlock("pw", "\"" + text(4097) + "\""),
       "invalid args `path` for command `unlock_vault_cmd`: a path of 4097 bytes is longer than the 4096 bytes it "
       "may have"},
      {"recovery kit path", "export_recovery_kit_cmd", R"({"path":")" + text(5000) + "\"}",
       "invalid args `path` for command `export_recovery_kit_cmd`: a path of 5000 bytes"},
      {"e-mail address", "has_stored_secret_key_cmd", R"({"email":")" + text(64 * 1024 + 1) + "\"}",
       "invalid args `email` for command `has_stored_secret_key_cmd`: a text of 65537 bytes is longer than the "
       "65536 bytes it may have"},
      {"clipboard text takes a vault's worth", "write_clipboard_cmd", R"({"text":")" + text(1 << 20) + "\"}",
       "state not managed for field `clipboard`"},
      {"vault within the format limit", "save_vault_cmd", R"({"vault":{"x":")" + text(16 << 20) + "\"}}",
       "invalid args `vault` for command `save_vault_cmd`: missing field `entries`"},
      {"vault past it", "save_vault_cmd", R"({"vault":{"x":")" + text(19 << 20) + "\"}}",
       "arguments of command `save_vault_cmd` are "},
      {"no parameters, a long text", "lock_vault_cmd", R"({"junk":")" + text(1 << 20) + "\"}",
       "arguments of command `lock_vault_cmd` are "},
  };
  for (const Case& c : cases) {
    CommandAnswer a = call(c.command, c.args);
    // Arguments that pass the bounds are rejected as well, for other reasons, so this holds for
    // every case; the message below tells the two apart.
    EXPECT_FALSE(a.resolved) << c.what;
    if (c.expected_start.empty()) {
      EXPECT_EQ(a.json.find("invalid args"), std::string::npos) << c.what << ": " << a.json.substr(0, 200);
    } else {
      EXPECT_EQ(a.json.rfind("\"" + c.expected_start, 0), 0u) << c.what << ": " << a.json.substr(0, 200);
    }
    // For the oversized `lock_vault_cmd` this also shows that the refusal came before the command
    // ran, since the vault would otherwise be locked.
    expect_resolves("is_unlocked_cmd", "{}", "true");
  }
}

}  // namespace
