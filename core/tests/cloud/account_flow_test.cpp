// Login, registration, refresh and password change against the fake cloud
// service, which checks every request strictly and runs the server half of
// SRP on its own.

#include <gtest/gtest.h>

#include <string>

#include "pemberdax/cloud/account.hpp"
#include "pemberdax/cloud/api_client.hpp"
#include "pemberdax/cloud/srp.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/model/json.hpp"
#include "pemberdax/storage/vault_crypto.hpp"
#include "test_support.hpp"

namespace pemberdax::cloud {
namespace {

using testing::FakeCloud;
using testing::json_text;

// Mixed case on purpose: the tests can tell an address sent as typed from one that was lowered on
// the way.
constexpr std::string_view kEmail = "Dana@Example.org";
using testing::kPassword;
using testing::kSecretKey;

// Gives null both for an absent key and for a value that is no object. Most callers dereference
// the result at once and so rely on the key being there.
const json::Value* find(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.as_object().find(key) : nullptr;
}

// The costs of a container, as the fake service's seeding takes them.
std::string kdf_json(const model::KdfParams& p) {
  // The writer fills the string it is given. Passing on the container's own costs lets the client
  // derive the same unlock key later.
  std::string out;
  model::write_kdf_params_json(p, out);
  return out;
}

// The log holds a request body as text inside its own JSON, so it is parsed a second time here.
// Without such text the result is an empty value, in which find() finds nothing.
json::Value body_of(const json::Value& logged) {
  const json::Value* b = find(logged, "body");
  return b && b->is_string() ? testing::parse_json(b->as_string()) : json::Value();
}

class FakeCloudTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on without a
  // server.
  void SetUp() override { ASSERT_TRUE(fake_.ok()) << "the fake cloud did not start"; }

  // With recovery_kit the new vault starts with one entry, the kit; tests that count entries
  // depend on this choice.
  AccountRegistrationRequest registration(bool recovery_kit = true) const {
    AccountRegistrationRequest r;
    r.email = std::string(kEmail);
    r.password = SecretString(kPassword);
    r.secret_key = SecretString(kSecretKey);
    r.server_url = fake_.base_url();
    r.device_id = "device-a";
    r.device_name = "Pemberdax Desktop";
    if (recovery_kit) r.recovery_kit = RecoveryKitOption{false};
    return r;
  }

  // Same account and keys as registration(); device and password vary, to play a second device or
  // a changed password.
  AccountLoginRequest login_request(std::string device, std::string_view password = kPassword) const {
    AccountLoginRequest r;
    r.email = std::string(kEmail);
    r.password = SecretString(password);
    r.secret_key = SecretString(kSecretKey);
    r.server_url = fake_.base_url();
    r.device_id = std::move(device);
    r.device_name = "Pemberdax Desktop";
    return r;
  }

  // Returns a client that holds the tokens of a fresh login. EXPECT is used because an ASSERT
  // cannot return from a function with a result; after a failure the client comes back without a
  // login and the caller's checks fail too.
  ApiClient logged_in_client(std::string_view password = kPassword) const {
    ApiClient client(fake_.base_url());
    auto fin = client.api_login(kEmail, password, kSecretKey, "device-x", "Pemberdax Desktop");
    EXPECT_TRUE(fin) << fin.error().message();
    return client;
  }

  // Seeds an account the way an older client left it: SRP version 1.
  void seed_v1_account() const {
    fake_.control("POST", "accounts",
                  "{\"email\":" + json_text(kEmail) + ",\"password\":" + json_text(kPassword) +
                      ",\"secret_key\":" + json_text(kSecretKey) + ",\"srp_version\":1}");
  }

  json::Value account_state() const {
    const json::Value state = fake_.control_json("GET", "state");
    const json::Value* accounts = find(state, "accounts");
    if (accounts && accounts->is_array() && !accounts->as_array().empty()) return accounts->as_array()[0];
    if (accounts && accounts->is_object() && !accounts->as_object().empty())
      return accounts->as_object().begin()->second;
    return json::Value();
  }

