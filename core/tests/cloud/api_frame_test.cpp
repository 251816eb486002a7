// The request frame against a scripted loopback server: exact request
// bytes, status and failure texts, authentication, transport safety.

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pemberdax/cloud/api_client.hpp"
#include "test_support.hpp"

namespace pemberdax::cloud {
namespace {

using testing::LoopbackServer;
using testing::RecordedRequest;
using testing::ScriptedReply;
using Mode = ScriptedReply::Mode;

// The client comes with an access token and no refresh token, so a case that refreshes must set
// one itself. The address is not judged here: a refused one still constructs, and the failure
// shows at the first call, which the address tests rely on.
ApiClient authed(const std::string& base, std::chrono::milliseconds timeout = kRequestTimeout,
                 std::size_t max_reply_bytes = kMaxReplyBytes) {
  ApiClientOptions options;
  options.timeout = timeout;
  options.max_reply_bytes = max_reply_bytes;
  ApiClient c(base, options);
  c.set_access_token("tok-1");
  return c;
}

// ---- golden request bodies --------------------------------------------------

struct GoldenCase {
  std::string name;
  // Results are thrown away inside each call, because the scripted replies do not decode for many
  // routes. What counts is the request the server recorded.
  std::function<void(ApiClient&)> call;
  std::string method;
  // Path and query as they stand on the request line, so percent-encoding is part of the
  // comparison.
  std::string target;
  std::string body;  // empty: no body sent
  // Whether the Authorization header is expected. The client holds a token in either case, so
  // false means that the route leaves out a token it could have sent.
  bool bearer;
};

// Bodies are compared as text, so key order, spacing and escaping all count. Reordering fields in
// a serializer fails here even though the JSON would mean the same.
TEST(RequestBodies, EveryRouteSendsItsExactBytes) {
  // Neighbouring flags differ, so that a swapped pair would show in the body. The send-share body
  // lists them in alphabetical order, not in the order of this initializer.
  model::SharePermissions perms{.can_view = true, .can_edit = false, .can_reshare = true, .show_password = false};
  // The revision is the largest unsigned 64-bit value: passing it through a double would round it
  // and change the digits. The account id, salt and KDF parameters are filled in too, yet the
  // expected upload body contains none of them.
  model::EncryptedVaultContainer container{.account_id = "acc",
                                           .muk_salt = "salt",
                                           .wrapped_account_key = "wak",
                                           .wrap_nonce = "wn",
                                           .nonce = "n",
                                           .kdf_params = {65536, 3, 4},
                                           .ciphertext = "ct",
                                           .server_revision = 18446744073709551615ull};
  const std::vector<GoldenCase> cases = {
      {"login start with awkward texts",
       [](ApiClient& c) {
         (void)c.api_login_start(LoginStartRequest{.email = " A\"b\\c\td\xC3\xA9@x.org ",
                                                   .client_public_a = "QQ==",
                                                   .device_id = "dev/1",
                                                   .device_name = "Caf\xC3\xA9 \x01",
                                                   .client_srp_versions = {2, 1}});
       },
       "POST", "/api/auth/login/start",
       "{\"email\":\" A\\\"b\\\\c\\td\xC3\xA9@x.org \",\"client_public_a\":\"QQ==\",\"device_id\":\"dev/1\","
       "\"device_name\":\"Caf\xC3\xA9 \\u0001\",\"client_srp_versions\":[2,1]}",
       false},
      {"login finish without upgrade",
       [](ApiClient& c) {
         (void)c.api_login_finish(LoginFinishRequest{"sess", "m1", std::nullopt});
       },
       "POST", "/api/auth/login/finish", "{\"session_id\":\"sess\",\"client_proof_m1\":\"m1\",\"srp_upgrade\":null}",
       false},
      {"login finish with upgrade",
       [](ApiClient& c) {
         (void)c.api_login_finish(LoginFinishRequest{"sess", "m1", SrpUpgrade{"s", "v", 2}});
       },
       "POST", "/api/auth/login/finish",
       "{\"session_id\":\"sess\",\"client_proof_m1\":\"m1\",\"srp_upgrade\":{\"srp_salt\":\"s\",\"srp_verifier\":\"v\","
       "\"srp_version\":2}}",
       false},
      {"refresh",
       [](ApiClient& c) {
         // Without a refresh token the call fails before sending and nothing would be recorded.
         // The quote inside it checks that the token is escaped as JSON.
         c.set_refresh_token("r\"1");
         (void)c.api_refresh_tokens();
       },
       "POST", "/api/auth/refresh", "{\"refresh_token\":\"r\\\"1\"}", false},
      {"step-up start", [](ApiClient& c) { (void)c.api_password_step_up_start(PasswordStepUpStartRequest{"AAAA"}); },
       "POST", "/api/auth/password/step-up/start", "{\"client_public_a\":\"AAAA\"}", true},
      {"step-up finish",
       [](ApiClient& c) {
         (void)c.api_password_step_up_finish(PasswordStepUpFinishRequest{"s1", "m1"});
       },
       "POST", "/api/auth/password/step-up/finish", "{\"session_id\":\"s1\",\"client_proof_m1\":\"m1\"}", true},
      {"password update",
       [](ApiClient& c) {
         (void)c.api_update_password(
             UpdatePasswordRequest{SecretString("proof"), "ss", "sv", 2, "n", "c", "w", "wn", 0});
       },
       "PUT", "/api/auth/password",
       "{\"step_up_proof\":\"proof\",\"srp_salt\":\"ss\",\"srp_verifier\":\"sv\",\"srp_version\":2,\"nonce\":\"n\","
       "\"ciphertext\":\"c\",\"wrapped_account_key\":\"w\",\"wrap_nonce\":\"wn\",\"expected_revision\":0}",
       true},
      {"vault upload without public key", [&](ApiClient& c) { (void)c.api_upload_vault(container, std::nullopt); },
       "PUT", "/api/vault",
       "{\"nonce\":\"n\",\"ciphertext\":\"ct\",\"wrapped_account_key\":\"wak\",\"wrap_nonce\":\"wn\","
       "\"expected_revision\":18446744073709551615}",
       true},
      {"vault upload with public key",
       [&](ApiClient& c) {
         // The lambdas share the container by reference, so the change is made on a copy; the
         // entry before this one needs the large revision intact.
         auto zero = container;
         // Zero must still be written as a number and not be left out as if it were unset. The
         // public key field, in contrast, appears only when a key is passed.
         zero.server_revision = 0;
         (void)c.api_upload_vault(zero, "pk");
       },
       "PUT", "/api/vault",
       "{\"nonce\":\"n\",\"ciphertext\":\"ct\",\"wrapped_account_key\":\"wak\",\"wrap_nonce\":\"wn\","
       "\"expected_revision\":0,\"public_key\":\"pk\"}",
       true},
      {"vault download", [](ApiClient& c) { (void)c.api_download_vault(); }, "GET", "/api/vault", "", true},
      {"revision", [](ApiClient& c) { (void)c.api_get_vault_revision(); }, "GET", "/api/vault/revision", "", true},
      {"list devices", [](ApiClient& c) { (void)c.api_list_devices(); }, "GET", "/api/devices", "", true},
      {"revoke device", [](ApiClient& c) { (void)c.api_revoke_device("d1"); }, "POST", "/api/devices/revoke",
       "{\"device_id\":\"d1\"}", true},
      {"create pairing", [](ApiClient& c) { (void)c.api_create_pairing("Laptop"); }, "POST", "/api/devices/pair/create",
       "{\"device_name\":\"Laptop\"}", true},
      {"approve pairing", [](ApiClient& c) { (void)c.api_approve_pairing("p1"); }, "POST", "/api/devices/pair/approve",
       "{\"pairing_id\":\"p1\"}", true},
      {"pairing status carries no token", [](ApiClient& c) { (void)c.api_pairing_status("p1", "sec"); }, "POST",
       "/api/devices/pair/status", "{\"pairing_id\":\"p1\",\"pairing_secret\":\"sec\"}", false},
      {"send share",
       [&](ApiClient& c) { (void)c.api_send_share("bob@x.org", "payload", "wk", "wkn", "eph", perms, "Entry"); },
       "POST", "/api/share/send",
       "{\"encrypted_payload\":\"payload\",\"ephemeral_pub\":\"eph\",\"item_type\":\"Entry\",\"permissions\":{"
       "\"can_edit\":false,\"can_reshare\":true,\"can_view\":true,\"show_password\":false},\"recipient_email\":"
       "\"bob@x.org\",\"wrapped_key\":\"wk\",\"wrapped_key_nonce\":\"wkn\"}",
       true},
      {"inbox bare", [](ApiClient& c) { (void)c.api_get_share_inbox(std::nullopt, std::nullopt); }, "GET",
       "/api/share/inbox", "", true},
      {"inbox limit", [](ApiClient& c) { (void)c.api_get_share_inbox(100, std::nullopt); }, "GET",
       "/api/share/inbox?limit=100", "", true},
      {"inbox limit and cursor", [](ApiClient& c) { (void)c.api_get_share_inbox(100, "a b/c"); }, "GET",
       "/api/share/inbox?limit=100&cursor=a%20b%2Fc", "", true},
      {"claim encodes the id", [](ApiClient& c) { (void)c.api_claim_share("x/y"); }, "POST", "/api/share/claim/x%2Fy",
       "", true},
      {"list links", [](ApiClient& c) { (void)c.api_list_share_links(); }, "GET", "/api/share/links", "", true},
      {"create link", [](ApiClient& c) { (void)c.api_create_share_link("p", 7, 0); }, "POST", "/api/share/link",
       "{\"encrypted_payload\":\"p\",\"expires_in_days\":7,\"max_claims\":0}", true},
      {"revoke link", [](ApiClient& c) { (void)c.api_revoke_share_link("l 1"); }, "POST",
       "/api/share/link/l%201/revoke", "", true},
      {"share key lookup", [](ApiClient& c) { (void)c.api_get_share_key("A.b_c-d+e@x.org"); }, "GET",
       "/api/share/key/A.b_c-d%2Be%40x.org", "", true},
      {"register share key", [](ApiClient& c) { (void)c.api_register_share_key("pub"); }, "POST", "/api/share/key",
       "{\"public_key\":\"pub\"}", true},
      {"quota", [](ApiClient& c) { (void)c.api_attachment_quota(); }, "GET", "/api/attachments/quota", "", true},
      {"init upload beyond 32 bits", [](ApiClient& c) { (void)c.api_init_attachment_upload(5000000000ull); }, "POST",
       "/api/attachments/upload/init", "{\"ciphertext_size_bytes\":5000000000}", true},
      {"confirm upload", [](ApiClient& c) { (void)c.api_confirm_attachment_upload("a1", "k1", 0); }, "POST",
       "/api/attachments/upload/confirm",
       "{\"attachment_id\":\"a1\",\"ciphertext_size_bytes\":0,\"storage_key\":\"k1\"}", true},
      {"init download", [](ApiClient& c) { (void)c.api_init_attachment_download("a1"); }, "POST",
       "/api/attachments/download/init", "{\"attachment_id\":\"a1\"}", true},
      {"delete attachment", [](ApiClient& c) { (void)c.api_delete_attachment("a1"); }, "POST",
       "/api/attachments/delete", "{\"attachment_id\":\"a1\"}", true},
      {"register",
       [](ApiClient& c) {
         (void)c.api_register_account(
             RegisterRequest{"e@x.org", "acc", "ms", {65536, 3, 4}, "ss", "sv", 2, "wak", "wn", "dev", "Desk"});
       },
       "POST", "/api/auth/register",
       "{\"email\":\"e@x.org\",\"account_id\":\"acc\",\"muk_salt\":\"ms\",\"kdf_params\":{\"m_cost\":65536,"
       "\"t_cost\":3,\"p_cost\":4},\"srp_salt\":\"ss\",\"srp_verifier\":\"sv\",\"srp_version\":2,"
       "\"wrapped_account_key\":\"wak\",\"wrap_nonce\":\"wn\",\"device_id\":\"dev\",\"device_name\":\"Desk\"}",
       false},
  };
  // Each case gets its own server and client, so recorded requests and tokens cannot carry over
  // from one route to the next.
  for (const GoldenCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The capability check answers first for the registration.
    LoopbackServer server({{200, "{\"srp_versions\":[2]}"}, {200, "{}"}});
    ApiClient client = authed(server.base_url());
    tc.call(client);
    const auto seen = server.requests();
    // Stops here if the call never reached the server, since back() on an empty vector is
    // undefined.
    ASSERT_FALSE(seen.empty());
    // The last request is the one under test: registration sends its capability query first and
    // its own body second, while the other routes send a single request and take the first
    // scripted reply.
    const RecordedRequest& req = seen.back();
    EXPECT_EQ(req.method, tc.method);
    EXPECT_EQ(req.target, tc.target);
    EXPECT_EQ(req.body, tc.body);
    // An empty expected body stands for no body at all, and then no content type may be announced
    // either. This covers POST routes such as claiming a share, not just the GET ones.
    if (tc.body.empty()) {
      EXPECT_FALSE(req.header("content-type").has_value());
    } else {
      EXPECT_EQ(req.header("content-type"), "application/json");
    }
    // Both sides are optionals, so a public route must have no such header at all; an empty header
    // value would not match.
    EXPECT_EQ(req.header("authorization"), tc.bearer ? std::optional<std::string>("Bearer tok-1") : std::nullopt);
    // Neither header may appear on any route in the table. An Expect header would have the client
    // ask for an interim answer before it sends its body.
    EXPECT_FALSE(req.header("user-agent").has_value());
    EXPECT_FALSE(req.header("expect").has_value());
  }
}

// ---- the route x status table ----------------------------------------------

struct RouteCase {
  std::string name;
  // The common return type lets routes with different results share one table. Those that yield a
  // value go through drop(), the others return their result directly.
  std::function<Result<void>(ApiClient&)> call;
  // For "Claim failed" and status 404 the whole message is "Claim failed (404 Not Found)".
  std::string failure;        // text before " (<status>)"
  bool with_body;             // ": <body>" follows
  // An empty prefix is not the same as "-": the body is still read, and the decode text then
  // stands alone with nothing before it.
  std::string decode_prefix;  // for a 2xx body that does not read; "-" when the body is not read
};

// Turns a result with a value into one without, so that the route table can hold it. A success
// loses its value; a failure keeps the whole error, so message, kind and status can still be
// checked.
template <class T>
Result<void> drop(Result<T> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Three tests walk this table: error statuses, undecodable success bodies and calls without a
// token. Registration is not in it, because its capability query comes first and would take the
// scripted reply. Arguments are mostly empty or one letter, since the replies are what matters
// here.
std::vector<RouteCase> route_cases() {
  // The upload entry captures this by value. The lambdas outlive the function, so a reference to
  // the local would dangle.
  model::EncryptedVaultContainer c{};
  // The names are more than labels. The tests compare them to skip special statuses and to pick
  // out the public routes, so renaming an entry means changing those comparisons too.
  return {
      {"login start", [](ApiClient& a) { return drop(a.api_login_start({})); }, "Login start failed", true,
       "Failed to parse login start response: "},
      {"login finish", [](ApiClient& a) { return drop(a.api_login_finish({})); }, "Login finish failed", true,
       "Failed to parse login finish response: "},
      {"refresh",
       [](ApiClient& a) {
         // Set inside the call because the callers build clients without a refresh token, and the
         // request would otherwise never leave. It also lets this route reach the server in the
         // test that gives no access token.
         a.set_refresh_token("r");
         return a.api_refresh_tokens();
       },
       "Token refresh failed", false, "Failed to parse refresh response: "},
      {"step-up start", [](ApiClient& a) { return drop(a.api_password_step_up_start({})); },
       "Password step-up start failed", true, "Failed to parse password step-up start response: "},
      {"step-up finish", [](ApiClient& a) { return drop(a.api_password_step_up_finish({})); },
       "Password step-up finish failed", true, "Failed to parse password step-up finish response: "},
      {"password update", [](ApiClient& a) { return drop(a.api_update_password({})); }, "Password update failed", true,
       "Network response unknown: failed to parse password update: "},
      {"list devices", [](ApiClient& a) { return drop(a.api_list_devices()); }, "List devices failed", false, ""},
      {"revoke device", [](ApiClient& a) { return a.api_revoke_device("d"); }, "Revoke device failed", false, "-"},
      {"create pairing", [](ApiClient& a) { return drop(a.api_create_pairing("n")); }, "Pairing create failed", false,
       ""},
      {"approve pairing", [](ApiClient& a) { return a.api_approve_pairing("p"); }, "Pairing approve failed", false,
       "-"},
      {"pairing status", [](ApiClient& a) { return drop(a.api_pairing_status("p", "s")); }, "Pairing status failed",
       false, ""},
      {"download", [](ApiClient& a) { return drop(a.api_download_vault()); }, "Failed to download vault", false,
       "Failed to parse sync response: "},
      {"upload", [c](ApiClient& a) { return drop(a.api_upload_vault(c, std::nullopt)); }, "Failed to upload vault",
       false, "Failed to parse upload response: "},
      {"revision", [](ApiClient& a) { return drop(a.api_get_vault_revision()); }, "Failed to get revision", false, ""},
      {"send share", [](ApiClient& a) { return a.api_send_share("r", "p", "w", "n", "e", {}, "Entry"); },
       "Share failed", true, "-"},
      {"inbox", [](ApiClient& a) { return drop(a.api_get_share_inbox(std::nullopt, std::nullopt)); },
       "Get inbox failed", false, ""},
      {"claim", [](ApiClient& a) { return a.api_claim_share("s"); }, "Claim failed", false, "-"},
      {"list links", [](ApiClient& a) { return drop(a.api_list_share_links()); }, "List share links failed", true, ""},
      {"create link", [](ApiClient& a) { return drop(a.api_create_share_link("p", 1, 1)); }, "Create share link failed",
       true, ""},
      {"revoke link", [](ApiClient& a) { return a.api_revoke_share_link("l"); }, "Revoke share link failed", true, "-"},
      {"share key", [](ApiClient& a) { return drop(a.api_get_share_key("e@x")); }, "Get share key failed", false, ""},
      {"register key", [](ApiClient& a) { return a.api_register_share_key("k"); }, "Register share key failed", false,
       "-"},
      {"quota", [](ApiClient& a) { return drop(a.api_attachment_quota()); }, "Attachment quota failed", false,
       "Failed to parse quota response: "},
      {"init upload", [](ApiClient& a) { return drop(a.api_init_attachment_upload(1)); },
       "Init attachment upload failed", true, "Failed to parse init upload response: "},
      {"confirm upload", [](ApiClient& a) { return a.api_confirm_attachment_upload("a", "k", 1); },
       "Confirm attachment upload failed", true, "-"},
      {"init download", [](ApiClient& a) { return drop(a.api_init_attachment_download("a")); },
       "Init attachment download failed", true, "Failed to parse init download response: "},
      {"delete attachment", [](ApiClient& a) { return a.api_delete_attachment("a"); }, "Delete attachment failed", true,
       "-"},
  };
}

// Every route meets every status on a fresh server, apart from the three pairs skipped below,
// whose statuses have a meaning of their own.
TEST(StatusTable, EveryRouteGivesItsTextForEveryStatus) {
  // 599 has no registered reason phrase and shows the placeholder text. 302 comes without a
  // Location header and must be reported as a failure like the others.
  const std::vector<std::pair<int, std::string>> statuses = {
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {409, "409 Conflict"},
      {500, "500 Internal Server Error"},
      {599, "599 <unknown status code>"},
      {302, "302 Found"},
  };
  for (const RouteCase& rc : route_cases()) {
    for (const auto& [status, status_text] : statuses) {
      SCOPED_TRACE(rc.name + " " + status_text);
      // For these two routes 409 is a sync conflict with its own text and kind, covered by the
      // conflict test below.
      if (status == 409 && (rc.name == "upload" || rc.name == "password update")) continue;
      // A missing share key is an answer, not an error: the lookup succeeds with an empty
      // optional.
      if (status == 404 && rc.name == "share key") continue;
      // The same body is sent for each status, so routes that do not quote the body are shown to
      // leave it out.
      LoopbackServer server({{status, "invalid token"}});
      ApiClient client = authed(server.base_url());
      const Result<void> r = rc.call(client);
      ASSERT_FALSE(r.has_value());
      // With status 500, sending a share gives "Share failed (500 Internal Server Error): invalid
      // token", while claiming one ends after the closing parenthesis.
      std::string expected = rc.failure + " (" + status_text + ")";
      if (rc.with_body) expected += ": invalid token";
      EXPECT_EQ(r.error().message(), expected);
      EXPECT_EQ(r.error().kind(), ErrorKind::http_status);
      // The number is kept beside the text, so callers can test the status without parsing the
      // message.
      EXPECT_EQ(r.error().status(), status);
    }
  }
}

// A 2xx status alone is not enough for routes that need data from the reply. Those that need none
// must succeed whatever the body holds.
TEST(StatusTable, UndecodableSuccessBodiesGiveTheDecodeText) {
  for (const RouteCase& rc : route_cases()) {
    SCOPED_TRACE(rc.name);
    // No bytes at all and a page of HTML: neither is JSON, and both must give the same text.
    for (const std::string body : {"", "<html>hi</html>"}) {
      LoopbackServer server({{200, body}});
      ApiClient client = authed(server.base_url());
      const Result<void> r = rc.call(client);
      // These routes accept the reply on its status alone, so an empty or HTML body is still a
      // success and there is no message to compare.
      if (rc.decode_prefix == "-") {
        EXPECT_TRUE(r.has_value()) << r.error().message();
        continue;
      }
      ASSERT_FALSE(r.has_value());
      const auto seen = server.requests();
      // One request, so no retry follows a reply that does not decode. It also guards the index
      // used to build the expected address.
      ASSERT_EQ(seen.size(), 1u);
      // The message names the full address of the request. For the quota route it is the prefix,
      // then "error decoding response body for url (", the base address, "/api/attachments/quota"
      // and a closing parenthesis.
      EXPECT_EQ(r.error().message(),
                rc.decode_prefix + "error decoding response body for url (" + server.base_url() + seen[0].target + ")");
      EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
    }
  }
}

TEST(StatusTable, BodiesAreReadAsLossyUtf8AndEmptyWhenUnreadable) {
  {
    // 0xFF can never occur in UTF-8, and 0xC3 opens a two-byte sequence that the space cuts short.
    // 0xE2 0x82 is the start of a three-byte sequence that ends with the body.
    LoopbackServer server({{403, "bad \xFF\xC3 end \xE2\x82"}});
    ApiClient client = authed(server.base_url());
    const auto r = client.api_delete_attachment("a");
    ASSERT_FALSE(r);
    // Each broken spot becomes one U+FFFD: two in the middle and a single one for the two bytes at
    // the end. The text between them is kept.
    EXPECT_EQ(r.error().message(),
              "Delete attachment failed (403 Forbidden): bad \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD");
  }
  {
    // The connection ends before the announced body is complete. The status is known by then and
    // stays the main message; the part that did arrive is dropped, so nothing follows the colon.
    LoopbackServer server({{500, "partial", {}, Mode::truncated}});
    ApiClient client = authed(server.base_url());
    const auto r = client.api_delete_attachment("a");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Delete attachment failed (500 Internal Server Error): ");
  }
  {
    // The text is a complete quota reply, so the failure can only come from the broken-off
    // transfer and not from the decoder.
    LoopbackServer server({{200, "{\"used_bytes\":1,\"limit_bytes\":2,\"can_upload\":true}", {}, Mode::truncated}});
    ApiClient client = authed(server.base_url());
    const auto r = client.api_attachment_quota();
    ASSERT_FALSE(r);
    // A body that broke off is a transport failure, not a decoding one.
    EXPECT_TRUE(r.error().message().starts_with("Failed to parse quota response: error reading response body ("))
        << r.error().message();
    EXPECT_EQ(r.error().kind(), ErrorKind::transport);
  }
  // The cap, shown with a small one: moving 64 MiB over loopback is only slow.
  EXPECT_EQ(ApiClientOptions{}.max_reply_bytes, 64u * 1024 * 1024);
  // 64 * 1024 is 65536, the number the message below must quote. Changing one means changing the
  // other.
  constexpr std::size_t kCap = 64 * 1024;
  {
    // A reply beyond the cap has its own kind and says so; one at the cap is read.
    LoopbackServer server({{200, std::string(kCap + 1, ' ')}, {200, std::string(kCap, ' ')}});
    // The cap belongs to the client's options, so the small value affects this client alone.
    ApiClient client = authed(server.base_url(), kRequestTimeout, kCap);
    const auto r = client.api_attachment_quota();
    ASSERT_FALSE(r);
    EXPECT_TRUE(
        r.error().message().starts_with("Failed to parse quota response: response body is larger than 65536 bytes"))
        << r.error().message().substr(0, 200);
    EXPECT_EQ(r.error().kind(), ErrorKind::too_large);
    // The second reply is exactly 65536 spaces. It is read in full and then fails as JSON, so the
    // invalid_input kind shows that the size check let it pass: the cap itself is still allowed.
    const auto at_cap = client.api_attachment_quota();
    ASSERT_FALSE(at_cap);
    EXPECT_EQ(at_cap.error().kind(), ErrorKind::invalid_input) << at_cap.error().message().substr(0, 200);
  }
  {
    // A large error body under the cap becomes a short excerpt of it.
    LoopbackServer server({{500, std::string(kCap - 1, 'e')}});
    // 65535 bytes fit under the cap, so the body is read without a size error and the shortening
    // happens when the message is built.
    ApiClient client = authed(server.base_url(), kRequestTimeout, kCap);
    const auto r = client.api_delete_attachment("a");
    ASSERT_FALSE(r);
    // The excerpt is cut at a byte count and marked with an ellipsis, which comes on top of that
    // count.
    EXPECT_EQ(r.error().message(), "Delete attachment failed (500 Internal Server Error): " +
                                       std::string(kErrorBodyExcerptBytes, 'e') + "\u2026");
  }
}

// Registration first asks which SRP versions the server offers and goes on only if 2 is among
// them. Otherwise the account data must stay on this side.
TEST(StatusTable, CapabilityCheckFailuresSendNoRegistration) {
  struct Case {
    ScriptedReply reply;
    std::string text;
  };
  // A 404 means the server does not know the question, and has its own text. A readable list
  // without 2, empty or not, counts as no support.
  const std::vector<Case> cases = {
      {{404, "nope"}, "The server does not advertise SRP v2; update the server before registering"},
      {{200, "{\"srp_versions\":[1]}"}, "The server does not support SRP v2; update the server before registering"},
      {{200, "{\"srp_versions\":[]}"}, "The server does not support SRP v2; update the server before registering"},
  };
  for (const Case& tc : cases) {
    LoopbackServer server({tc.reply});
    // No token is set: neither the capability query nor registration needs one.
    ApiClient client(server.base_url());
    const auto r = client.api_register_account({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.text);
    // The single request is the capability query; a second one would be the registration going out
    // regardless.
    EXPECT_EQ(server.requests().size(), 1u);
  }
  // A string where the list belongs is a reply that does not decode, unlike the empty list above,
  // which decodes and merely lacks the version.
  LoopbackServer server({{200, "{\"srp_versions\":\"2\"}"}});
  ApiClient client(server.base_url());
  const auto r = client.api_register_account({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid SRP capability response: error decoding response body for url (" +
                                     server.base_url() + "/api/auth/capabilities)");
  // The 2 may stand anywhere in the list, and other versions beside it do no harm.
  for (const char* ok : {"{\"srp_versions\":[1,2]}", "{\"srp_versions\":[2]}"}) {
    // The second reply answers the registration itself, so two recorded requests mean that the
    // check passed.
    LoopbackServer s2({{200, ok}, {409, "Account already exists"}});
    ApiClient c2(s2.base_url());
    const auto reg = c2.api_register_account({});
    ASSERT_FALSE(reg);
    EXPECT_EQ(reg.error().message(), "Registration failed (409 Conflict): Account already exists");
    EXPECT_EQ(reg.error().status(), 409);
    // This 409 gets a kind of its own, so callers can recognise a taken account without reading
    // the text. Message form and status number stay as for other HTTP failures.
    EXPECT_EQ(reg.error().kind(), ErrorKind::account_exists);
    EXPECT_EQ(s2.requests().size(), 2u);
  }
}

// ---- authentication ---------------------------------------------------------

TEST(Authentication, BearerCallsWithoutTokenSendNothing) {
  // One scripted reply is enough for several requests: the server repeats its last reply once the
  // script has run out. Later tests depend on this too.
  LoopbackServer server({{200, "{}"}});
  for (const RouteCase& rc : route_cases()) {
    SCOPED_TRACE(rc.name);
    // A new client per route has neither token, so nothing that one route stores can help the
    // next.
    ApiClient client(server.base_url());
    const Result<void> r = rc.call(client);
    const bool is_public =
        rc.name == "login start" || rc.name == "login finish" || rc.name == "refresh" || rc.name == "pairing status";
    // Whether these calls succeed is left open, because an empty object does not decode for all of
    // them. That they were sent is counted at the end.
    if (is_public) continue;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Not authenticated");
    // The missing token is noticed before any traffic and has a kind distinct from a 401 sent by
    // the server.
    EXPECT_EQ(r.error().kind(), ErrorKind::not_authenticated);
  }
  // Only the public calls reached the server.
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(Authentication, EmptyTokenStillCountsAndRefreshNeedsItsToken) {
  LoopbackServer server({{200, "[]"}});
  ApiClient client(server.base_url());
  // Refreshing depends on the refresh token alone. Without one it fails locally, and the empty
  // request list confirms that nothing went out.
  const auto none = client.api_refresh_tokens();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No refresh token available");
  EXPECT_TRUE(server.requests().empty());

  // A token that is set but empty is not the same as no token: the call goes ahead and the server
  // gets to judge it.
  client.set_access_token("");
  ASSERT_TRUE(client.api_list_devices());
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto auth = seen[0].header("authorization");
  ASSERT_TRUE(auth.has_value());
  // Just the scheme is compared, since an empty token leaves at most whitespace behind it, which
  // header parsing may trim.
  EXPECT_TRUE(auth->starts_with("Bearer"));
}

TEST(Authentication, TokensChangeOnlyWhereTheyShould) {
  {
    // The reply brings an access token and no refresh token, so the first is replaced and the
    // stored second one has to survive.
    LoopbackServer server({{200, "{\"token\":\"t2\",\"server_proof_m2\":\"x\"}"}});
    ApiClient client(server.base_url());
    client.set_refresh_token("old");
    ASSERT_TRUE(client.api_login_finish({}));
    EXPECT_EQ(client.access_token(), SecretString("t2"));
    EXPECT_EQ(client.refresh_token(), SecretString("old"));
  }
  {
    // A rejected refresh, then an accepted one whose body does not decode. Neither may touch the
    // stored tokens, although the second body does contain a token field.
    LoopbackServer server({{401, "nope"}, {200, "{\"token\":\"a\"}"}});
    ApiClient client(server.base_url());
    client.set_access_token("a0");
    client.set_refresh_token("r0");
    EXPECT_EQ(client.api_refresh_tokens().error().message(), "Token refresh failed (401 Unauthorized)");
    const auto bad = client.api_refresh_tokens();
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("Failed to parse refresh response: error decoding response body"));
    // Checked after both failures: storing half of a reply would leave an access token that does
    // not belong with the refresh token.
    EXPECT_EQ(client.access_token(), SecretString("a0"));
    EXPECT_EQ(client.refresh_token(), SecretString("r0"));
  }
  {
    // Three password updates in a row: one that succeeds and renews both tokens, one that is
    // refused, and one with status 200 whose reply lacks the refresh token.
    LoopbackServer server({{200, "{\"revision\":3,\"access_token\":\"na\",\"refresh_token\":\"nr\"}"},
                           {403, "step-up expired"},
                           {200, "{\"revision\":3,\"access_token\":\"x\"}"}});
    ApiClient client = authed(server.base_url());
    const auto ok = client.api_update_password({});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->revision, 3u);
    // The new pair replaces "tok-1" and fills the refresh token that authed() left unset.
    EXPECT_EQ(client.access_token(), SecretString("na"));
    EXPECT_EQ(client.refresh_token(), SecretString("nr"));
    EXPECT_EQ(client.api_update_password({}).error().message(),
              "Password update failed (403 Forbidden): step-up expired");
    // The server reported success but the reply could not be read, so the text calls the response
    // unknown and does not claim that the update failed.
    const auto unknown = client.api_update_password({});
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().message().starts_with(
        "Network response unknown: failed to parse password update: error decoding response body"));
    // The access token "x" from the incomplete reply was not taken. The pair is stored together or
    // not at all.
    EXPECT_EQ(client.access_token(), SecretString("na"));
  }
}

// ---- special statuses and revisions ----------------------------------------

TEST(Revisions, ConflictsCarryTheServersRevision) {
  model::EncryptedVaultContainer c{};
  // This is what the client believes the revision to be, and the value reported when the conflict
  // body cannot be read.
  c.server_revision = 5;
  struct Case {
    std::string body;
    std::uint64_t revision;
  };
  // A complete body gives 17. An empty one falls back to 5, and so does the one with 7, because
  // without its message field it does not decode as a whole. The array is read by position, the
  // revision first, and gives 9.
  for (const Case& tc : std::vector<Case>{{"{\"current_revision\":17,\"message\":\"m\"}", 17},
                                          {"", 5},
                                          {"{\"current_revision\":7}", 5},
                                          {"[9,\"m\"]", 9}}) {
    SCOPED_TRACE(tc.body);
    // The one reply is repeated, so the upload and the password update below get the same
    // conflict.
    LoopbackServer server({{409, tc.body}});
    ApiClient client = authed(server.base_url());
    // The out-parameter gives callers the revision as a number; the message carries it only as
    // text.
    SyncConflict conflict;
    const auto up = client.api_upload_vault(c, std::nullopt, &conflict);
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().message(),
              "Sync conflict at revision " + std::to_string(tc.revision) + ": download, merge, and retry");
    EXPECT_EQ(up.error().kind(), ErrorKind::sync_conflict);
    EXPECT_EQ(conflict.current_revision, tc.revision);

    UpdatePasswordRequest req;
    // The password route takes its fallback from the request and not from a container, so it is
    // set to the same 5.
    req.expected_revision = 5;
    SyncConflict pw_conflict;
    const auto pw = client.api_update_password(req, &pw_conflict);
    ASSERT_FALSE(pw);
    EXPECT_EQ(pw.error().kind(), ErrorKind::sync_conflict);
    EXPECT_EQ(pw_conflict.current_revision, tc.revision);
  }
}

TEST(Revisions, OnlyAPlainUnsignedIntegerIsARevision) {
  struct Case {
    std::string body;
    std::optional<std::uint64_t> revision;
  };
  // 42.0 and 4e1 are whole numbers in value but written as floating point, and are rejected like
  // the string, the negative and the null. Zero is a valid revision and must not be taken for a
  // missing one, and the largest 64-bit value must arrive without rounding.
  const std::vector<Case> cases = {
      {"{\"revision\":42}", 42},
      {"{\"revision\":0}", 0},
      {"{\"revision\":18446744073709551615}", 18446744073709551615ull},
      {"{\"revision\":\"42\"}", std::nullopt},
      {"{\"revision\":-1}", std::nullopt},
      {"{\"revision\":42.0}", std::nullopt},
      {"{\"revision\":4e1}", std::nullopt},
      {"{\"revision\":null}", std::nullopt},
      {"{}", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    LoopbackServer server({{200, tc.body}});
    ApiClient client = authed(server.base_url());
    // Both routes read the same field, so each body is given to both: first the upload, then the
    // plain query, served by the repeated reply.
    const auto up = client.api_upload_vault({}, std::nullopt);
    const auto rev = client.api_get_vault_revision();
    if (tc.revision) {
      ASSERT_TRUE(up);
      EXPECT_EQ(*up, *tc.revision);
      ASSERT_TRUE(rev);
      EXPECT_EQ(*rev, *tc.revision);
    } else {
      // A field of the wrong type reads as absent. The upload text says that the upload itself
      // succeeded, since the status was 200 and only the number is lacking.
      EXPECT_EQ(up.error().message(), "Upload succeeded but revision was missing");
      EXPECT_EQ(rev.error().message(), "Missing revision");
    }
  }
  // This is not JSON at all, so the decode text applies and not the one for a missing field. The
  // upload adds its prefix; the revision query has none.
  LoopbackServer server({{200, "revision: 4"}});
  ApiClient client = authed(server.base_url());
  EXPECT_EQ(
      client.api_upload_vault({}, std::nullopt).error().message(),
      "Failed to parse upload response: error decoding response body for url (" + server.base_url() + "/api/vault)");
  EXPECT_EQ(client.api_get_vault_revision().error().message(),
            "error decoding response body for url (" + server.base_url() + "/api/vault/revision)");
}

// ---- sharing replies ----------------------------------------------------------

TEST(Sharing, ShareKeyLookup) {
  {
    LoopbackServer server({{404, "none"}});
    ApiClient client = authed(server.base_url());
    const auto r = client.api_get_share_key("a@b");
    ASSERT_TRUE(r);
    // Two layers: the result holds a value, meaning that the lookup worked, and the optional
    // inside is empty, meaning that no key exists.
    EXPECT_FALSE(r->has_value());
  }
  struct Case {
    std::string body;
    std::string error;
    std::optional<std::string> email;
  };
  // The email is trimmed and lowercased; the no-break space counts as blank. The literal is split
  // after \xA0 because the B that follows is a hex digit and would join the escape. An email that
  // is absent or not a string is simply left out, but user_id must be an integer. It is checked
  // before public_key: -7 passes, so the last case complains about the key.
  const std::vector<Case> cases = {
      {"{\"user_id\":7,\"email\":\" \xC2\xA0"
       "Bob@X.Org\\t\",\"public_key\":\"pk\"}",
       "", "bob@x.org"},
      {"{\"user_id\":7,\"public_key\":\"pk\"}", "", std::nullopt},
      {"{\"user_id\":7,\"email\":3,\"public_key\":\"pk\"}", "", std::nullopt},
      {"{\"user_id\":\"7\",\"public_key\":\"pk\"}", "Missing user_id", std::nullopt},
      {"{\"user_id\":7.0,\"public_key\":\"pk\"}", "Missing user_id", std::nullopt},
      {"{\"user_id\":-7}", "Missing public_key", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    LoopbackServer server({{200, tc.body}});
    ApiClient client = authed(server.base_url());
    const auto r = client.api_get_share_key("a@b");
    // An empty error text marks the cases that must succeed.
    if (!tc.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), tc.error);
      continue;
    }
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->user_id, 7);
    EXPECT_EQ((*r)->email, tc.email);
    EXPECT_EQ((*r)->public_key, "pk");
  }
}

// One unreadable entry does not spoil the list, but a reply without a list is an error.
TEST(Sharing, LinkListsSkipWhatDoesNotRead) {
  // Replies are used in call order: two for listing, two for creating. In the first list, "b" has
  // no revoked flag, "d" has a fractional creation time and the last element is not an object, so
  // those three are left out.
  LoopbackServer server({{200,
                          "{\"links\":[{\"id\":\"a\",\"created_at\":1,\"expires_at\":null,\"max_claims\":2,"
                          "\"claim_count\":0,\"revoked\":false},{\"id\":\"b\",\"created_at\":1,\"max_claims\":2,"
                          "\"claim_count\":0},{\"id\":\"c\",\"created_at\":-5,\"expires_at\":9,\"max_claims\":"
                          "4294967297,\"claim_count\":1,\"revoked\":true},{\"id\":\"d\",\"created_at\":1.5,"
                          "\"max_claims\":1,\"claim_count\":1,\"revoked\":true},7]}"},
                         {200, "{\"links\":null}"},
                         {200, "{\"share_id\":\"s1\"}"},
                         {200, "{\"share_id\":5,\"expires_at\":3}"}});
  ApiClient client = authed(server.base_url());
  const auto links = client.api_list_share_links();
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 2u);
  EXPECT_EQ((*links)[0], (ShareLinkInfo{"a", 1, std::nullopt, 2, 0, false}));
  // 4294967297 is 2^32 + 1 and arrives here as 1, its low 32 bits. The negative creation time is
  // kept as it is.
  EXPECT_EQ((*links)[1], (ShareLinkInfo{"c", -5, 9, 1, 1, true}));
  // A null in place of the list is reported and not treated as an empty list.
  EXPECT_EQ(client.api_list_share_links().error().message(), "Missing links array");
  const auto created = client.api_create_share_link("p", 1, 1);
  ASSERT_TRUE(created);
  // The expiry may be absent and is then empty. The share id may not: the next reply has a number
  // there, which counts as missing.
  EXPECT_EQ(*created, (CreatedShareLink{"s1", std::nullopt}));
  EXPECT_EQ(client.api_create_share_link("p", 1, 1).error().message(), "Missing share_id");
}

// Builds one inbox entry with all its fields present, so that it is not dropped for being
// incomplete. Only the id depends on the argument; the paging tests count entries and do not
// compare them.
std::string inbox_item(int i) {
  return "{\"id\":\"i" + std::to_string(i) +
         "\",\"sender_email\":\"s@x\",\"encrypted_payload\":\"p\",\"wrapped_key\":\"w\",\"wrapped_key_nonce\":\"n\","
         "\"ephemeral_pub\":\"e\",\"permissions\":{\"can_view\":true,\"can_edit\":false,\"can_reshare\":false,"
         "\"show_password\":false},\"item_type\":\"Entry\",\"created_at\":1,\"expires_at\":null}";
}

// Fetching everything follows next_cursor from page to page. The four blocks cover its ends: no
// cursor, an empty cursor, a failing page and a cursor that never runs out.
TEST(Sharing, InboxPagingStopsWhereItShould) {
  {
    LoopbackServer server({{200, "{\"items\":[" + inbox_item(1) + "," + inbox_item(2) + "," + inbox_item(3) + "]}"}});
    ApiClient client = authed(server.base_url());
    const auto all = client.api_fetch_share_inbox_all();
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(all->size(), 3u);
    EXPECT_EQ(server.requests().size(), 1u);
    // The fetch asks for 100 entries a page. Fewer coming back does not matter for stopping; the
    // absent cursor does.
    EXPECT_EQ(server.requests()[0].target, "/api/share/inbox?limit=100");
  }
  {
    // The first cursor contains a space to show that it is encoded when sent back, as c%201. The
    // second page's empty cursor counts as the end and must not lead to a third request.
    LoopbackServer server({{200, "{\"items\":[" + inbox_item(1) + "],\"next_cursor\":\"c 1\"}"},
                           {200, "{\"items\":[" + inbox_item(2) + "],\"next_cursor\":\"\"}"}});
    ApiClient client = authed(server.base_url());
    const auto all = client.api_fetch_share_inbox_all();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].target, "/api/share/inbox?limit=100&cursor=c%201");
  }
  {
    // A failure on a later page fails the whole fetch. The entry already read is not handed out,
    // so a caller cannot mistake part of the inbox for all of it.
    LoopbackServer server({{200, "{\"items\":[" + inbox_item(1) + "],\"next_cursor\":\"more\"}"}, {401, "x"}});
    ApiClient client = authed(server.base_url());
    const auto all = client.api_fetch_share_inbox_all();
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().message(), "Get inbox failed (401 Unauthorized)");
  }
  {
    // The only reply repeats forever and always names a next page, so without a limit the loop
    // would not end. With one entry a page, 1000 requests and 1000 entries coincide.
    LoopbackServer server({{200, "{\"items\":[" + inbox_item(1) + "],\"next_cursor\":\"more\"}"}});
    ApiClient client = authed(server.base_url());
    const auto all = client.api_fetch_share_inbox_all();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 1000u);
    EXPECT_EQ(server.requests().size(), 1000u);
  }
}

