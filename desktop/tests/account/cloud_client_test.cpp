// The session's cloud client against the fake service: the refresh-and-retry
// rule read from the HTTP status, the sign-in ladder, and tokens that stay
// with the server that issued them.

#include "fixture.hpp"

namespace pemberdax::account::testing {
namespace {

// These tests mostly judge the client by the requests the fake service recorded: the counts per
// route tell whether a token was reused, refreshed or replaced by a password login. The log is
// emptied between steps where a count must cover one step only.
class CloudClientTest : public CloudFixture {};

// One row holds the faults queued before the call and the traffic expected after it. The revision
// count includes the first try, so 2 means one retry.
struct RetryCase {
  const char* name;
  std::vector<std::string> faults;  // on GET /api/vault/revision
  bool with_refresh_token;
  bool ok;
  std::size_t revision_calls;
  std::size_t refresh_calls;
};

TEST_F(CloudClientTest, RefreshAndRetryFollowTheStatusOnly) {
  const std::string r401 = R"({"route":"GET /api/vault/revision","status":401,"body":{"error":"invalid token"}})";
  // The body repeats the words of a 401 under status 403, so a rule that searched the text would
  // refresh here by mistake.
  const std::string r403 =
      R"({"route":"GET /api/vault/revision","status":403,"body":"401 unauthorized invalid token"})";
  // In the first row the 401 meets the first call, one refresh follows and the second call
  // succeeds: 2 and 1. In the third row the retry gets a 401 too, and that is final: no second
  // refresh. Without a refresh token the first 401 is already the result: 1 and 0.
  const RetryCase cases[] = {
      {"401 then fine", {r401}, true, true, 2, 1},
      {"403 whose text says 401", {r403}, true, false, 1, 0},
      {"401 twice", {r401, r401}, true, false, 2, 1},
      {"401 without refresh token", {r401}, false, false, 1, 0},
  };
  seed_account();
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    cloud().reset();
    seed_account();
    // The log is emptied after seeding, so the counts below belong to this row alone.
    cloud().control("DELETE", "requests");
    for (const auto& f : c.faults) cloud().fault(f);
    auto [access, refresh] = issue_tokens();
    Device d;
    cloud::ApiClient client = d.session->services().make_client(url());
    client.set_access_token(access);
    if (c.with_refresh_token) client.set_refresh_token(refresh);
    int callbacks = 0;
    // The second callable receives the new token pair after a refresh, which is where a caller can
    // store it.
    auto result = with_token_refresh(
        client, [](cloud::ApiClient& cl) { return cl.api_get_vault_revision(); },
        [&](std::string_view a, std::optional<std::string_view> r) {
          ++callbacks;
          EXPECT_FALSE(a.empty());
          EXPECT_TRUE(r.has_value());
        });
    EXPECT_EQ(result.has_value(), c.ok) << (result ? "" : result.error().message());
    EXPECT_EQ(count("GET /api/vault/revision"), c.revision_calls);
    EXPECT_EQ(count("POST /api/auth/refresh"), c.refresh_calls);
    // No row makes the refresh itself fail, so each refresh must reach the callback exactly once.
    EXPECT_EQ(callbacks, static_cast<int>(c.refresh_calls));
  }
}

TEST_F(CloudClientTest, FailedRefreshIsTheResult) {
  seed_account();
  auto [access, refresh] = issue_tokens();
  cloud().fault(R"({"route":"GET /api/vault/revision","status":401,"body":"expired"})");
  // The first fault forces a refresh and this one refuses it. The caller must then see the refresh
  // error, not the original "expired" reply.
  cloud().fault(R"({"route":"POST /api/auth/refresh","status":401,"body":"gone"})");
  Device d;
  cloud::ApiClient client = d.session->services().make_client(url());
  client.set_access_token(access);
  client.set_refresh_token(refresh);
  auto result = with_token_refresh(client, [](cloud::ApiClient& c) { return c.api_get_vault_revision(); }, {});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("Token refresh failed (401")) << result.error().message();
}

TEST_F(CloudClientTest, SignInLadder) {
  seed_account();
  Device d;
  // Nothing stored: a password login, with this program's device name.
  ASSERT_TRUE(refresh_cloud_login(*d.account, kEmail, kPassword, kSecretKey, url(), false, std::nullopt));
  // One finish request stands for one complete password login; the later steps use the same count
  // to show that none took place.
  auto finishes = cloud().requests("POST /api/auth/login/finish");
  ASSERT_EQ(finishes.size(), 1u);
  auto starts = cloud().requests("POST /api/auth/login/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0].as_object().find("body")->as_string().find("\"device_name\":\"Pemberdax Desktop\""),
            std::string::npos);
  EXPECT_TRUE(d.with_state([](auto& s) { return s.has_cloud_session(); }));

  // Fresh (same account written differently): no request at all.
  cloud().control("DELETE", "requests");
  // The manual clock has not moved since the login, and the email differs only in case and outer
  // spaces, so the session still counts as fresh for this account.
  ASSERT_TRUE(
      refresh_cloud_login(*d.account, "  ALICE@example.com ", kPassword, kSecretKey, url(), false, std::nullopt));
  EXPECT_TRUE(cloud().requests().empty());

  // Stale: the stored refresh token is used, no password login.
  d.mono.advance(std::chrono::seconds(120));
  // The log was empty after the previous step, so the counts below cover this call alone.
  ASSERT_TRUE(refresh_cloud_login(*d.account, kEmail, kPassword, kSecretKey, url(), false, std::nullopt));
  EXPECT_EQ(count("POST /api/auth/refresh"), 1u);
  EXPECT_EQ(count("POST /api/auth/login/finish"), 0u);

  // Every token refused: back to the password.
  d.mono.advance(std::chrono::seconds(300));
  // The control call makes the fake refuse the refresh token as well. The clock has moved on
  // again, so the session is stale and neither token can carry the sign-in.
  cloud().control("POST", "expire-tokens", R"({"refresh":true})");
  cloud().control("DELETE", "requests");
  ASSERT_TRUE(refresh_cloud_login(*d.account, kEmail, kPassword, kSecretKey, url(), false, std::nullopt));
  EXPECT_EQ(count("POST /api/auth/login/finish"), 1u);

  // A generation that moved: refused before any request.
  cloud().control("DELETE", "requests");
  // The 99 does not match the session's generation; the earlier calls pass nullopt and so expect
  // no particular one.
  auto r = refresh_cloud_login(*d.account, kEmail, kPassword, kSecretKey, url(), true, 99);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kSessionInvalidatedBeforeAuth);
  EXPECT_TRUE(cloud().requests().empty());
}