  FakeCloud fake_;
};

// Registration also signs in and uploads the vault. The second device has nothing but the
// credentials, so equal results mean that it could unwrap the account key and decrypt the server's
// copy.
TEST_F(FakeCloudTest, RegisterThenSecondDeviceGetsTheSameVault) {
  auto created = create_account(registration());
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->email, kEmail);
  EXPECT_EQ(created->secret_key.view(), kSecretKey);
  EXPECT_FALSE(created->access_token.empty());
  // The registration's upload brings the server's vault to revision 1.
  EXPECT_EQ(created->container.server_revision, 1u);
  ASSERT_EQ(created->vault.entries.size(), 1u);  // the recovery kit

  auto second = login_account(login_request("device-b"));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->vault, created->vault);
  EXPECT_EQ(second->account_key, created->account_key);
  EXPECT_EQ(second->container, created->container);
  // Each login gets a token of its own; one device does not take over another's.
  EXPECT_NE(second->access_token, created->access_token);
  // The SRP record the server keeps is version 2.
  const auto starts = fake_.requests("POST /api/auth/login/start");
  // Both the registration and the second device started a login; back() is the second device's
  // request.
  ASSERT_FALSE(starts.empty());
  const json::Value start = body_of(starts.back());
  EXPECT_EQ(find(start, "email")->as_string(), kEmail);  // as typed
}

// Registering again with matching credentials has to be harmless, for instance as a retry by a
// user who already has the account.
TEST_F(FakeCloudTest, RegisteringAnExistingAccountSignsInInstead) {
  ASSERT_TRUE(create_account(registration()));
  // Same credentials: the 409 is absorbed and the server's vault comes back.
  auto again = create_account(registration(false));
  ASSERT_TRUE(again) << again.error().message();
  // This request asked for no recovery kit, so the single entry must come from the vault stored by
  // the first registration.
  EXPECT_EQ(again->vault.entries.size(), 1u);
  // Other credentials: the sign-in after the 409 fails and says so.
  AccountRegistrationRequest wrong = registration(false);
  // Registration still ends in a 409, but the sign-in that follows is refused with 401. The caller
  // gets that inner message wrapped in advice to sign in again, and the kind stays login_refused.
  wrong.password = SecretString("Another-Horse-7?");
  auto refused = create_account(std::move(wrong));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      "Conta criada mas o login automático falhou: Login finish failed (401 Unauthorized): "))
      << refused.error().message();
  EXPECT_TRUE(refused.error().message().ends_with(". Entre de novo com o mesmo email, senha e Secret Key."));
  EXPECT_EQ(refused.error().kind(), ErrorKind::login_refused);
}

TEST_F(FakeCloudTest, RegistrationErrorsOtherThanConflictAreReturned) {
  // A fault names a route and what to answer there in place of the real reply. It is used up by
  // the next request to that route.
  fake_.fault("{\"route\":\"POST /api/auth/register\",\"status\":500,\"body\":\"db down\"}");
  auto r = create_account(registration());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Registration failed (500 Internal Server Error): db down");
  // A weak password is refused before anything else.
  AccountRegistrationRequest weak = registration();
  // Password and Secret Key are both bad, and the message is about the password: this pins the
  // order of the checks.
  weak.password = SecretString("short");
  weak.secret_key = SecretString("bad");
  EXPECT_EQ(create_account(std::move(weak)).error().message(), "Master password must be at least 12 characters.");
  AccountLoginRequest bad_key = login_request("d");
  // The key's form is checked on the device, before any request. The registration above failed
  // ahead of its own login, so a login start in the log could come just from this call.
  bad_key.secret_key = SecretString("bad");
  const auto no_login = login_account(std::move(bad_key));
  ASSERT_FALSE(no_login);
  EXPECT_TRUE(fake_.requests("POST /api/auth/login/start").empty());
}