// ---- addresses and transport ------------------------------------------------

TEST(Addresses, LegacyServerRule) {
  const std::string legacy(kLegacyServerUrl);
  const std::string current(kDefaultServerUrl);
  EXPECT_EQ(ApiClient(legacy).base_url(), current);
  // Any number of trailing slashes still counts as the old address, and none of them survives the
  // replacement.
  EXPECT_EQ(ApiClient(legacy + "///").base_url(), current);
  // The comparison is by exact letters: a spelling in another case is left as the user wrote it,
  // even though hosts ignore case.
  EXPECT_EQ(ApiClient("HTTPS://SYNC.pemberdax.app").base_url(), "HTTPS://SYNC.pemberdax.app");
  // With a path behind it the address is no longer the bare old one and is kept.
  EXPECT_EQ(ApiClient(legacy + "/v1").base_url(), legacy + "/v1");
  // Slashes are dropped only while matching the old address. Other addresses keep theirs, with the
  // effect shown in the next test.
  EXPECT_EQ(ApiClient("https://example.org/").base_url(), "https://example.org/");
}

TEST(Addresses, TrailingSlashDoublesTheSlash) {
  LoopbackServer server({{200, "{}"}});
  ApiClient client(server.base_url() + "/");
  (void)client.api_login_start({});
  ASSERT_EQ(server.requests().size(), 1u);
  // The route is appended to the base as it stands, and routes begin with a slash of their own.
  // Trimming the base would change the path that servers see.
  EXPECT_EQ(server.requests()[0].target, "//api/auth/login/start");
}

