/*
 * Sends commands by name and argument text through Dispatcher::invoke and checks the JSON text
 * that comes back, so the wording of a rejection is pinned along with the outcome. A call passes
 * three stages: the name is looked up, the parameters are read in order, and the operation runs.
 * An empty optional means the first stage failed, an "invalid args" text the second, and other
 * answers come from the operation. Fakes for the platform sit behind one Services object shared by
 * the fixture and its dispatcher. No test unlocks a vault, so an operation that needs one is
 * expected to be rejected.
 */
#include "pemberdax/commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fixture.hpp"
#include "pemberdax/app/events.hpp"
#include "pemberdax/app/windows.hpp"

namespace {

using pemberdax::app::CommandAnswer;
using pemberdax::commands::Dispatcher;
using pemberdax::commands::Services;

// A session over fakes that nothing unlocks: commands that get through
// their parameters find it locked.
struct Fixture {
  // Declaration order matters from here down: the session is built from references to events and
  // secrets, services takes the session's address, and the dispatcher is built from services.
  // Members are constructed top to bottom and destroyed in reverse, so each one outlives what was
  // built on it.
  pemberdax::app::RecordingEventSink events;
  pemberdax::app::NullWindowControl windows;
  pemberdax::session::testing::MemorySecrets secrets;
  pemberdax::session::Session session{pemberdax::session::SessionServices{.events = events, .secrets = secrets}};
  Services services{{events, windows}, &session};
  Dispatcher dispatcher{services};