// The version 1 account is seeded directly, and a login by the current client replaces its SRP
// record. The new record travels inside the login's finish request, so no further call is needed.
TEST_F(FakeCloudTest, VersionOneAccountIsUpgradedAtLogin) {
  seed_v1_account();
  ApiClient client(fake_.base_url());
  auto fin = client.api_login(kEmail, kPassword, kSecretKey, "device-a", "Pemberdax Desktop");
  ASSERT_TRUE(fin) << fin.error().message();
  // The account was seeded with version 1; 2 means that the server confirmed the upgrade in its
  // reply.
  EXPECT_EQ(fin->srp_version, 2u);
  const auto finishes = fake_.requests("POST /api/auth/login/finish");
  ASSERT_EQ(finishes.size(), 1u);
  // Copied by value: body_of() returns a temporary that is gone after this statement, and a
  // pointer into it would dangle.
  const json::Value upgrade = *find(body_of(finishes[0]), "srp_upgrade");
  ASSERT_TRUE(upgrade.is_object());
  // A 16-byte salt takes 24 base64 characters: six groups of four, the last one padded.
  EXPECT_EQ(find(upgrade, "srp_salt")->as_string().size(), 24u);
  EXPECT_EQ(find(upgrade, "srp_version")->as_number().as_u64(), 2u);

  // The next login speaks version 2 and sends no upgrade.
  ApiClient again(fake_.base_url());
  ASSERT_TRUE(again.api_login(kEmail, kPassword, kSecretKey, "device-a", "Pemberdax Desktop"));
  // The key is still sent, with a null value, when there is nothing to upgrade; were it left out,
  // find() would return a null pointer here.
  EXPECT_TRUE(find(body_of(fake_.requests("POST /api/auth/login/finish").back()), "srp_upgrade")->is_null());
}

TEST_F(FakeCloudTest, AnUnacknowledgedUpgradeClearsTheTokens) {
  seed_v1_account();
  // merge overwrites single fields of the real reply. The login itself succeeds on the server, and
  // just the version it reports is wrong.
  fake_.fault("{\"route\":\"POST /api/auth/login/finish\",\"merge\":{\"srp_version\":1}}");
  ApiClient client(fake_.base_url());
  // Set beforehand to show that the failure also removes a token the client already had, not
  // merely those of this login.
  client.set_refresh_token("stale");
  auto fin = client.api_login(kEmail, kPassword, kSecretKey, "device-a", "Pemberdax Desktop");
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error().message(), "Server did not acknowledge SRP v2 migration");
  EXPECT_FALSE(client.access_token());
  EXPECT_FALSE(client.refresh_token());
}

// The server proof shows that the other side knows the account's verifier. Tokens from a reply
// whose proof does not match must not be kept.
TEST_F(FakeCloudTest, ATamperedServerProofGivesNoTokens) {
  ASSERT_TRUE(create_account(registration(false)));
  // Well-formed base64 with the wrong bytes, so it is the value of the proof that fails and not
  // its encoding.
  const std::string other_m2 = crypto::base64_encode(crypto::Bytes(32, 0x5a));
  fake_.fault("{\"route\":\"POST /api/auth/login/finish\",\"merge\":{\"server_proof_m2\":\"" + other_m2 + "\"}}");
  ApiClient client(fake_.base_url());
  auto fin = client.api_login(kEmail, kPassword, kSecretKey, "device-b", "Pemberdax Desktop");
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error().message(), "Server proof verification failed");
  EXPECT_FALSE(client.access_token());
  EXPECT_FALSE(client.refresh_token());

  auto flow = login_account(login_request("device-c"));
  ASSERT_TRUE(flow);  // the fault was used up: the real proof verifies
  // The same fault again, this time through the whole login flow, which has to pass the error on
  // unchanged.
  fake_.fault("{\"route\":\"POST /api/auth/login/finish\",\"merge\":{\"server_proof_m2\":\"" + other_m2 + "\"}}");
  EXPECT_EQ(login_account(login_request("device-d")).error().message(), "Server proof verification failed");
}

TEST_F(FakeCloudTest, WrongPasswordAndUnknownAccount) {
  ASSERT_TRUE(create_account(registration(false)));
  ApiClient client(fake_.base_url());
  // A wrong password gets as far as the finish step and is refused there with 401; an unknown
  // address already fails at the start step with 404.
  auto wrong = client.api_login(kEmail, "Wrong-Horse-9!", kSecretKey, "d", "n");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().status(), 401);
  EXPECT_TRUE(wrong.error().message().starts_with("Login finish failed (401 Unauthorized): "));
  auto nobody = client.api_login("nobody@example.org", kPassword, kSecretKey, "d", "n");
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().message().starts_with("Login start failed (404 Not Found): "));
  // The client made both attempts, and neither may leave a token behind.
  EXPECT_FALSE(client.access_token());
  for (const auto* refused : {&wrong, &nobody}) EXPECT_EQ(refused->error().kind(), ErrorKind::login_refused);
}

