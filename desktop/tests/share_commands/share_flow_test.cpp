// Sharing through the command table between two accounts on the fake cloud
// service: keys published and confirmed, an entry sent and imported, share
// links made, listed and revoked, with the requests as the service saw
// them, and Debian's python3-cryptography as the independent peer.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "pemberdax/account/cloud_client.hpp"
#include "pemberdax/audit/recovery_kit.hpp"
#include "pemberdax/commands/dispatcher.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/json/writer.hpp"
#include "pemberdax/testing/clock.hpp"
#include "pemberdax/testing/process.hpp"

namespace {

namespace at = pemberdax::account::testing;
using pemberdax::json::Value;
using pemberdax::testing::json_text;

constexpr std::string_view kAlice = "alice@example.com";
constexpr std::string_view kBob = "bob@example.com";

// A parse error is recorded without stopping the test, and the caller goes on with a default
// Value.
Value parse(const std::string& text) {
  auto v = pemberdax::json::json_value_from_slice(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : Value();
}

// A missing member, a member that is not a string and a value that is not an object all give "",
// so a comparison with a non-empty text fails in the test instead of following a null pointer.
std::string str(const Value& v, std::string_view key) {
  const Value* m = v.is_object() ? v.as_object().find(key) : nullptr;
  return m && m->is_string() ? m->as_string() : std::string();
}

// The members of an object (or of an array's first object) in the order
// written, as Debian's Python reads them.
std::vector<std::string> keys(const std::string& text) {
  // Python's dict keeps members in the order they were read, so comparing the result with a vector
  // checks the order as well as the names. An empty array has no v[0], so the script cannot be
  // used on one.
  return pemberdax::testing::run_filter(
      std::string(pemberdax::testing::kDebianPython) +
          " -c 'import json,sys; v=json.loads(sys.stdin.buffer.read().decode(\"utf-8\"));"
          " [print(k) for k in (v[0] if isinstance(v, list) else v)]'",
      text);
}

std::string compact(const Value& v) { return pemberdax::json::to_json_string(v); }

// One person's desktop: a device with the command table over it.
struct Desk {
  explicit Desk(std::string_view email_) : email(email_) {}
  std::string email;
  // The order of these members matters: services takes references and raw pointers into device and
  // windows, and dispatcher is built from services, so each has to be declared after what it uses.
  // The pointers come from get(), so device stays the owner.
  at::Device device;
  pemberdax::app::NullWindowControl windows;
  pemberdax::commands::Services services{{device.events, windows}, device.session.get(), nullptr, device.account.get()};
  pemberdax::commands::Dispatcher dispatcher{services};

  // For a refused command ok is false and json holds the error message as a JSON string, which is
  // why the tests compare it with json_text of the expected words.
  struct Answer {
    bool ok = false;
    std::string json;
  };
  Answer call(std::string_view name, const std::string& args = "{}") {
    // An empty result from invoke fails the test by itself. It differs from a command that ran and
    // refused, which has a value with resolved set to false.
    auto a = dispatcher.invoke(name, args);
    EXPECT_TRUE(a.has_value()) << name;
    return a ? Answer{a->resolved, a->json} : Answer{};
  }
  // The reply of a call that must succeed.
  std::string ok(std::string_view name, const std::string& args = "{}") {
    // The expectation is not fatal: after a refusal the caller still receives the error text and
    // parses that.
    Answer a = call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.json;
    return a.json;
  }
  // Returns a copy made under the session lock, so a test can keep it while later commands change
  // the live vault. It must not be called once the vault has been reset, since the dereference is
  // unchecked.
  pemberdax::model::Vault vault() {
    auto g = device.session->lock();
    return *g->state().vault;
  }
};

class ShareFlow : public at::CloudFixture {
 public:
  void SetUp() override {
    at::CloudFixture::SetUp();
    pemberdax::model::Vault v = pemberdax::storage::new_empty_vault();
    auto gh = at::login_entry("GitHub", "t7#Lq9!vRw2@pXz4");
    gh.url = "https://github.com";
    gh.notes = "recovery codes in the safe";
    gh.totp_secret = "JBFHX9CSUMMI2IFV";
    // The id is read before gh is moved into the vault; after the move the string could be empty.
    entry_id = gh.id;
    v.entries.push_back(std::move(gh));
    // This entry gives the refusal tests their "recovery-kit" id.
    v.entries.push_back(pemberdax::audit::recovery_kit_entry(kAlice, at::kSecretKey, url(), "", clock));
    // Alice starts with the login and the recovery kit, Bob with no entries of his own.
    sign_in(alice, seed_account(std::move(v), kAlice));
    sign_in(bob, seed_account(pemberdax::storage::new_empty_vault(), kBob));
    // Clears the service's request log after the set-up, so that exact counts, and the check for
    // no traffic at all, cover only what the test body causes.
    cloud().control("DELETE", "requests");
  }

  // Puts a desk straight into the signed-in, unlocked state without running a sign-in command. The
  // ASSERT macros need a void function and return only from this one, so SetUp itself carries on
  // after a failure here.
  static void sign_in(Desk& d, const pemberdax::crypto::NewVaultMaterial& m) {
    ASSERT_TRUE(pemberdax::storage::write_vault_file_atomic(d.device.vault_path, m.container));
    auto [access, refresh] = issue_tokens(d.email);
    ASSERT_TRUE(pemberdax::account::store_refresh_token_for(*d.device.account, d.email, url(), refresh));
    // The access token is kept in two places, the account's store here and the session state
    // below; both get the same value.
    ASSERT_TRUE(pemberdax::account::store_access_token_for(*d.device.account, d.email, url(), access));
    auto g = d.device.session->lock();
    ASSERT_TRUE(g);
    pemberdax::session::SessionState& s = g->state();
    s.vault_path = d.device.vault_path;
    // The session holds the same container bytes that were just written to the vault file, so
    // memory and disk agree at the start.
    s.vault_container = m.container;
    s.vault_key.emplace(m.account_key);
    s.vault.emplace(m.vault);
    pemberdax::account::set_cloud_credentials(s, d.email, url(), access);
    s.secret_key.emplace(at::kSecretKey);
    s.last_activity = d.device.mono.now();
  }

  // Alice finds Bob's key, confirms it as the dialog does, and sends the entry.
  std::string share_entry_with_bob() {
    // Bob has to publish his key before Alice looks it up: for an address the service does not
    // know, the lookup answers null and the parsing below would have no members to read.
    bob.ok("register_share_key_cmd");
    alice.ok("register_share_key_cmd");
    const std::string lookup = fmt::format(R"({{"email":" Bob@Example.com ","serverUrl":{}}})", json_text(url()));
    const std::string info_text = alice.ok("get_user_share_key_cmd", lookup);
    Value info = parse(info_text);
    EXPECT_EQ(keys(info_text), (std::vector<std::string>{"user_id", "email", "public_key", "fingerprint", "trusted",
                                                         "retired", "previous_fingerprint"}));
    EXPECT_EQ(str(info, "email"), kBob);
    // Before the confirmation the key is known but not trusted; the same lookup is repeated after
    // it and must then say true.
    EXPECT_FALSE(info.as_object().find("trusted")->as_bool());
    const std::int64_t user_id = static_cast<std::int64_t>(info.as_object().find("user_id")->as_number().as_u64());
    // The id, key and fingerprint from the lookup are all sent back, so the command can refuse if
    // the service now answers differently. On success the reply is the fingerprint as a JSON
    // string.
    const std::string fingerprint = alice.ok(
        "confirm_recipient_share_key_cmd",
        fmt::format(
            R"({{"email":{},"expectedUserId":{},"expectedPublicKey":{},"expectedFingerprint":{},"serverUrl":{}}})",
            json_text(kBob), user_id, json_text(str(info, "public_key")), json_text(str(info, "fingerprint")),
            json_text(url())));
    EXPECT_EQ(fingerprint, json_text(str(info, "fingerprint")));
    EXPECT_TRUE(parse(alice.ok("get_user_share_key_cmd", lookup)).as_object().find("trusted")->as_bool());

    // This step needs the confirmed key: without a pin for the recipient it is refused. It replies
    // with an array of four: the encrypted payload, the wrapped key, its nonce and the ephemeral
    // public key, in the order the send command uses them below.
    Value prepared = parse(alice.ok(
        "prepare_shared_entry_cmd",
        fmt::format(
            R"({{"entryId":{},"recipientEmail":{},"recipientUserId":{},"recipientPubKey":{},"showPassword":true}})",
            json_text(entry_id), json_text(kBob), user_id, json_text(str(info, "public_key")))));
    const auto& parts = prepared.as_array();
    EXPECT_EQ(parts.size(), 4u);
    // Each part goes through compact, which writes it back as JSON with its quotes, so it fits the
    // arguments without json_text.
    alice.ok("share_with_user_cmd",
             fmt::format(R"({{"recipientEmail":{},"encryptedPayload":{},"wrappedKey":{},"wrappedKeyNonce":{},)"
                         R"("ephemeralPub":{},"permissions":{{"can_view":true,"can_edit":false,"can_reshare":false,)"
                         R"("show_password":true}},"itemType":"entry","serverUrl":{}}})",
                         json_text(kBob), compact(parts[0]), compact(parts[1]), compact(parts[2]), compact(parts[3]),
                         json_text(url())));
    // The key is returned as plain text, without JSON quotes, ready to be put on the Python peer's
    // command line.
    return str(info, "public_key");
  }

  std::string server() const { return fmt::format(R"({{"serverUrl":{}}})", json_text(url())); }

  pemberdax::testing::FixedClock clock{pemberdax::from_unix_seconds(1'765'000'000)};
  Desk alice{kAlice};
  Desk bob{kBob};
  std::string entry_id;
};

TEST_F(ShareFlow, EntryTravelsToTheRecipientThroughTheInbox) {
  share_entry_with_bob();

  Value inbox = parse(bob.ok("get_share_inbox_cmd", server()));
  ASSERT_EQ(inbox.as_array().size(), 1u);
  const Value item = inbox.as_array()[0];
  EXPECT_EQ(str(item, "sender_email"), kAlice);
  // The item was sent with the type "entry" in lower case, and the inbox gives it back as "Entry".
  EXPECT_EQ(str(item, "item_type"), "Entry");
  const std::string item_id = str(item, "id");

  // Accepting twice leaves one entry.
  for (int i = 0; i < 2; ++i) bob.ok("accept_shared_entry_cmd", fmt::format(R"({{"inboxItem":{}}})", compact(item)));
  // Claiming comes after the import, so the entry is already in Bob's vault when the item leaves
  // the inbox; the next read finds the inbox empty.
  bob.ok("claim_share_item_cmd",
         fmt::format(R"({{"itemId":{},"serverUrl":{}}})", json_text(item_id), json_text(url())));
  EXPECT_EQ(bob.ok("get_share_inbox_cmd", server()), "[]");

  const pemberdax::model::Vault v = bob.vault();
  // The pointers refer to entries of v, the local copy, which outlives them and is not changed.
  std::vector<const pemberdax::model::VaultEntry*> received;
  // The imported entry's id is derived from the inbox item's id: an item "abc" becomes
  // "shared:abc". Accepting the item again gives the same id, so the count below must be one.
  for (const auto& e : v.entries)
    if (e.id == "shared:" + item_id) received.push_back(&e);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]->name, "GitHub");
  EXPECT_EQ(received[0]->password, "t7#Lq9!vRw2@pXz4");
  EXPECT_EQ(received[0]->totp_secret, "JBFHX9CSUMMI2IFV");
  EXPECT_EQ(received[0]->shared_by, kAlice);
  EXPECT_EQ(received[0]->vault_id, "personal");

  // The service saw exact paths and members in the client's order (it
  // refuses anything else with 400, so every call above passing is part of
  // the check).
  auto targets = [&](std::string_view route) {
    // The route is a pattern such as "/api/share/key/{email}", while the recorded path is the
    // address really asked for, with its escapes and query.
    std::vector<std::string> out;
    for (const Value& r : cloud().requests(std::string(route))) out.push_back(str(r, "path"));
    return out;
  };
  for (const std::string& t : targets("GET /api/share/key/{email}"))
    EXPECT_TRUE(t == "/api/share/key/bob%40example.com" || t == "/api/share/key/alice%40example.com" ||
                t == "/api/share/key/%20Bob%40Example.com%20")
        << t;
  EXPECT_EQ(targets("POST /api/share/claim/{id}"), (std::vector<std::string>{"/api/share/claim/" + item_id}));
  // Bob read the inbox twice, and each read took one request without a cursor, as one item does
  // not fill a page of 100.
  EXPECT_EQ(targets("GET /api/share/inbox"),
            (std::vector<std::string>{"/api/share/inbox?limit=100", "/api/share/inbox?limit=100"}));
  const auto sent = cloud().requests("POST /api/share/send");
  ASSERT_EQ(sent.size(), 1u);
  // The members are expected in alphabetical order, which is not the order the command's arguments
  // were given in.
  EXPECT_EQ(keys(str(sent[0], "body")),
            (std::vector<std::string>{"encrypted_payload", "ephemeral_pub", "item_type", "permissions",
                                      "recipient_email", "wrapped_key", "wrapped_key_nonce"}));
  // Each side's vault, with its key pair, reached the service before its
  // key was looked up as published.
  EXPECT_GE(count("PUT /api/vault"), 2u);
}

TEST_F(ShareFlow, APythonPeerOpensOurShareAndWeOpenItsShare) {
  // The share sent here is never claimed in this test, so it stays in Bob's inbox next to the item
  // the peer adds later.
  const std::string bob_public = share_entry_with_bob();
  const pemberdax::model::Vault bv = bob.vault();
  // The key pair was not in the seeded vault; registering Bob's key put it there. It has to be
  // checked before the dereference on the next line.
  ASSERT_TRUE(bv.sharing_keypair);
  const std::string bob_private = bv.sharing_keypair->private_key;
  Value item = parse(bob.ok("get_share_inbox_cmd", server())).as_array()[0];

  const std::string peer = pemberdax::testing::source_path("desktop/tests/share_commands/share_peer.py");
  // The peer gets Bob's private key as an argument and the inbox item, as the desktop returned it,
  // on standard input.
  const auto opened = pemberdax::testing::run_filter(
      fmt::format("{} {} open-share '{}'", pemberdax::testing::kDebianPython, peer, bob_private), compact(item));
  ASSERT_EQ(opened.size(), 1u);
  Value payload = parse(opened[0]);
  EXPECT_EQ(keys(opened[0]), (std::vector<std::string>{"category", "deleted_at", "favorite", "id", "identity", "name",
                                                       "notes", "password", "permissions", "secret_key", "totp_secret",
                                                       "updated_at", "url", "username", "vault_id"}));
  EXPECT_EQ(str(payload, "password"), "t7#Lq9!vRw2@pXz4");

  // The peer encrypts a payload of its own for Bob's published key; the
  // service carries it and Bob's desktop imports it.
  const std::string plain =
      R"({"category":"Login","favorite":false,"id":"peer-1","name":"From Python","password":"p\u00e9er-pass",)"
      R"("updated_at":"2026-01-02T03:04:05.500Z","username":"py"})";
  // The peer is given only Bob's public key. Its payload leaves out members such as notes, url and
  // vault_id, so the import also has to cope with their absence.
  const auto made = pemberdax::testing::run_filter(
      fmt::format("{} {} make-share '{}'", pemberdax::testing::kDebianPython, peer, bob_public), plain);
  ASSERT_EQ(made.size(), 1u);
  Value parts = parse(made[0]);
  // The item is placed in Bob's inbox through the fake service's control call, so no send command
  // runs and the sender needs no account here.
  auto r = cloud().control(
      "POST", "inbox",
      fmt::format(R"({{"email":{},"item":{{"id":"peer-item","sender_email":"py@example.com","encrypted_payload":{},)"
                  R"("wrapped_key":{},"wrapped_key_nonce":{},"ephemeral_pub":{}}}}})",
                  json_text(kBob), json_text(str(parts, "encrypted_payload")), json_text(str(parts, "wrapped_key")),
                  json_text(str(parts, "wrapped_key_nonce")), json_text(str(parts, "ephemeral_pub"))));
  ASSERT_EQ(r.status, 200) << r.body;
  const Value after = parse(bob.ok("get_share_inbox_cmd", server()));
  // Alice's item is still in the inbox too, so the peer's item is picked by its id and not by its
  // position.
  for (const Value& it : after.as_array())
    if (str(it, "id") == "peer-item")
      bob.ok("accept_shared_entry_cmd", fmt::format(R"({{"inboxItem":{}}})", compact(it)));
  // Without this flag the loop would pass when no entry had been imported.
  bool found = false;
  // The loop binds directly to a member of the returned copy, which keeps the whole temporary
  // vault alive until the loop ends.
  for (const auto& e : bob.vault().entries) {
    if (e.id != "shared:peer-item") continue;
    found = true;
    EXPECT_EQ(e.name, "From Python");
    // The literal is split because a \x escape takes every hex digit that follows: written in one
    // piece, \xa9 would swallow the "e" of "er-pass".
    EXPECT_EQ(e.password,
              "p\xc3\xa9"
              "er-pass");
    EXPECT_EQ(e.shared_by, "py@example.com");
  }
  EXPECT_TRUE(found);

  // An item for a key Bob never had is refused and nothing changes.
  const auto stranger =
      pemberdax::testing::run_filter(fmt::format("{} {} make-share '{}'", pemberdax::testing::kDebianPython, peer,
                                                 "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE="),
                                     plain);
  ASSERT_EQ(stranger.size(), 1u);
  Value foreign = parse(stranger[0]);
  // This item is handed straight to the command and never passes through the service, so it is
  // written out with all the members an inbox item carries.
  const std::string item_json = fmt::format(
      R"({{"inboxItem":{{"id":"x","sender_email":"py@example.com","encrypted_payload":{},"wrapped_key":{},)"
      R"("wrapped_key_nonce":{},"ephemeral_pub":{},"permissions":{{"can_view":true,"can_edit":false,)"
      R"("can_reshare":false,"show_password":true}},"item_type":"Entry","created_at":1,"expires_at":null}}}})",
      json_text(str(foreign, "encrypted_payload")), json_text(str(foreign, "wrapped_key")),
      json_text(str(foreign, "wrapped_key_nonce")), json_text(str(foreign, "ephemeral_pub")));
  const std::size_t before = bob.vault().entries.size();
  // It uses call and not ok, since a refusal is the expected answer here.
  EXPECT_EQ(bob.call("accept_shared_entry_cmd", item_json).json,
            json_text("No sharing key can decrypt this inbox item"));
  EXPECT_EQ(bob.vault().entries.size(), before);
}

TEST_F(ShareFlow, LinkIsCreatedListedOpenedByThePeerAndRevoked) {
  const std::string args =
      fmt::format(R"({{"entryId":{},"showUsername":true,"showPassword":true,"showUrl":true,"showNotes":false,)"
                  R"("expiresInDays":7,"maxClaims":1,"serverUrl":{}}})",
                  json_text(entry_id), json_text(url()));
  Value created = parse(alice.ok("create_share_link_cmd", args));
  // The reply is a pair: the link's id, which the service knows, and the key, which stays with
  // whoever made the link.
  ASSERT_EQ(created.as_array().size(), 2u);
  const std::string id = created.as_array()[0].as_string();
  const std::string link_key = created.as_array()[1].as_string();
  EXPECT_EQ(link_key.size(), 44u);

  // The link key never reaches the service: only the ciphertext, the
  // expiry and the claim limit, in that order.
  const auto posted = cloud().requests("POST /api/share/link");
  ASSERT_EQ(posted.size(), 1u);
  const std::string body = str(posted[0], "body");
  EXPECT_EQ(keys(body), (std::vector<std::string>{"encrypted_payload", "expires_in_days", "max_claims"}));
  // The search covers the whole body, so the key would be found inside any member.
  EXPECT_EQ(body.find(link_key), std::string::npos);

  // The list is read before anyone claims the link and again after it is revoked.
  const std::string listed_text = alice.ok("list_share_links_cmd", server());
  Value listed = parse(listed_text);
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(keys(listed_text),
            (std::vector<std::string>{"id", "created_at", "expires_at", "max_claims", "claim_count", "revoked"}));
  EXPECT_EQ(str(listed.as_array()[0], "id"), id);

  // Whoever holds the link fetches the ciphertext and opens it with the key.
  auto fetched = pemberdax::cloud::testing::raw_http("POST", url() + "/api/share/link/" + id + "/claim", "");
  // The claim was a plain HTTP request with an empty body, made without Alice's desktop or her
  // token: the id in the path is all it had.
  ASSERT_EQ(fetched.status, 200) << fetched.body;
  // Only the ciphertext string goes to standard input, not the whole JSON reply; the key comes
  // from the reply to the create command.
  const auto opened = pemberdax::testing::run_filter(
      fmt::format("{} {} open-link '{}'", pemberdax::testing::kDebianPython,
                  pemberdax::testing::source_path("desktop/tests/share_commands/share_peer.py"), link_key),
      str(parse(fetched.body), "encrypted_payload"));
  ASSERT_EQ(opened.size(), 1u);
  Value payload = parse(opened[0]);
  // A link carries fewer members than a share between users: identity, permissions, secret_key and
  // totp_secret are absent, not just null.
  EXPECT_EQ(keys(opened[0]), (std::vector<std::string>{"category", "deleted_at", "favorite", "id", "name", "notes",
                                                       "password", "updated_at", "url", "username", "vault_id"}));
  EXPECT_EQ(str(payload, "password"), "t7#Lq9!vRw2@pXz4");
  // Alice's entry has notes, but the link was made with showNotes false. The member stays in the
  // payload and its value becomes null.
  EXPECT_TRUE(payload.as_object().find("notes")->is_null());

  EXPECT_EQ(alice.ok("revoke_share_link_cmd",
                     fmt::format(R"({{"linkId":{},"serverUrl":{}}})", json_text(id), json_text(url()))),
            "null");
  // Revoking does not take the link off the list; it stays there with its flag set.
  listed = parse(alice.ok("list_share_links_cmd", server()));
  EXPECT_TRUE(listed.as_array()[0].as_object().find("revoked")->as_bool());
  EXPECT_EQ(cloud().requests("POST /api/share/link/{id}/revoke").size(), 1u);
  EXPECT_EQ(str(cloud().requests("POST /api/share/link/{id}/revoke")[0], "path"), "/api/share/link/" + id + "/revoke");
}

TEST_F(ShareFlow, RefusalsBeforeAnyTraffic) {
  struct Case {
    std::string name, args, want;
  };
  // This address only has to differ from the session's: the commands refuse it by comparison and
  // do not connect to it.
  const std::string other = json_text("http://127.0.0.1:1");
  // The four flags are a fragment without braces, shared by the link cases, which set only the id
  // and the limits themselves.
  const std::string link = R"("showUsername":true,"showPassword":true,"showUrl":true,"showNotes":false)";
  // The cases also fix the order of the checks. In the last one neither the entry nor a pinned key
  // exists, and the answer is about the pin, so that check comes before the search for the entry.
  const std::vector<Case> cases = {
      {"list_share_links_cmd", fmt::format(R"({{"serverUrl":{}}})", other),
       "The server address differs from the signed-in session's; sign in to that server first"},
      {"get_share_inbox_cmd", fmt::format(R"({{"serverUrl":{}}})", other),
       "The server address differs from the signed-in session's; sign in to that server first"},
      {"create_share_link_cmd",
       fmt::format(R"({{"entryId":{},{},"expiresInDays":0,"maxClaims":0,"serverUrl":{}}})", json_text(entry_id), link,
                   json_text(url())),
       "Expiration is required for share links"},
      {"create_share_link_cmd",
       fmt::format(R"({{"entryId":"nope",{},"expiresInDays":1,"maxClaims":0,"serverUrl":{}}})", link, json_text(url())),
       "Entry not found"},
      // Nothing of the recovery kit leaves in a link.
      {"create_share_link_cmd",
       fmt::format(R"({{"entryId":"recovery-kit",{},"expiresInDays":1,"maxClaims":1,"serverUrl":{}}})", link,
                   json_text(url())),
       "The recovery kit and the account's Secret Key are never shared"},
      {"prepare_share_link_cmd", R"({"entryId":"recovery-kit",)" + link + "}",
       "The recovery kit and the account's Secret Key are never shared"},
      {"prepare_shared_entry_cmd",
       R"({"entryId":"nope","recipientEmail":"bob@example.com","recipientUserId":2,)"
       R"("recipientPubKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE=","showPassword":true})",
       "Recipient public key is not pinned; confirm its fingerprint before sharing"},
  };
  for (const Case& c : cases) {
    Desk::Answer a = alice.call(c.name, c.args);
    EXPECT_FALSE(a.ok) << c.name;
    // The arguments are printed as well, because several cases use the same command and the name
    // alone would not tell them apart.
    EXPECT_EQ(a.json, json_text(c.want)) << c.name << " " << c.args;
  }
  // Bad arguments are rejected by the table before the operation runs.
  EXPECT_NE(alice
                .call("create_share_link_cmd",
                      fmt::format(R"({{"entryId":"x",{},"expiresInDays":4294967296,"maxClaims":0,"serverUrl":{}}})",
                                  link, json_text(url())))
                .json.find("invalid args `expiresInDays`"),
            std::string::npos);
  // The call with bad arguments counts here too. Its 4294967296 is 2^32, one more than a 32-bit
  // unsigned number can hold, and the answer names that argument although entry "x" does not exist
  // either.
  EXPECT_EQ(cloud().requests().size(), 0u);

  // Signed out: "Not authenticated", still without traffic.
  {
    // The inner block releases the session lock before the next command runs on the same session.
    auto g = alice.device.session->lock();
    g->state().access_token.reset();
  }
  EXPECT_EQ(alice.call("get_share_inbox_cmd", server()).json, json_text("Not authenticated"));
  // The refresh token in the store was left alone, so this also shows that a session without an
  // access token does not try to renew it here.
  EXPECT_EQ(cloud().requests().size(), 0u);
}

TEST_F(ShareFlow, ExpiredTokenIsRefreshedOnceAndKept) {
  // The token is copied into a string, as a view would point into a value that the refresh
  // replaces.
  const std::string before = alice.device.with_state([](auto& s) { return std::string(s.access_token->view()); });
  // The token expires only at the service; the desktop still holds it and learns of this from the
  // refused request.
  cloud().control("POST", "expire-tokens", fmt::format(R"({{"email":{}}})", json_text(kAlice)));
  EXPECT_EQ(alice.ok("list_share_links_cmd", server()), "[]");
  EXPECT_EQ(count("POST /api/auth/refresh"), 1u);
  // One command made both requests: the first with the expired token, then, after a single
  // refresh, the same request again with the new token.
  EXPECT_EQ(count("GET /api/share/links"), 2u);
  const std::string after = alice.device.with_state([](auto& s) { return std::string(s.access_token->view()); });
  EXPECT_NE(after, before);
  // The next call uses the kept token without refreshing again.
  EXPECT_EQ(alice.ok("list_share_links_cmd", server()), "[]");
  EXPECT_EQ(count("POST /api/auth/refresh"), 1u);
}

// The page publishes the key from two places at once (the inbox as the
// workspace opens, the share dialog on its first share): each pass that
// another one overtook goes again, and every call says the same key.
TEST_F(ShareFlow, KeyRegistrationsAtOnceAllSucceed) {
  constexpr int kCalls = 4;
  // The vector gets its full size before the threads start, so each one writes its own element and
  // no lock is needed. Growing it while they run would be a data race.
  std::vector<Desk::Answer> answers(kCalls);
  // The latch holds each thread until all four have arrived, so that the calls overlap instead of
  // running one after another.
  std::latch start(kCalls);
  {
    // Leaving the block destroys the jthreads, which joins them, so the answers are complete when
    // they are read below. The latch and the answers are declared outside because the threads use
    // them by reference.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCalls; ++i)
      callers.emplace_back([&, i] {
        start.arrive_and_wait();
        answers[i] = alice.call("register_share_key_cmd");
      });
  }
  for (const Desk::Answer& a : answers) {
    EXPECT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, answers[0].json);
  }
  const Value published = parse(alice.ok(
      "get_user_share_key_cmd", fmt::format(R"({{"email":{},"serverUrl":{}}})", json_text(kAlice), json_text(url()))));
  // The calls reply with the public key as a JSON string, so agreeing among themselves is not
  // enough: the key the service publishes must be that same one.
  EXPECT_EQ(json_text(str(published, "public_key")), answers[0].json);
}

TEST_F(ShareFlow, KeyLookupsAndConfirmationsRefuseWhatChanged) {
  bob.ok("register_share_key_cmd");
  // An address without an account is not an error: the call succeeds and its reply is null.
  EXPECT_EQ(alice.ok("get_user_share_key_cmd",
                     fmt::format(R"({{"email":"nobody@example.com","serverUrl":{}}})", json_text(url()))),
            "null");
  const std::string lookup = fmt::format(R"({{"email":{},"serverUrl":{}}})", json_text(kBob), json_text(url()));
  Value info = parse(alice.ok("get_user_share_key_cmd", lookup));
  const std::int64_t user_id = static_cast<std::int64_t>(info.as_object().find("user_id")->as_number().as_u64());
  // Only the fingerprint varies between the confirmations; the id and key are those from the first
  // lookup.
  auto confirm = [&](std::string_view fingerprint) {
    return alice.call("confirm_recipient_share_key_cmd",
                      fmt::format(R"({{"email":{},"expectedUserId":{},"expectedPublicKey":{},"expectedFingerprint":{},)"
                                  R"("serverUrl":{}}})",
                                  json_text(kBob), user_id, json_text(str(info, "public_key")), json_text(fingerprint),
                                  json_text(url())));
  };
  EXPECT_EQ(confirm("SHA256:" + std::string(64, '0')).json,
            json_text("Recipient key fingerprint changed while it was being confirmed"));
  // A refused confirmation must leave no pin behind, not even an inactive one.
  EXPECT_TRUE(alice.vault().recipient_key_pins.empty());

  // The service answering for someone else is caught on both paths.
  cloud().fault(R"({"route":"GET /api/share/key/{email}","merge":{"email":"mallory@example.com"},"times":2})");
  // The fault changes the next two key lookups, one for this call and one for the confirmation
  // below. The third goes through unchanged, which lets the last confirmation succeed.
  EXPECT_EQ(alice.call("get_user_share_key_cmd", lookup).json,
            json_text("Recipient identity did not match the requested email"));
  EXPECT_EQ(confirm(str(info, "fingerprint")).json, json_text("Recipient key changed while it was being confirmed"));
  EXPECT_TRUE(alice.vault().recipient_key_pins.empty());

  // These are the same arguments that were refused a moment ago; only the service's answer is
  // different.
  EXPECT_EQ(confirm(str(info, "fingerprint")).json, json_text(str(info, "fingerprint")));
  const auto pins = alice.vault().recipient_key_pins;
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_TRUE(pins[0].active);
  EXPECT_EQ(pins[0].email, kBob);

  // Trusted now, yet the recovery kit and whatever holds the account's
  // Secret Key stay home.
  {
    auto g = alice.device.session->lock();
    auto copy = at::login_entry("Notes with the key", "x");
    // A fixed id replaces the generated one, so the loop below can name the entry.
    copy.id = "holds-secret-key";
    copy.notes = std::string(at::kSecretKey);
    g->state().vault->entries.push_back(std::move(copy));
  }
  for (const char* id : {"recovery-kit", "holds-secret-key"}) {
    // Both entries get past the pin check because Bob's key is now confirmed, so the refusal comes
    // from what they hold. The second is an ordinary login whose notes contain the Secret Key.
    EXPECT_EQ(alice
                  .call("prepare_shared_entry_cmd",
                        fmt::format(R"({{"entryId":"{}","recipientEmail":{},"recipientUserId":{},)"
                                    R"("recipientPubKey":{},"showPassword":true}})",
                                    id, json_text(kBob), user_id, json_text(str(info, "public_key"))))
                  .json,
              json_text("The recovery kit and the account's Secret Key are never shared"))
        << id;
  }
}

TEST_F(ShareFlow, InboxIsReadPastOnePageAndLockedVaultsAcceptNothing) {
  for (int i = 0; i < 150; ++i) {
    auto r = cloud().control("POST", "inbox", fmt::format(R"({{"email":{}}})", json_text(kBob)));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  Value inbox = parse(bob.ok("get_share_inbox_cmd", server()));
  // All 150 items arrive from one command, 100 from the first page and 50 from the second.
  ASSERT_EQ(inbox.as_array().size(), 150u);
  const auto pages = cloud().requests("GET /api/share/inbox");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(str(pages[0], "path"), "/api/share/inbox?limit=100");
  // rfind with position 0 asks whether the path starts with this text. %3A is an escaped colon,
  // and the rest of the cursor is left open because it is the service's own.
  EXPECT_EQ(str(pages[1], "path").rfind("/api/share/inbox?limit=100&cursor=after%3A", 0), 0u) << str(pages[1], "path");

  {
    // Only the vault is taken away; the session stays signed in. The item used below was fetched
    // earlier, so the refusal concerns the import and not the inbox.
    auto g = bob.device.session->lock();
    pemberdax::session::drop_vault(g->state().vault);
    g->state().vault.reset();
  }
  EXPECT_EQ(
      bob.call("accept_shared_entry_cmd", fmt::format(R"({{"inboxItem":{}}})", compact(inbox.as_array()[0]))).json,
      json_text("Cofre bloqueado"));
}

TEST_F(ShareFlow, LinkLimitsReachTheServiceUnchanged) {
  // With every show flag off the command still succeeds, so hiding all the fields is no reason to
  // refuse a link.
  alice.ok("create_share_link_cmd",
           fmt::format(R"({{"entryId":{},"showUsername":false,"showPassword":false,"showUrl":false,"showNotes":false,)"
                       R"("expiresInDays":365,"maxClaims":1000,"serverUrl":{}}})",
                       json_text(entry_id), json_text(url())));
  const auto posted = cloud().requests("POST /api/share/link");
  ASSERT_EQ(posted.size(), 1u);
  Value body = parse(str(posted[0], "body"));
  // The camelCase arguments become snake_case members, still as JSON numbers: expiresInDays 365
  // arrives as expires_in_days 365, and maxClaims 1000 as max_claims 1000.
  EXPECT_EQ(body.as_object().find("expires_in_days")->as_number().as_u64(), 365u);
  EXPECT_EQ(body.as_object().find("max_claims")->as_number().as_u64(), 1000u);
}

}  // namespace