TEST_F(CloudClientTest, TokensStayWithTheirServer) {
  seed_account();
  Device d;
  auto [access, refresh] = issue_tokens();
  ASSERT_TRUE(store_access_token_for(*d.account, kEmail, url(), access));
  ASSERT_TRUE(store_refresh_token_for(*d.account, kEmail, url(), refresh));
  const std::string other = "http://127.0.0.2:" + url().substr(url().rfind(':') + 1);

  // The dereference reads a load that succeeded but found nothing: a token of another server is
  // treated as absent, not as an error.
  EXPECT_FALSE(*load_access_token_for(*d.account, kEmail, other));
  EXPECT_FALSE(build_client(*d.account, other, std::nullopt, kEmail).refresh_token());
  // A trailing slash does not make it another server, so the refresh token is still attached.
  EXPECT_TRUE(build_client(*d.account, url() + "/", std::nullopt, kEmail).refresh_token());

  // The refused restore must leave the session signed out, which the next line checks before the
  // right server is tried.
  EXPECT_EQ(restore_cloud_session_cmd(*d.account, kEmail, other), false);
  EXPECT_FALSE(d.with_state([](auto& s) { return s.has_cloud_session(); }));
  EXPECT_EQ(restore_cloud_session_cmd(*d.account, kEmail, url()), true);
  EXPECT_EQ(d.with_state([](auto& s) { return std::string(s.access_token->view()); }), access);

  // A value stored without its server (an older form) is not sent anywhere.
  ASSERT_TRUE(d.store.store_access_token(kEmail, access));
  EXPECT_FALSE(*load_access_token_for(*d.account, kEmail, url()));

  // The signed-in session's token is not offered to another server: a
  // login ladder towards it starts from the password.
  cloud().control("DELETE", "requests");
  // The restore above left the session signed in to url(). The empty log afterwards shows that the
  // attempt towards the other address sent nothing to the first server either.
  auto r = refresh_cloud_login(*d.account, kEmail, kPassword, kSecretKey, other, false, std::nullopt);
  EXPECT_FALSE(r);  // nothing listens there
  EXPECT_TRUE(cloud().requests().empty());
}

TEST_F(CloudClientTest, SmallRoutines) {
  TempDir dir("pdx-marker");
  const auto vault = dir.path() / "sub" / "vault.db";
  // The flag alone is enough to make a sync pending; without it the marker file decides. The
  // folder "sub" does not exist at this point.
  EXPECT_FALSE(is_sync_pending(false, vault));
  EXPECT_TRUE(is_sync_pending(true, vault));
  // Beside the vault file only: a folder that is gone is not made for it.
  auto nowhere = write_sync_pending_marker(vault);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().kind(), ErrorKind::storage_missing) << nowhere.error().message();
  EXPECT_FALSE(std::filesystem::exists(vault.parent_path()));
  std::filesystem::create_directories(vault.parent_path());
  ASSERT_TRUE(write_sync_pending_marker(vault));
  EXPECT_TRUE(is_sync_pending(false, vault));
  std::ifstream in(storage::sync_pending_marker_path(vault), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "pending");

  std::filesystem::create_directories(dir.path() / "d" / "vault.db.sync-pending");
  // A folder in the marker's place counts as well, so the check is for existence and not for a
  // regular file.
  EXPECT_TRUE(is_sync_pending(false, dir.path() / "d" / "vault.db"));

  session::SessionState s;
  s.vault_path = "/held/vault.db";
  // Trimming only decides whether the path is blank. A blank one falls back to the session's path,
  // while " x " is used with its spaces.
  EXPECT_EQ(resolve_vault_path("   ", s), std::filesystem::path("/held/vault.db"));
  EXPECT_EQ(resolve_vault_path(" x ", s), std::filesystem::path(" x "));

  // Scheme and host become lower case, and the default port 443 and the path are dropped.
  EXPECT_EQ(server_origin("HTTPS://Cloud.Example:443/api/"), "https://cloud.example");
  EXPECT_EQ(server_origin("http://example.com"), "");  // plain http only to loopback
  // Port 80 is the default for http, so both spellings name one server; 81 and 82 stay apart.
  EXPECT_TRUE(same_server("http://127.0.0.1:80", "http://127.0.0.1/"));
  EXPECT_FALSE(same_server("http://127.0.0.1:81", "http://127.0.0.1:82"));
}

}  // namespace
}  // namespace pemberdax::account::testing