// The page words a refused sign-in or registration by kind and status: a
// refusal (4xx) gets a kind of its own, a server in trouble or one asking
// to slow down keeps http_status; the text stays the server's.
TEST_F(FakeCloudTest, RefusalsOfSignInAndRegistrationCarryTheirKind) {
  // The finish cases need an existing account: their start request is answered for real, and the
  // fault applies to the step after it.
  ASSERT_TRUE(create_account(registration(false)));
  // 400, 401, 403 and 422 are refusals. 429 and the 5xx statuses say nothing about the
  // credentials, so they keep http_status. 409 has a kind of its own because registration goes on
  // to sign in after it.
  const struct {
    std::string_view route;
    int status;
    ErrorKind kind;
  } cases[] = {
      {"POST /api/auth/login/start", 400, ErrorKind::login_refused},
      {"POST /api/auth/login/start", 403, ErrorKind::login_refused},
      {"POST /api/auth/login/finish", 401, ErrorKind::login_refused},
      {"POST /api/auth/login/finish", 403, ErrorKind::login_refused},
      {"POST /api/auth/login/start", 429, ErrorKind::http_status},
      {"POST /api/auth/login/finish", 503, ErrorKind::http_status},
      {"POST /api/auth/register", 400, ErrorKind::registration_refused},
      {"POST /api/auth/register", 422, ErrorKind::registration_refused},
      {"POST /api/auth/register", 409, ErrorKind::account_exists},
      {"POST /api/auth/register", 429, ErrorKind::http_status},
      {"POST /api/auth/register", 502, ErrorKind::http_status},
  };
  for (const auto& c : cases) {
    const std::string status = std::to_string(c.status);
    SCOPED_TRACE(std::string(c.route) + " " + status);
    fake_.fault(R"({"route":")" + std::string(c.route) + R"(","status":)" + status + R"(,"body":"refused"})");
    ApiClient client(fake_.base_url());
    // Starts out as a success, so a login that unexpectedly works leaves it unchanged and the
    // ASSERT_FALSE below catches it.
    Result<void> r;
    if (c.route.ends_with("register")) {
      // An empty request is enough, as the fault decides the reply whatever the content.
      r = client.api_register({});
    } else if (auto fin = client.api_login(kEmail, kPassword, kSecretKey, "d", "n"); !fin) {
      r = std::unexpected(fin.error());
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().status(), c.status);
    // The body follows the status text, as in "... (503 Service Unavailable): refused".
    EXPECT_TRUE(r.error().message().ends_with("): refused")) << r.error().message();
  }
}

TEST_F(FakeCloudTest, RefreshAfterTheAccessTokenExpired) {
  ASSERT_TRUE(create_account(registration(false)));
  ApiClient client = logged_in_client();
  // Both tokens are saved now, because the refresh replaces them inside the client.
  const SecretString old_access = *client.access_token();
  const SecretString old_refresh = *client.refresh_token();
  fake_.control("POST", "expire-tokens", "{\"email\":" + json_text(kEmail) + "}");
  // The 401 reaches the caller: the client does not refresh by itself, so api_refresh_tokens() has
  // to be called before trying again.
  auto expired = client.api_list_devices();
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().status(), 401);
  ASSERT_TRUE(client.api_refresh_tokens());
  // Both tokens change. A refresh token works once, so whoever stores tokens has to store the new
  // pair after each refresh.
  EXPECT_NE(*client.access_token(), old_access);
  EXPECT_NE(*client.refresh_token(), old_refresh);
  auto devices = client.api_list_devices();
  ASSERT_TRUE(devices) << devices.error().message();
  EXPECT_FALSE(devices->empty());

  // The spent refresh token no longer works, and the client keeps its tokens.
  ApiClient stale(fake_.base_url());
  stale.set_refresh_token(old_refresh.view());
  // A marker value: it must still be there after the refusal, unlike after a failed login, which
  // clears the tokens.
  stale.set_access_token("a");
  const auto r = stale.api_refresh_tokens();
  ASSERT_FALSE(r);
  // The message stops at the status and adds no reply body, unlike the login errors.
  EXPECT_EQ(r.error().message(), "Token refresh failed (401 Unauthorized)");
  EXPECT_EQ(stale.access_token(), SecretString("a"));
}