TEST(Addresses, UnsafeAddressesAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string base;
    std::string text;  // what the call fails with
  };
  const std::vector<Case> cases = {
      {"http://example.com",
       "Network error: builder error (plain http is accepted only for loopback addresses; use https) for url "
       "(http://example.com/api/devices)"},
      {"http://128.0.0.1:8080",
       "Network error: builder error (plain http is accepted only for loopback addresses; use https) for url "
       "(http://128.0.0.1:8080/api/devices)"},
      {"ftp://127.0.0.1",
       "Network error: builder error (unsupported URL scheme; use https) for url "
       "(ftp://127.0.0.1/api/devices)"},
      {"https://user:pw@example.com",
       "Network error: builder error (the address must not carry a user name or password) for url "
       "(https://user:pw@example.com/api/devices)"},
      {"https://example.com?x=1",
       "Network error: builder error (the address must not have a query) for url "
       "(https://example.com?x=1/api/devices)"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.base);
    // The same rule can be asked in advance, without a client, for instance before an address is
    // saved.
    EXPECT_FALSE(ApiClient::check_base_url(tc.base));
    ApiClient client = authed(tc.base);
    const auto r = client.api_list_devices();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.text);
    // Nothing was sent, so this is bad input and not a transport failure, although the text begins
    // with "Network error".
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
  }
  // Without a scheme the address cannot be read as a URL. Pairing status is used because it needs
  // no token.
  ApiClient no_scheme("example.com");
  const auto r = no_scheme.api_pairing_status("p", "s");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Network error: builder error (")) << r.error().message();
  // There is no usable address to show, so the message ends without the part that names it.
  EXPECT_EQ(r.error().message().find("for url"), std::string::npos);
  // Registration meets the refusal in its capability query, which puts its own words in front.
  ApiClient cap("example.com");
  EXPECT_TRUE(cap.api_register_account({}).error().message().starts_with(
      "Network error while checking SRP capability: builder error"));

  // Plain http is allowed for the whole 127 block, for localhost in any letter case and for the
  // IPv6 loopback. A port and a base path are fine with https.
  for (const char* ok : {"https://example.com", "https://example.com:8443/base/", "http://127.0.0.1:1",
                         "http://127.9.8.7", "http://localhost:5", "http://LOCALHOST", "http://[::1]:80"}) {
    EXPECT_TRUE(ApiClient::check_base_url(ok)) << ok;
  }
  const auto refused = ApiClient::check_base_url("http://10.0.0.1");
  ASSERT_FALSE(refused);
  // The reason is the same as in a failing call, but the check puts its own words before it and
  // names no URL.
  EXPECT_EQ(refused.error().message(),
            "Invalid server address: plain http is accepted only for loopback addresses; use https");
}