  // An empty result means that no command has this name. A command that ran or was rejected gives
  // an answer, with resolved telling the two apart and json holding the value or the error text.
  // With bytes set, the payload counts as raw bytes instead of JSON arguments, and then args plays
  // no part in the tests.
  std::optional<CommandAnswer> call(std::string_view name, std::string_view args, bool bytes = false) {
    return dispatcher.invoke(name, args, bytes);
  }
};

// Writes the text as a JSON string by escaping only quotes and backslashes, so say "x" becomes
// "say \"x\"". Control characters would pass through unescaped, so use it only for expected texts
// that have none.
std::string json_str(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The error is joined in before json_str runs, so quotes inside it get escaped with the rest:
// string "true" in a case below appears as string \"true\" in the expected answer. Pass the error
// text unescaped.
std::string invalid(std::string_view key, std::string_view command, std::string_view error) {
  return json_str("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                  "`: " + std::string(error));
}

// The rejected names differ from a real one by case, by a space at either end or by a missing
// suffix, so a look-up that trimmed or folded case would fail here. The same real name then runs,
// which shows that the spelling was the reason.
TEST(CommandNames, OnlyTheExactNameRuns) {
  Fixture f;
  for (std::string_view name : {"Generate_secret_key_cmd", "generate_secret_key_cmd ", " generate_secret_key_cmd",
                                "GENERATE_SECRET_KEY_CMD", "generate_secret_key", "", "plugin:dialog|open"}) {
    EXPECT_FALSE(f.call(name, "{}").has_value()) << "'" << name << "'";
  }
  auto a = f.call("generate_secret_key_cmd", "{}");
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->resolved);
  EXPECT_EQ(a->json.size(), 49u) << a->json;  // 47 symbols and the quotes
  // The name is shown as it came, with its trailing space, which is why the expected text has two
  // spaces before "not found".
  EXPECT_EQ(pemberdax::commands::command_not_found_text("Is_unlocked_cmd "), "Command Is_unlocked_cmd  not found");
}

// A name from the page reaches an error text at most 64 bytes long, cut
// between characters: a 100 MB name costs what a short one does.
TEST(CommandNames, UnknownNamesAreShownCut) {
  using pemberdax::commands::command_not_found_text;
  // One character that takes two bytes in UTF-8. It makes the byte limit fall either between
  // characters or inside one, depending on what stands before it.
  const std::string e_acute = "\xc3\xa9";
  // 40 characters, so 80 bytes: over the limit of 64.
  std::string accents;
  for (int i = 0; i < 40; ++i) accents += e_acute;
  // 32 characters, so exactly 64 bytes: the longest run of this character that fits the limit.
  std::string thirty_two;
  for (int i = 0; i < 32; ++i) thirty_two += e_acute;
  // The shift gives 104,857,600 bytes. The cut keeps 64 of them, so the expected text is as short
  // as for the 65-byte name.
  const std::string huge(100u << 20, 'n');
  // shown is only the part of the text that stands for the name. The three bytes e2 80 a6 are an
  // ellipsis, added after the cut and not counted in the 64. A name of exactly 64 bytes gets none.
  // With "x" in front, 1 + 31 * 2 = 63 bytes are kept, because the next character would end at
  // byte 65.
  struct Case {
    std::string name, shown;
  } cases[] = {
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), std::string(64, 'a') + "\xe2\x80\xa6"},
      {"x" + accents, "x" + thirty_two.substr(0, 62) + "\xe2\x80\xa6"},  // 1 + 31 characters of two bytes
      {accents, thirty_two + "\xe2\x80\xa6"},
      {huge, std::string(64, 'n') + "\xe2\x80\xa6"},
  };
  // A failure prints the size of the name and not the name itself, which could be 100 MB long.
  for (const Case& c : cases)
    EXPECT_EQ(command_not_found_text(c.name), "Command " + c.shown + " not found") << c.name.size();
}

// Holds the dispatcher's table to a list written out by hand, then calls each name in it. Adding,
// renaming or removing a command means changing both places, or the comparison fails.
TEST(CommandNames, EveryCatalogueNameDispatches) {
  // The whole catalogue the page may call, as the front end names it.
  constexpr std::string_view kCatalogue[] = {"upload_entry_attachment_cmd",
                                             "download_entry_attachment_cmd",
                                             "delete_entry_attachment_cmd",
                                             "get_attachment_quota_cmd",
                                             "list_entry_attachments_cmd",
                                             "get_default_vault_path_cmd",
                                             "initialize_vault_cmd",
                                             "set_aside_vault_file_cmd",
                                             "vault_file_kind_cmd",
                                             "unlock_vault_cmd",
                                             "save_vault_cmd",
                                             "lock_vault_cmd",
                                             "is_unlocked_cmd",
                                             "get_unlocked_vault_cmd",
                                             "get_session_account_cmd",
                                             "record_user_activity_cmd",
                                             "list_project_environments_cmd",
                                             "mutate_project_environment_cmd",
                                             "reveal_environment_variable_cmd",
                                             "export_backup_cmd",
                                             "import_backup_cmd",
                                             "export_recovery_kit_cmd",
                                             "export_local_encrypted_vault_cmd",
                                             "has_stored_secret_key_cmd",
                                             "generate_secret_key_cmd",
                                             "register_user_cmd",
                                             "login_user_cmd",
                                             "logout_cmd",
                                             "has_cloud_session_cmd",
                                             "restore_cloud_session_cmd",
                                             "login_and_sync_vault_cmd",
                                             "sync_vault_cmd",
                                             "unlock_cloud_vault_cmd",
                                             "replace_local_vault_from_remote_cmd",
                                             "change_master_password_cmd",
                                             "remove_account_from_device_cmd",
                                             "is_device_ready_cmd",
                                             "list_devices_cmd",
                                             "revoke_device_cmd",
                                             "create_pairing_cmd",
                                             "pairing_status_cmd",
                                             "accept_pairing_cmd",
                                             "approve_pairing_cmd",
                                             "register_share_key_cmd",
                                             "ensure_share_keypair_cmd",
                                             "get_user_share_key_cmd",
                                             "confirm_recipient_share_key_cmd",
                                             "prepare_shared_entry_cmd",
                                             "share_with_user_cmd",
                                             "get_share_inbox_cmd",
                                             "claim_share_item_cmd",
                                             "accept_shared_entry_cmd",
                                             "prepare_share_link_cmd",
                                             "create_share_link_cmd",
                                             "list_share_links_cmd",
                                             "revoke_share_link_cmd",
                                             "run_security_scan_cmd",
                                             "run_advanced_security_audit_cmd",
                                             "get_active_security_findings_cmd",
                                             "dismiss_security_finding_cmd",
                                             "check_breached_passwords_cmd",
                                             "generate_password_cmd",
                                             "generate_totp_code_cmd",
                                             "start_agent_register_cmd",
                                             "approve_agent_register_cmd",
                                             "deny_agent_register_cmd",
                                             "list_agents_cmd",
                                             "list_trusted_agents_cmd",
                                             "set_agent_trusted_cmd",
                                             "revoke_agent_cmd",
                                             "approve_agent_request_cmd",
                                             "approve_agent_request_after_unlock_cmd",
                                             "present_agent_request_after_unlock_cmd",
                                             "execute_approved_agent_request_cmd",
                                             "deny_agent_request_cmd",
                                             "read_agent_audit_log_cmd",
                                             "generate_mcp_config_cmd",
                                             "read_local_agent_id_cmd",
                                             "approve_bridge_pairing_cmd",
                                             "get_bridge_token_cmd",
                                             "open_main_window_cmd",
                                             "hide_unlock_window_cmd",
                                             "page_ready_cmd",
                                             "set_shell_preferences_cmd",
                                             "toggle_autostart_cmd",
                                             "is_autostart_enabled_cmd",
                                             "open_external_url_cmd",
                                             "write_clipboard_cmd",
                                             "clear_clipboard_if_matches_cmd"};
  // begin() and end() come from two separate calls, so command_names() has to refer to the same
  // storage both times. A container returned by value would give iterators into two different
  // objects.
  std::set<std::string_view> listed(Dispatcher::command_names().begin(), Dispatcher::command_names().end());
  std::set<std::string_view> expected(std::begin(kCatalogue), std::end(kCatalogue));
  // Compared as sets, so the order of the table is free, but a name present on only one side fails
  // the test, whichever side it is.
  EXPECT_EQ(listed, expected);
  Fixture f;
  // A bytes payload keeps every command from doing anything: it is rejected
  // at its first page parameter, or runs when it reads none (harmless reads
  // of a session that is not there).
  for (std::string_view name : kCatalogue) {
    auto a = f.call(name, "", true);
    ASSERT_TRUE(a.has_value()) << name;
    // The check above shows that the name was looked up successfully. This one also catches a
    // command that is in the table but answers with a "not found" text of its own.
    EXPECT_EQ(a->json.find("not found"), std::string::npos) << name << ": " << a->json;
  }
}

// One row per parameter kind and value: what the call answers.
struct ArgCase {
  // Names the row in failure messages. The label "bytes payload" also changes how the row is sent,
  // so renaming it alters the call.
  const char* what;
  std::string_view command;
  std::string args;
  std::string expected;  // the rejection; empty: the arguments were accepted
};

// Each row puts one parameter in doubt. Reading stops at the first parameter that fails, so a
// rejected row can leave out the keys that come after it, while an accepted row has to give every
// required key. The row with both entryId and showUsername wrong proves the order, since only
// entryId is reported.
TEST(ArgumentBinding, KindsAgainstAbsentNullWrongTypeAndLimits) {
  // These commands were picked for the kinds of their parameters: has_stored_secret_key_cmd takes
  // a text, create_share_link_cmd flags and u32 numbers, generate_password_cmd a u64,
  // prepare_shared_entry_cmd an i64 and run_security_scan_cmd an optional text.
  const std::string hs = "has_stored_secret_key_cmd";
  const std::string sl = "create_share_link_cmd";
  const std::string gp = "generate_password_cmd";
  const std::string ps = "prepare_shared_entry_cmd";
  const std::string scan = "run_security_scan_cmd";
  // The keys read before expiresInDays, all valid, so that reading gets as far as the number under
  // test. There are no braces here: each row adds its own around this and its last keys.
  const std::string link_flags =
      R"("entryId":"e","showUsername":true,"showPassword":false,"showUrl":true,"showNotes":false)";
  // Needed only by the row whose length is accepted. The rows with a bad length are rejected
  // before these keys are missed.
  const std::string pw_flags = R"("upper":true,"lower":true,"num":true,"sym":true,"minSym":0)";
  // The other keys of the same call, kept valid so that recipientUserId is the only one that can
  // be rejected.
  const std::string share = R"("entryId":"e","recipientEmail":"r@x","recipientPubKey":"k","showPassword":true)";
  // The limits are tried on both sides: 4294967295 is 2^32 - 1 and fits u32, one more does not,
  // and 9223372036854775808 is 2^63, one above the largest i64. A whole number out of range is an
  // "invalid value", while a wrong kind is an "invalid type". 1.0 counts as the wrong kind even
  // though it has no fraction. Null is accepted only where the parameter is optional, and there it
  // acts like an absent key.
  const ArgCase cases[] = {
      {"text absent", hs, "{}", invalid("email", hs, "command " + hs + " missing required key email")},
      {"text null", hs, R"({"email":null})", invalid("email", hs, "invalid type: null, expected a string")},
      {"text number", hs, R"({"email":5})", invalid("email", hs, "invalid type: integer `5`, expected a string")},
      {"text object", hs, R"({"email":{}})", invalid("email", hs, "invalid type: map, expected a string")},
      {"text array", hs, R"({"email":[]})", invalid("email", hs, "invalid type: sequence, expected a string")},
      {"args not an object", hs, "[1]", invalid("email", hs, "command " + hs + " missing required key email")},
      {"args a string", hs, R"("email")", invalid("email", hs, "command " + hs + " missing required key email")},
      {"text given", hs, R"({"email":"a@b"})", ""},
      {"extra keys ignored", hs, R"({"email":"a@b","state":1,"app":null,"zzz":[]})", ""},
      {"u32 largest", sl, "{" + link_flags + R"(,"expiresInDays":4294967295,"maxClaims":0,"serverUrl":"s"})", ""},
      {"u32 above", sl, "{" + link_flags + R"(,"expiresInDays":4294967296})",
       invalid("expiresInDays", sl, "invalid value: integer `4294967296`, expected u32")},
      {"u32 negative", sl, "{" + link_flags + R"(,"expiresInDays":-1})",
       invalid("expiresInDays", sl, "invalid value: integer `-1`, expected u32")},
      {"u32 fraction", sl, "{" + link_flags + R"(,"expiresInDays":1.0})",
       invalid("expiresInDays", sl, "invalid type: floating point `1.0`, expected u32")},
      {"u32 null", sl, "{" + link_flags + R"(,"expiresInDays":null})",
       invalid("expiresInDays", sl, "invalid type: null, expected u32")},
      {"flag as text", sl, R"({"entryId":"e","showUsername":"true"})",
       invalid("showUsername", sl, "invalid type: string \"true\", expected a boolean")},
      {"flag null", sl, R"({"entryId":"e","showUsername":null})",
       invalid("showUsername", sl, "invalid type: null, expected a boolean")},
      {"u64 largest", gp, R"({"length":18446744073709551615,)" + pw_flags + "}", ""},
      {"u64 negative", gp, R"({"length":-1})", invalid("length", gp, "invalid value: integer `-1`, expected u64")},
      {"u64 fraction", gp, R"({"length":1.0})",
       invalid("length", gp, "invalid type: floating point `1.0`, expected u64")},
      {"i64 smallest", ps, "{" + share + R"(,"recipientUserId":-9223372036854775808})", ""},
      {"i64 above", ps, "{" + share + R"(,"recipientUserId":9223372036854775808})",
       invalid("recipientUserId", ps, "invalid value: integer `9223372036854775808`, expected i64")},
      {"i64 fraction", ps, "{" + share + R"(,"recipientUserId":1.0})",
       invalid("recipientUserId", ps, "invalid type: floating point `1.0`, expected i64")},
      {"optional absent", scan, "{}", ""},
      {"optional null", scan, R"({"vaultId":null})", ""},
      {"optional wrong type", scan, R"({"vaultId":7})",
       invalid("vaultId", scan, "invalid type: integer `7`, expected a string")},
      {"first failure in order", sl, R"({"entryId":1,"showUsername":"x"})",
       invalid("entryId", sl, "invalid type: integer `1`, expected a string")},
      {"later failure after good ones", sl, R"({"entryId":"e","showUsername":true,"showPassword":3})",
       invalid("showPassword", sl, "invalid type: integer `3`, expected a boolean")},
      {"bytes payload", hs, "",
       invalid("email", hs, "command " + hs + " expected a value for key email but the IPC call used a bytes payload")},
  };
  for (const ArgCase& c : cases) {
    // A new fixture for each row, since an accepted call goes on to run its operation and could
    // leave something behind for the next.
    Fixture f;
    // Compared as string_view because == on two const char* would compare addresses and not text.
    const bool bytes = std::string_view(c.what) == "bytes payload";
    auto a = f.call(c.command, c.args, bytes);
    ASSERT_TRUE(a.has_value()) << c.what;
    if (c.expected.empty()) {
      // An accepted row may still end in an error, as the session is locked, so only the argument
      // rejection is ruled out. rfind with position 0 looks at the start alone, which makes it a
      // prefix test. The leading quote is there because an error is itself a JSON string.
      EXPECT_EQ(a->json.rfind("\"invalid args", 0), std::string::npos) << c.what << ": " << a->json;
    } else {
      EXPECT_FALSE(a->resolved) << c.what;
      EXPECT_EQ(a->json, c.expected) << c.what;
    }
  }
}

// Parameters that hold whole records have readers with their own error texts, and these must
// arrive inside the same "invalid args" frame with the right key and command. The vault rows go
// one step deeper each time: no key, a value that is no object, then an object without its first
// required field.
TEST(ArgumentBinding, RecordsAreReadByTheirOwnReaders) {
  Fixture f;
  struct Case {
    // Only the beginning of the answer, including the opening quote of the JSON string. What the
    // reader adds after it is left open, except in the first row, which gives the whole text.
    std::string_view command, args, expected_start;
  };
  const Case cases[] = {
      {"save_vault_cmd", "{}",
       "\"invalid args `vault` for command `save_vault_cmd`: command save_vault_cmd missing required key vault\""},
      {"save_vault_cmd", R"({"vault":5})",
       "\"invalid args `vault` for command `save_vault_cmd`: invalid type: integer `5`"},
      {"save_vault_cmd", R"({"vault":{}})",
       "\"invalid args `vault` for command `save_vault_cmd`: missing field `entries`"},
      {"mutate_project_environment_cmd", R"({"input":{"operation":"explode"}})",
       "\"invalid args `input` for command `mutate_project_environment_cmd`: unknown variant `explode`"},
      // The change reads before the context: a bad context with a good change
      // is reported for "expectedSession".
      {"mutate_project_environment_cmd", R"({"input":{"operation":"create","name":"x"},"expectedSession":{}})",
       "\"invalid args `expectedSession` for command `mutate_project_environment_cmd`: missing field "
       "`auth_generation`"},
  };
  for (const Case& c : cases) {
    auto a = f.call(c.command, c.args);
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(a->resolved);
    EXPECT_EQ(a->json.rfind(c.expected_start, 0), 0u) << c.args << " -> " << a->json;
  }
}

// The text breaks off after the colon, so it is not valid JSON. The failure is reported when a
// parameter is first read and not before the command starts, so it carries the name of that
// parameter.
TEST(ArgumentBinding, UnreadableArgumentTextFailsTheFirstPageParameterOnly) {
  Fixture f;
  auto a = f.call("has_stored_secret_key_cmd", "{\"email\":");
  ASSERT_TRUE(a.has_value());
  // The parser's own explanation follows this prefix and is deliberately not pinned down.
  EXPECT_EQ(a->json.rfind("\"invalid args `email` for command `has_stored_secret_key_cmd`: ", 0), 0u) << a->json;
  // A command without page parameters does not care.
  auto b = f.call("generate_secret_key_cmd", "{\"email\":");
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b->resolved);
}

}  // namespace

namespace {

// These commands have to give real results through the dispatcher, not just get past their
// arguments. The assertions test the optional before reading it, and their messages do the same,
// so an unknown name fails with a text instead of an invalid access.
TEST(GeneratorAndSecurityRows, AnswerThroughTheirOperations) {
  Fixture f;
  const auto password =
      f.call("generate_password_cmd", R"({"length":24,"upper":true,"lower":true,"num":true,"sym":true,"minSym":3})");
  ASSERT_TRUE(password && password->resolved) << (password ? password->json : "not found");
  // The count holds only if no character needs escaping: a quote or backslash in the password
  // would take two bytes in the JSON and make it 27 or more.
  EXPECT_EQ(password->json.size(), 24u + 2) << password->json;  // a JSON text of 24 printable ASCII bytes

  // The code itself changes with the clock, so the test looks only at the period in the answer,
  // which does not.
  const auto code = f.call("generate_totp_code_cmd", R"({"secret":"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"})");
  ASSERT_TRUE(code && code->resolved) << (code ? code->json : "not found");
  EXPECT_NE(code->json.find("\"period\":30"), std::string::npos) << code->json;

  // The security rows read the vault, which this session never unlocked.
  for (std::string_view name :
       {"run_security_scan_cmd", "run_advanced_security_audit_cmd", "get_active_security_findings_cmd"}) {
    // Being unresolved is not enough, because a row that answered "not available" would be
    // unresolved too. Ruling that text out leaves a rejection from the operation itself.
    const auto r = f.call(name, "{}");
    ASSERT_TRUE(r) << name;
    EXPECT_FALSE(r->resolved) << name << ": " << r->json;
    EXPECT_EQ(r->json.find("not available"), std::string::npos) << name << ": " << r->json;
  }
}

}  // namespace

namespace {

// Runs one command before the platform objects are set and the rest after, on the same fixture.
// The first rejection must name the missing field and the command, so a forgotten registration can
// be told from a failing operation.
TEST(DesktopRows, ReachThePlatformUtilitiesAndSayWhatIsNotManaged) {
  Fixture f;
  // Without the objects the program registers, each row names what it misses.
  const auto unmanaged = f.call("toggle_autostart_cmd", "{}");
  ASSERT_TRUE(unmanaged);
  EXPECT_FALSE(unmanaged->resolved);
  EXPECT_NE(unmanaged->json.find("state not managed for field `autostart` on command `toggle_autostart_cmd`"),
            std::string::npos)
      << unmanaged->json;

  // services keeps only the addresses of these objects, so they have to stay alive for every call
  // made below.
  pemberdax::platform::MemoryClipboard clipboard;
  pemberdax::platform::MemoryAutostart autostart;
  pemberdax::platform::RecordingUrlOpener opener;
  // Set after the dispatcher was built, and the calls below still have to find them. This works
  // only while the dispatcher refers to the fixture's services and does not keep a copy.
  f.services.clipboard = &clipboard;
  f.services.autostart = &autostart;
  f.services.opener = &opener;

  // The order of these calls matters: the fake starts disabled, the first toggle answers true and
  // the second false. The answer is the state after the change, not the one before it.
  EXPECT_EQ(f.call("is_autostart_enabled_cmd", "{}")->json, "false");
  EXPECT_EQ(f.call("toggle_autostart_cmd", "{}")->json, "true");
  EXPECT_TRUE(autostart.enabled);
  EXPECT_EQ(f.call("toggle_autostart_cmd", "{}")->json, "false");

  ASSERT_TRUE(f.call("write_clipboard_cmd", R"({"text":"s3cret"})")->resolved);
  EXPECT_EQ(clipboard.text(), "s3cret");
  // A text that does not match must leave the clipboard alone, yet the call still resolves:
  // finding something else there is not an error.
  ASSERT_TRUE(f.call("clear_clipboard_if_matches_cmd", R"({"expected":"other"})")->resolved);
  EXPECT_EQ(clipboard.text(), "s3cret");
  ASSERT_TRUE(f.call("clear_clipboard_if_matches_cmd", R"({"expected":"s3cret"})")->resolved);
  // Accepts an empty clipboard as well as one with another text, so the test does not fix how the
  // clearing is done, only that the secret is gone.
  EXPECT_NE(clipboard.text(), std::optional<std::string>("s3cret"));

  ASSERT_TRUE(f.call("open_external_url_cmd", R"({"url":"https://example.org/a"})")->resolved);
  // The host only begins with "localhost" and is in fact a name under evil.example. A check on the
  // first characters of the host would let it pass.
  const auto refused = f.call("open_external_url_cmd", R"({"url":"http://localhost.evil.example/"})");
  EXPECT_FALSE(refused->resolved);
  // Compares the whole list, which shows that the refused address never reached the opener and
  // that the accepted one was passed on once and unchanged.
  EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://example.org/a"});
}

// The tray's texts and the toolkit's look follow the page; only the page's
// own languages and themes reach the windows.
class PreferenceWindows final : public pemberdax::app::WindowControl {
 public:
  void show_window(pemberdax::app::WindowLabel) override {}
  void hide_window(pemberdax::app::WindowLabel) override {}
  void set_preferences(const pemberdax::app::PagePreferences& p) override { told.push_back(p); }
  void page_ready(pemberdax::app::WindowLabel w, pemberdax::app::PageScreen s) override { ready.emplace_back(w, s); }
  // Calls are kept in the order they arrive. A test can then compare the full list at its end and
  // see both that accepted calls came through and that rejected ones left no trace.
  std::vector<pemberdax::app::PagePreferences> told;
  std::vector<std::pair<pemberdax::app::WindowLabel, pemberdax::app::PageScreen>> ready;
};

// The windows behind the dispatcher, and a table of calls with the
// rejection each gets (empty: accepted).
class WindowRows : public ::testing::Test {
 protected:
  struct Case {
    const char* args;
    std::string expected;
  };
  // Give expected as finished JSON text, since it is compared with the whole answer. An empty one
  // stands for success, where the answer must be resolved and exactly null. A failed ASSERT leaves
  // only this function, so the calling test goes on to its own checks. The trace adds the
  // arguments of the row to each failure.
  void expect_answers(const std::string& cmd, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args);
      const auto a = dispatcher.invoke(cmd, c.args);
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(a->resolved, c.expected.empty()) << a->json;
      EXPECT_EQ(a->json, c.expected.empty() ? "null" : c.expected);
    }
  }
  pemberdax::app::RecordingEventSink events;
  PreferenceWindows windows;
  // No session is given here: the rows tried with this fixture have to answer from the windows
  // alone.
  Services services{{events, windows}};
  Dispatcher dispatcher{services};
};

TEST_F(WindowRows, TheShellFollowsOnlyThePagesOwnLanguagesAndThemes) {
  using pemberdax::app::Language;
  using pemberdax::app::Theme;
  const std::string cmd = "set_shell_preferences_cmd";
  // Holds quotes around the allowed values, so it goes through json_str to match the escaped form
  // in the answer.
  const std::string language = json_str(R"(language must be "en" or "pt")");
  const std::string theme = json_str(R"(theme must be "light" or "dark")");
  expect_answers(cmd, {
                          {R"({"language":"pt","theme":"dark"})", ""},
                          {R"({"language":"en","theme":"light"})", ""},
                          {R"({"language":"EN","theme":"light"})", language},
                          {R"({"language":"pt-BR","theme":"light"})", language},
                          {R"({"language":"","theme":"light"})", language},
                          {R"({"language":"en\u0000","theme":"light"})", language},
                          {R"({"language":"en","theme":"Dark"})", theme},
                          {R"({"language":"en","theme":"system"})", theme},
                          {R"({"language":1,"theme":"dark"})",
                           invalid("language", cmd, "invalid type: integer `1`, expected a string")},
                          {R"({"language":"en"})",
                           invalid("theme", cmd, "command set_shell_preferences_cmd missing required key theme")},
                      });
  // Two of the ten calls were accepted, so exactly two entries may be here, in call order. A value
  // passed on before its check would show up as an extra one.
  EXPECT_EQ(windows.told,
            (std::vector<pemberdax::app::PagePreferences>{{Language::pt, Theme::dark}, {Language::en, Theme::light}}));
}

// A page's word that it takes keys reaches the windows only for the
// program's own windows and screens.
TEST_F(WindowRows, APageTellsItIsReadyOnlyForTheProgramsWindowsAndScreens) {
  using pemberdax::app::PageScreen;
  using pemberdax::app::WindowLabel;
  const std::string window = json_str(R"(window must be "main" or "unlock")");
  const std::string screen = json_str(R"(screen must be "lock" or "vault")");
  expect_answers("page_ready_cmd", {
                                       {R"({"window":"main","screen":"lock"})", ""},
                                       {R"({"window":"unlock","screen":"vault"})", ""},
                                       {R"({"window":"Main","screen":"lock"})", window},
                                       {R"({"window":"settings","screen":"lock"})", window},
                                       {R"({"window":"main","screen":"workspace"})", screen},
                                       {R"({"window":"main","screen":""})", screen},
                                   });
  // The four refused calls must leave nothing. Two of them have a good window and a bad screen, so
  // this also shows that the windows are told nothing until both values are known to be good.
  EXPECT_EQ(windows.ready, (std::vector<std::pair<WindowLabel, PageScreen>>{{WindowLabel::main, PageScreen::lock},
                                                                            {WindowLabel::unlock, PageScreen::vault}}));
}

}  // namespace