// The password change as the desktop does it: step up with the current
// password, then submit the new SRP record, key wrapping and vault.
TEST_F(FakeCloudTest, StepUpAndPasswordChange) {
  auto created = create_account(registration());
  ASSERT_TRUE(created) << created.error().message();
  ApiClient client(fake_.base_url());
  // The step-up is made within a signed-in session, so the new client borrows the registration's
  // access token.
  client.set_access_token(created->access_token.view());

  // A wrong password gives 403 here, where a login would give 401: the session is valid and just
  // the extra proof is refused.
  auto bad = client.password_step_up(kEmail, "Wrong-Horse-9!", kSecretKey);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Password step-up finish failed (403 Forbidden): "));

  auto step = client.password_step_up(kEmail, kPassword, kSecretKey);
  ASSERT_TRUE(step) << step.error().message();
  EXPECT_FALSE(step->step_up_proof.empty());

  constexpr std::string_view kNewPassword = "Battery-Staple-4#";
  // The salt for the unlock key stays as it is; the new password alone makes the derived key a
  // different one.
  const std::string muk_salt_b64 = created->container.muk_salt;
  const auto muk_salt = crypto::base64_decode(muk_salt_b64);
  ASSERT_TRUE(muk_salt);
  auto muk =
      crypto::derive_master_unlock_key(kEmail, kNewPassword, kSecretKey, *muk_salt, created->container.kdf_params);
  ASSERT_TRUE(muk);
  // The account key does not change. It is wrapped again under the new unlock key, so data
  // encrypted with it stays readable.
  auto wrapped = crypto::wrap_account_key(created->account_key, *muk);
  ASSERT_TRUE(wrapped);
  // The update request carries a complete vault as well as the keys, so the vault is encrypted
  // anew under the unchanged account key.
  auto payload = storage::encrypt_vault(created->vault, created->account_key);
  ASSERT_TRUE(payload);
  // The new SRP record gets a fresh random salt. The verifier is computed from these very bytes,
  // and the request must send the same ones.
  std::array<std::uint8_t, kSrpSaltBytes> srp_salt{};
  system_random().fill(srp_salt);
  // The last argument is the SRP version and has to agree with req.srp_version, or later logins
  // would derive another secret than the verifier stands for.
  auto verifier = srp_compute_verifier(kEmail, kNewPassword, kSecretKey, srp_salt, 2);
  ASSERT_TRUE(verifier);

  UpdatePasswordRequest req;
  req.step_up_proof = step->step_up_proof;
  req.srp_salt = crypto::base64_encode(srp_salt);
  req.srp_verifier = *verifier;
  req.srp_version = 2;
  req.nonce = payload->nonce;
  req.ciphertext = payload->ciphertext;
  req.wrapped_account_key = wrapped->wrapped_account_key;
  req.wrap_nonce = wrapped->wrap_nonce;
  // The server is at revision 1, so 6 is a revision it does not have and the update must be
  // refused.
  req.expected_revision = created->container.server_revision + 5;

  // A stale expected revision is a conflict at the server's revision.
  SyncConflict conflict;
  auto stale = client.api_update_password(req, &conflict);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), ErrorKind::sync_conflict);
  EXPECT_EQ(conflict.current_revision, created->container.server_revision);
  EXPECT_EQ(stale.error().message(), "Sync conflict at revision 1: download, merge, and retry");

  // The proof was spent by that attempt: a fresh step-up for the retry.
  step = client.password_step_up(kEmail, kPassword, kSecretKey);
  ASSERT_TRUE(step);
  // Proof and expected revision are all that changes for the retry; keys, verifier and ciphertext
  // can be sent again as they are.
  req.step_up_proof = step->step_up_proof;
  req.expected_revision = created->container.server_revision;
  auto updated = client.api_update_password(req);
  ASSERT_TRUE(updated) << updated.error().message();
  // The password change counts as a new vault revision, here 2, so other devices can notice it.
  EXPECT_EQ(updated->revision, created->container.server_revision + 1);
  // The client has already switched to the new tokens by itself; the reply carries them so that
  // the caller can store them.
  EXPECT_EQ(*client.access_token(), updated->access_token);
  EXPECT_EQ(*client.refresh_token(), updated->refresh_token);

  // Old password refused; the new one opens the same vault.
  EXPECT_FALSE(login_account(login_request("device-b")));
  auto fresh = login_account(login_request("device-b", kNewPassword));
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->vault, created->vault);
  // Same key as at registration: the change replaced the wrapping and not the key inside.
  EXPECT_EQ(fresh->account_key, created->account_key);
}