TEST(Transport, RedirectsAreNotFollowed) {
  // This server would answer the device list properly, so a followed redirect would show up as a
  // success.
  LoopbackServer target({{200, "[]"}});
  // Two kinds of redirect: 302 for a read, and 307, which asks for the same method and body to be
  // sent again and so would pass the vault on.
  LoopbackServer server({{302, "", {{"Location", target.base_url() + "/api/devices"}}},
                         {307, "", {{"Location", target.base_url() + "/api/vault"}}}});
  ApiClient client = authed(server.base_url());
  const auto r = client.api_list_devices();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "List devices failed (302 Found)");
  const auto up = client.api_upload_vault({}, std::nullopt);
  EXPECT_EQ(up.error().message(), "Failed to upload vault (307 Temporary Redirect)");
  // Neither the bearer token nor the vault reached the other address.
  EXPECT_TRUE(target.requests().empty());
}

TEST(Transport, FailuresWithoutAnAnswer) {
  {
    LoopbackServer server({{200, "", {}, Mode::silent}});
    // The server takes the request and never answers, so the short timeout ends the wait; with the
    // default one the test would hang for that long.
    ApiClient client = authed(server.base_url(), std::chrono::milliseconds(300));
    const auto r = client.api_list_devices();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("Network error: error sending request")) << r.error().message();
    // Only the two ends of the text are compared. The cause in between comes from the transport
    // and differs between failures.
    EXPECT_TRUE(r.error().message().ends_with(" for url (" + server.base_url() + "/api/devices)"));
    EXPECT_EQ(r.error().kind(), ErrorKind::transport);
    const auto pw = client.api_update_password({});
    ASSERT_FALSE(pw);
    // A password update that got no answer may still have been carried out, so its text says that
    // the result is unknown.
    EXPECT_TRUE(pw.error().message().starts_with("Network error (result unknown): error sending request"));
  }
  {
    // A connection closed without a reply gives the same text and kind as a timeout.
    LoopbackServer server({{200, "", {}, Mode::close}});
    ApiClient client = authed(server.base_url());
    const auto r = client.api_download_vault();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("Network error: error sending request"));
    EXPECT_EQ(r.error().kind(), ErrorKind::transport);
  }
  {
    // Nothing listens at the port: the host itself says no service is there.
    ApiClient client = authed("http://127.0.0.1:" + std::to_string(testing::closed_port()));
    const auto r = client.api_register_account({});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("Network error while checking SRP capability: error sending request"));
    // A refused connection is set apart from other transport failures: here it is known that
    // nothing is running at the address, while a timeout leaves that open.
    EXPECT_EQ(r.error().kind(), ErrorKind::no_service);
  }
}

