#pragma once

// The client of the cloud service's HTTP API. One object per command or
// sync pass: base address, the account's tokens, one libcurl handle. Every
// call goes through one request frame; failures come back as
// pemberdax::Error values whose kind (and HTTP status) callers decide on:
//
//   not_authenticated  a bearer call without access token; nothing sent
//   transport          no HTTP answer (connection, TLS, time-out)
//   invalid_input      the base address was refused, or a 2xx body did not
//                      read as the expected reply
//   http_status        any other status outside 2xx; status() holds it
//   sync_conflict      409 to a vault upload or password update; status()
//                      is 409 and the server's revision is handed back
//                      through the SyncConflict out-parameter
//   account_exists     409 to a registration (the account is there);
//                      status() is 409
//   login_refused      a sign-in answered 4xx other than 429;
//   registration_refused  a registration answered 4xx other than 409 and
//                      429; both keep the status in status()
//
// The base address must be https; plain http is accepted only towards a
// loopback host (127.0.0.0/8, ::1, localhost). Certificates and host names
// are verified, redirects are never followed, so the bearer token only ever
// goes to the base address's host.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/cloud/api_records.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::cloud {

inline constexpr std::string_view kDefaultServerUrl = "https://cloud.pemberdax.app";
// Older installations still carry this address; it is moved to the current one.
inline constexpr std::string_view kLegacyServerUrl = "https://sync.pemberdax.app";