// A login may bring the device's own container. It is merged if these credentials open it, and
// uploaded just when the merge holds something the server lacks.
TEST_F(FakeCloudTest, LoginMergesALocalVaultTheCredentialsOpen) {
  auto created = create_account(registration());
  ASSERT_TRUE(created);

  // Nothing new locally: no upload.
  AccountLoginRequest same = login_request("device-a");
  same.local_container = created->container;
  auto unchanged = login_account(std::move(same));
  ASSERT_TRUE(unchanged) << unchanged.error().message();
  EXPECT_TRUE(fake_.requests("PUT /api/vault").size() == 1u);  // the registration's upload only
  EXPECT_EQ(unchanged->vault, created->vault);

  // A local entry the server lacks is merged and uploaded.
  model::Vault local = created->vault;
  // Copied from the recovery kit to get a complete entry. The new id makes it a separate one for
  // the merge, and the version gives it a stamp of its own.
  model::VaultEntry extra = local.entries[0];
  extra.id = "local-only";
  extra.name = "Local";
  extra.version = {1, "replica-a"};
  local.entries.push_back(extra);
  auto payload = storage::encrypt_vault(local, created->account_key);
  ASSERT_TRUE(payload);
  // Starts from the registered container to keep its salt, costs and wrapped key, so the same
  // credentials still open it.
  model::EncryptedVaultContainer local_container = created->container;
  // Nonce and ciphertext come from one encryption and have to be replaced together, or decryption
  // fails.
  local_container.nonce = payload->nonce;
  local_container.ciphertext = payload->ciphertext;
  AccountLoginRequest with_local = login_request("device-a");
  with_local.local_container = local_container;
  auto merged = login_account(std::move(with_local));
  ASSERT_TRUE(merged) << merged.error().message();
  // The kit and the local entry. The merged vault is uploaded, which takes the server from
  // revision 1 to 2 with a second PUT.
  EXPECT_EQ(merged->vault.entries.size(), 2u);
  EXPECT_EQ(merged->container.server_revision, 2u);
  EXPECT_EQ(fake_.requests("PUT /api/vault").size(), 2u);

  // A local file of other credentials is left aside without a word.
  model::EncryptedVaultContainer foreign = local_container;
  // With another salt the credentials derive another unlock key, which cannot unwrap the account
  // key: to the login this looks like someone else's file.
  foreign.muk_salt = crypto::base64_encode(crypto::Bytes(16, 9));
  AccountLoginRequest with_foreign = login_request("device-a");
  with_foreign.local_container = foreign;
  auto server_side = login_account(std::move(with_foreign));
  ASSERT_TRUE(server_side) << server_side.error().message();
  // The unreadable local file neither fails the login nor alters the server's vault.
  EXPECT_EQ(server_side->vault, merged->vault);
}