TEST(Transport, ANameTheResolverDoesNotKnowHasNoServiceThere) {
  // The ".invalid" names never exist; the check needs a resolver that says so
  // (one that cannot be asked leaves a network problem, which is no answer).
  const char* name = "no-such-cloud.invalid";
  // Zeroed hints leave the address family open, so IPv4 and IPv6 are both asked for.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int answer = ::getaddrinfo(name, nullptr, &hints, &found);
  // Some resolvers answer even for names that do not exist. The list they return has to be freed
  // before the test is skipped.
  if (found != nullptr) ::freeaddrinfo(found);
  // Only this code means that the name is unknown. Any other answer, success included, says
  // nothing about the client and skips the test.
  if (answer != EAI_NONAME)
    GTEST_SKIP() << "this machine's resolver gives no answer for " << name << " (" << answer << ")";
  // It has to be https: plain http to a name other than localhost is refused before the resolver
  // is asked.
  ApiClient client = authed(std::string("https://") + name);
  const auto r = client.api_list_devices();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::no_service) << r.error().message();
}

TEST(Transport, ChangesGoOutOnceWhenAKeptConnectionIsDropped) {
  // The server drops the connection kept from the first request as the
  // second arrives on it: whether it acted on that request is unknown, so a
  // change must not be sent again; a read may be.
  struct Case {
    std::string method;
    std::function<bool(ApiClient&)> call;
    ScriptedReply reply;
    // How often the request may arrive after the first one that opened the connection: once for a
    // change, twice for a read.
    std::size_t sends;
  };
  // The changes must succeed although they arrive just once, so they cannot have depended on the
  // connection that the server drops. The read is seen on the dropped connection and then again.
  const std::vector<Case> cases = {
      {"POST", [](ApiClient& c) { return c.api_delete_attachment("a").has_value(); }, {204, ""}, 1},
      {"PUT",
       [](ApiClient& c) { return c.api_upload_vault({}, std::nullopt).has_value(); },
       {200, "{\"revision\":4}"},
       1},
      {"GET", [](ApiClient& c) { return c.api_get_vault_revision().has_value(); }, {200, "{\"revision\":4}"}, 2},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method);
    LoopbackServer server({{200, "{\"revision\":3}", {}, Mode::kept_alive}, tc.reply});
    ApiClient client = authed(server.base_url());
    // Opens the connection that is kept. Revision 3 differs from the 4 in the later replies, so
    // the two answers cannot be confused.
    ASSERT_EQ(client.api_get_vault_revision().value_or(0), 3u);
    EXPECT_TRUE(tc.call(client));
    const std::vector<RecordedRequest> seen = server.requests();
    // One opening request plus the expected sends: 2 in total for POST and PUT, 3 for GET.
    EXPECT_EQ(seen.size(), 1 + tc.sends);
    // Starts at 1 because the opening request is always a GET.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].method, tc.method);
  }
}