inline constexpr std::chrono::milliseconds kRequestTimeout{15'000};
// When the configured handle cannot be made, a plain one with this limit.
inline constexpr std::chrono::milliseconds kFallbackRequestTimeout{30'000};
// Replies larger than this are not read (a vault is at most 16 MiB of
// ciphertext, some 22 MiB as base64).
inline constexpr std::size_t kMaxReplyBytes = 64u * 1024 * 1024;
// How much of a server's error body goes into an error text.
inline constexpr std::size_t kErrorBodyExcerptBytes = 4096;

inline constexpr std::string_view kNotAuthenticated = "Not authenticated";
inline constexpr std::string_view kDecodeFailure = "error decoding response body";

struct ApiClientOptions {
  // The overall limit per request: connecting, sending, reading the reply.
  std::chrono::milliseconds timeout = kRequestTimeout;
  // Extra trust anchors (PEM file) for test servers; empty: the system's.
  std::string ca_file;
  // Ephemeral SRP secrets and fresh salts; null means the system's source.
  RandomSource* random = nullptr;
  // Replies larger than this are not read; tests show the cap with a small one.
  std::size_t max_reply_bytes = kMaxReplyBytes;
};

// The server's revision, for a call refused with ErrorKind::sync_conflict.
struct SyncConflict {
  std::uint64_t current_revision = 0;
};

class ApiClient {
 public:
  // Never fails: an unusable base address makes each call fail instead.
  explicit ApiClient(std::string_view base_url, ApiClientOptions options = {});
  ~ApiClient();
  ApiClient(ApiClient&&) noexcept;
  ApiClient& operator=(ApiClient&&) noexcept;
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // The legacy-server rule alone: trailing "/" ignored, compared byte for
  // byte; any other address is returned unchanged.
  static std::string apply_legacy_server_rule(std::string_view base_url);
  // Whether an address would be used (see the header comment). Errors are
  // ErrorKind::invalid_input with the reason.
  static Result<void> check_base_url(std::string_view base_url);

  const std::string& base_url() const noexcept { return base_url_; }
  const std::optional<SecretString>& access_token() const noexcept { return access_token_; }
  const std::optional<SecretString>& refresh_token() const noexcept { return refresh_token_; }
  void set_access_token(std::string_view token) { access_token_.emplace(token); }
  void set_refresh_token(std::string_view token) { refresh_token_.emplace(token); }
  void clear_tokens() noexcept {
    access_token_.reset();
    refresh_token_.reset();
  }
  RandomSource& random() const noexcept { return options_.random ? *options_.random : system_random(); }

  // ---- login, registration, refresh ----
  Result<LoginStartResponse> api_login_start(const LoginStartRequest& req);
  // Stores the access token and, when the reply has one, the refresh token.
  Result<LoginFinishResponse> api_login_finish(const LoginFinishRequest& req);
  // The whole SRP login; moves a version-1 account to version 2. A wrong
  // server proof clears both tokens: "Server proof verification failed", or
  // "Server did not acknowledge SRP v2 migration" when an upgrade was sent.
  Result<LoginFinishResponse> api_login(std::string_view email, std::string_view password, std::string_view secret_key,
                                        std::string_view device_id, std::string_view device_name);
  // Checks that the server offers SRP version 2, then registers.
  Result<void> api_register_account(const RegisterRequest& req);
  // The two requests of a registration on their own, for callers that must
  // tell a refused registration from a failed capability check.
  Result<void> api_check_srp_capability();
  Result<void> api_register(const RegisterRequest& req);
  // Replaces both tokens; "No refresh token available" without one.
  Result<void> api_refresh_tokens();

  // ---- password change ----
  Result<PasswordStepUpStartResponse> api_password_step_up_start(const PasswordStepUpStartRequest& req);
  Result<PasswordStepUpFinishResponse> api_password_step_up_finish(const PasswordStepUpFinishRequest& req);
  // The SRP proof of the current password; the reply carries step_up_proof.
  Result<PasswordStepUpFinishResponse> password_step_up(std::string_view email, std::string_view password,
                                                        std::string_view secret_key);
  // Replaces both tokens on success. Transport failures and unreadable 2xx
  // replies leave the outcome open (their texts say "result unknown" and
  // "response unknown").
  Result<UpdatePasswordResponse> api_update_password(const UpdatePasswordRequest& req,
                                                     SyncConflict* conflict = nullptr);

  // ---- devices and pairing ----
  Result<std::vector<DeviceInfo>> api_list_devices();
  Result<void> api_revoke_device(std::string_view device_id);
  Result<PairingCreateResponse> api_create_pairing(std::string_view device_name);
  Result<void> api_approve_pairing(std::string_view pairing_id);
  // Sent without any authorization header, whatever the client holds.
  Result<PairingStatusResponse> api_pairing_status(std::string_view pairing_id, std::string_view pairing_secret);

  // ---- vault ----
  Result<SyncResponse> api_download_vault();
  // The download as a container (server_revision = the reply's revision).
  Result<model::EncryptedVaultContainer> api_download_vault_fwd();
  // Uploads with the container's server_revision as the expected revision
  // and returns the new revision.
  Result<std::uint64_t> api_upload_vault(const model::EncryptedVaultContainer& container,
                                         std::optional<std::string_view> public_key, SyncConflict* conflict = nullptr);
  Result<std::uint64_t> api_upload_vault_fwd(const model::EncryptedVaultContainer& container,
                                             std::optional<std::string_view> public_key,
                                             SyncConflict* conflict = nullptr);
  Result<std::uint64_t> api_get_vault_revision();

  // ---- sharing relay ----
  Result<void> api_send_share(std::string_view recipient_email, std::string_view encrypted_payload,
                              std::string_view wrapped_key, std::string_view wrapped_key_nonce,
                              std::string_view ephemeral_pub, const model::SharePermissions& permissions,
                              std::string_view item_type);
  Result<ShareInboxPage> api_get_share_inbox(std::optional<std::uint32_t> limit,
                                             std::optional<std::string_view> cursor);
  // Pages of 100 until a page names no cursor (or an empty one), at most
  // 1000 pages; the first failing page fails the whole read.
  Result<std::vector<model::InboxItem>> api_fetch_share_inbox_all();
  Result<void> api_claim_share(std::string_view share_id);
  Result<std::vector<ShareLinkInfo>> api_list_share_links();
  Result<CreatedShareLink> api_create_share_link(std::string_view encrypted_payload, std::uint32_t expires_in_days,
                                                 std::uint32_t max_claims);
  Result<void> api_revoke_share_link(std::string_view link_id);
  // nullopt when the service answers 404 (no published key).
  Result<std::optional<PublishedShareKey>> api_get_share_key(std::string_view email);
  Result<void> api_register_share_key(std::string_view public_key);

  // ---- attachment storage ----
  Result<AttachmentQuotaResponse> api_attachment_quota();
  Result<InitAttachmentUploadResponse> api_init_attachment_upload(std::uint64_t ciphertext_size_bytes);
  Result<void> api_confirm_attachment_upload(std::string_view attachment_id, std::string_view storage_key,
                                             std::uint64_t ciphertext_size_bytes);
  Result<InitAttachmentDownloadResponse> api_init_attachment_download(std::string_view attachment_id);
  Result<void> api_delete_attachment(std::string_view attachment_id);

  struct Route;
  struct Reply;
  class Transport;

 private:
  // The one request frame every call above goes through.
  Result<Reply> send(const Route& route, std::string_view path_tail, const std::string* body);
  template <class R>
  Result<R> decode(const Route& route, const Reply& reply) const;
  Result<json::Value> decode_value(const Route& route, const Reply& reply) const;

  std::string base_url_;
  std::optional<SecretString> access_token_;
  std::optional<SecretString> refresh_token_;
  ApiClientOptions options_;
  std::unique_ptr<Transport> transport_;
};

// Kept for callers that build clients the way the service description
// names it.
inline ApiClient api_client_new(std::string_view base_url, ApiClientOptions options = {}) {
  return ApiClient(base_url, std::move(options));
}

// JSON value of a share link, or nothing when a member breaks its rule.
std::optional<ShareLinkInfo> share_link_info_from_value(const json::Value& v);

}  // namespace pemberdax::cloud