// A server copy without content is normal before the first upload, which revision 0 stands for. At
// a higher revision there must have been content, so starting afresh would hide the loss.
TEST_F(FakeCloudTest, AServerCopyWithoutContentIsNewOnlyAtRevisionZero) {
  // An account whose vault was never uploaded: a fresh vault, not uploaded.
  fake_.control("POST", "accounts",
                "{\"email\":" + json_text(kEmail) + ",\"password\":" + json_text(kPassword) +
                    ",\"secret_key\":" + json_text(kSecretKey) + "}");
  // The seeded account needs key material our credentials unwrap.
  auto created = crypto::create_vault_container(kEmail, kPassword, kSecretKey, model::Vault{});
  // This container is built locally for its key material; its own nonce and ciphertext are not
  // sent to the server.
  ASSERT_TRUE(created);
  const auto& c = created->container;
  // Stores keys that our credentials open, next to a vault without content at revision 0.
  fake_.control(
      "POST", "vault",
      "{\"email\":" + json_text(kEmail) + ",\"muk_salt\":" + json_text(c.muk_salt) +
          ",\"kdf_params\":" + kdf_json(c.kdf_params) + ",\"wrapped_account_key\":" + json_text(c.wrapped_account_key) +
          ",\"wrap_nonce\":" + json_text(c.wrap_nonce) + ",\"nonce\":\"\",\"ciphertext\":\"\",\"revision\":0}");
  auto fresh = login_account(login_request("device-a"));
  ASSERT_TRUE(fresh) << fresh.error().message();
  // The login makes a new vault with the one default vault in it and no entries, while the account
  // key is the one from the server.
  ASSERT_EQ(fresh->vault.vaults.size(), 1u);
  EXPECT_EQ(fresh->vault.vaults[0].id, "personal");
  EXPECT_TRUE(fresh->vault.entries.empty());
  EXPECT_EQ(fresh->account_key, created->account_key);
  // The fresh vault stays on the device: a login does not upload it.
  EXPECT_TRUE(fake_.requests("PUT /api/vault").empty());

  // The account is the same, now at revision 3. The login has to fail here, because handing out an
  // empty vault could later overwrite real data.
  fake_.control("POST", "vault", "{\"email\":" + json_text(kEmail) + ",\"revision\":3}");
  auto refused = login_account(login_request("device-a"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The server's vault at revision 3 has no content");
}

TEST_F(FakeCloudTest, AnUnsupportedVersionAtLoginStartSendsNoFinish) {
  ASSERT_TRUE(create_account(registration(false)));
  // Just the version in the real start reply is changed. The client handles 1 and 2, and has to
  // stop at 3 before it computes and sends a proof.
  fake_.fault("{\"route\":\"POST /api/auth/login/start\",\"merge\":{\"srp_version\":3}}");
  ApiClient client(fake_.base_url());
  auto fin = client.api_login(kEmail, kPassword, kSecretKey, "d", "n");
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error().message(), "Unsupported SRP KDF version: 3");
  EXPECT_EQ(fake_.requests("POST /api/auth/login/finish").size(), 1u);  // the registration's login only
}

// Devices, pairing, sharing and attachments end to end: the fake refuses
// any request whose body, headers or path are not exactly right.
TEST_F(FakeCloudTest, DevicesSharingAndAttachmentsRoundTrip) {
  // The steps build on each other and share one account, so their order matters: a pairing is
  // approved before it is revoked, and a share is sent before it is claimed.
  ASSERT_TRUE(create_account(registration(false)));
  ApiClient client = logged_in_client();

  auto devices = client.api_list_devices();
  ASSERT_TRUE(devices) << devices.error().message();
  ASSERT_FALSE(devices->empty());

  auto pairing = client.api_create_pairing("New Laptop");
  ASSERT_TRUE(pairing) << pairing.error().message();
  // Plays the new device, which has no session yet and identifies itself by the pairing id and
  // secret.
  ApiClient newcomer(fake_.base_url());
  newcomer.set_access_token("not-sent");  // the status call carries no token
  auto pending = newcomer.api_pairing_status(pairing->pairing_id, pairing->pairing_secret);
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(pending->status, "pending");
  // No token is handed out until a signed-in device has approved the pairing.
  EXPECT_FALSE(pending->token);
  ASSERT_TRUE(client.api_approve_pairing(pairing->pairing_id));
  auto approved = newcomer.api_pairing_status(pairing->pairing_id, pairing->pairing_secret);
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->status, "approved");
  // After the approval the same status call also carries the new device's token and id.
  ASSERT_TRUE(approved->token && approved->device_id);
  // The client does not adopt the token it was handed; the caller has to set it.
  EXPECT_EQ(newcomer.access_token(), SecretString("not-sent"));
  EXPECT_EQ(newcomer.api_pairing_status(pairing->pairing_id, "wrong").error().message(),
            "Pairing status failed (403 Forbidden)");
  ASSERT_TRUE(client.api_revoke_device(*approved->device_id));
  EXPECT_EQ(client.api_revoke_device("no-such-device").error().message(), "Revoke device failed (404 Not Found)");

  const std::string public_key = crypto::base64_encode(crypto::Bytes(32, 4));
  ASSERT_TRUE(client.api_register_share_key(public_key));
  // Leading space and capitals differ from the registered address, yet the lookup finds the key,
  // and the reply names the address in lower case.
  auto key = client.api_get_share_key(" DANA@example.org");
  ASSERT_TRUE(key) << key.error().message();
  // Two layers: the outer result says whether the request worked, the inner optional whether the
  // person has a key.
  ASSERT_TRUE(key->has_value());
  EXPECT_EQ((*key)->public_key, public_key);
  EXPECT_EQ((*key)->email, "dana@example.org");
  // Having no key is an answer and not an error. The plus sign matters too, as it can be read as a
  // space if it is sent unescaped.
  auto none = client.api_get_share_key("nobody+x@example.org");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());

  // Filler of the right length: 32 bytes for the key-sized fields and 12 for the nonce-sized one.
  const std::string b32 = crypto::base64_encode(crypto::Bytes(32, 1));
  const std::string b12 = crypto::base64_encode(crypto::Bytes(12, 2));
  // Sent to the account's own address, so the same client can find the share in its inbox.
  ASSERT_TRUE(client.api_send_share(kEmail, "payload", b32, b12, b32, {true, false, false, true}, "Entry"));
  auto inbox = client.api_fetch_share_inbox_all();
  ASSERT_TRUE(inbox) << inbox.error().message();
  ASSERT_EQ(inbox->size(), 1u);
  EXPECT_EQ((*inbox)[0].encrypted_payload, "payload");
  ASSERT_TRUE(client.api_claim_share((*inbox)[0].id));
  // A share can be claimed once; the second claim is told that it no longer exists.
  EXPECT_EQ(client.api_claim_share((*inbox)[0].id).error().message(), "Claim failed (404 Not Found)");

  auto link = client.api_create_share_link("link-payload", 3, 2);
  ASSERT_TRUE(link) << link.error().message();
  auto links = client.api_list_share_links();
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].id, link->share_id);
  // The last argument of the create call comes back as the limit on claims.
  EXPECT_EQ((*links)[0].max_claims, 2u);
  ASSERT_TRUE(client.api_revoke_share_link(link->share_id));
  // A revoked link stays in the list with its flag set, so callers have to check revoked and not
  // rely on absence.
  EXPECT_TRUE(client.api_list_share_links()->at(0).revoked);

  auto quota = client.api_attachment_quota();
  ASSERT_TRUE(quota) << quota.error().message();
  EXPECT_TRUE(quota->can_upload);
  // 5000000000 does not fit in 32 bits, so this also shows that the size is carried as a 64-bit
  // number. The server refuses it as too large.
  auto grant = client.api_init_attachment_upload(5000000000ull);
  ASSERT_FALSE(grant);
  EXPECT_TRUE(grant.error().message().starts_with("Init attachment upload failed (413 Content Too Large): "));
  // Reuses the variable for a size that is accepted; the ids in this grant serve the calls below.
  grant = client.api_init_attachment_upload(64);
  ASSERT_TRUE(grant) << grant.error().message();
  // Nothing was uploaded under the grant, so the confirmation is a conflict. A grant alone does
  // not make an attachment, which is why the download below gets a 404.
  const auto confirm = client.api_confirm_attachment_upload(grant->attachment_id, grant->storage_key, 64);
  ASSERT_FALSE(confirm);
  EXPECT_EQ(confirm.error().message(),
            "Confirm attachment upload failed (409 Conflict): {\"error\":\"Blob not uploaded\"}");
  EXPECT_EQ(client.api_init_attachment_download(grant->attachment_id).error().message(),
            "Init attachment download failed (404 Not Found): {\"error\":\"no such attachment\"}");
  // Deleting an unknown id is reported as an error and not passed over in silence.
  EXPECT_EQ(client.api_delete_attachment("nope").error().message(),
            "Delete attachment failed (404 Not Found): {\"error\":\"no such attachment\"}");
}

}  // namespace
}  // namespace pemberdax::cloud