TEST(Transport, CertificatesAndHostNamesAreChecked) {
  const std::string script = PEMBERDAX_TEST_DATA_DIR "/tls_server.py";
  struct Case {
    std::string mode;
    bool trust_ca;
    bool ok;
  };
  // The three cases vary one thing at a time: everything in order, the same server without its CA
  // being trusted, and the trusted CA with the server in its other mode. The last shows that a
  // trusted issuer alone is not enough.
  for (const Case& tc : std::vector<Case>{{"good", true, true}, {"good", false, false}, {"wrong", true, false}}) {
    SCOPED_TRACE(tc.mode + (tc.trust_ca ? " trusted" : " untrusted"));
    // Declared before the server, which is given this directory, so the server is destroyed first
    // and the directory after it.
    testing::TempDir dir;
    testing::PythonServer server({script, dir.path().string(), tc.mode});
    // Without a port the script did not start, and the failures expected below would then come
    // about for the wrong reason.
    ASSERT_GT(server.port(), 0);
    ApiClientOptions options;
    // The CA file lies in the directory handed to the script. Without this option the client has
    // no reason to trust the certificate.
    if (tc.trust_ca) options.ca_file = (dir.path() / "ca.pem").string();
    ApiClient client("https://127.0.0.1:" + std::to_string(server.port()), options);
    client.set_access_token("t");
    const auto r = client.api_list_devices();
    if (tc.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(r->empty());
    } else {
      ASSERT_FALSE(r);
      // A failed certificate check counts as a transport failure with the usual text for a request
      // that could not be sent. No reply is read from such a server.
      EXPECT_EQ(r.error().kind(), ErrorKind::transport);
      EXPECT_TRUE(r.error().message().starts_with("Network error: error sending request")) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace pemberdax::cloud
