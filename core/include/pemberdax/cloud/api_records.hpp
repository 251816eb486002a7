/*
 * Carries the data exchanged with the cloud service as plain structs, and describes their JSON
 * form apart from them. The structs come first and hold values with their starting values; further
 * down, RecordTraits specialisations pair each JSON key with a member pointer and may add a
 * fallback for a missing key. Reading and writing follow those tuples, so a member added to a
 * struct stays out of the JSON until it is listed there too. Three share records and the vault
 * upload body have no tuple and depend on hand-written code, which has to be changed along with
 * them.
 */
#pragma once

// The bodies the cloud service answers with, and the request bodies that are
// plain records. Each is declared once below; its readers and compact
// writer come from that declaration. Replies are read strictly: unknown keys
// are skipped, a known key twice is refused, missing keys are settled in
// declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pemberdax/base/secret.hpp"
#include "pemberdax/json/record.hpp"
#include "pemberdax/model/json_forms.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::cloud {

// ---- replies: authentication and password change ----

struct LoginStartResponse {
  // The login answer bundles two things: the SRP values for the client's proof (session_id,
  // server_public_b, srp_salt, srp_version) and the account's key material (muk_salt, kdf_params
  // and the wrapped key with its nonce). The session_id goes back in LoginFinishRequest, tying the
  // proof to this exchange.
  std::string session_id;
  std::string server_public_b;
  std::string srp_salt;
  std::string account_id;
  std::string muk_salt;
  model::KdfParams kdf_params;
  std::string wrapped_account_key;
  std::string wrap_nonce;
  // A reply without this key counts as a version-1 account, which api_login moves to version 2.
  // The 1 stands here for values built in code and again in RecordTraits for replies; change both
  // together.
  std::uint32_t srp_version = 1;
  friend bool operator==(const LoginStartResponse&, const LoginStartResponse&) = default;
};

// api_login_finish stores the tokens from this reply, while the server's proof is judged in
// api_login. A caller that uses api_login_finish directly has to check server_proof_m2 itself.
struct LoginFinishResponse {
  SecretString token;
  std::optional<SecretString> refresh_token;
  // In SRP this shows that the server derived the same session key, which it can do only with the
  // account's verifier. api_login clears both tokens when it does not match.
  std::string server_proof_m2;
  // Starts as true and is also true when the reply has no such key, so only an explicit false from
  // the server reports an account without a provisioned vault.
  bool vault_provisioned = true;
  std::uint32_t srp_version = 1;
  friend bool operator==(const LoginFinishResponse&, const LoginFinishResponse&) = default;
};

// Both tokens are required here, unlike in LoginFinishResponse where the refresh token is
// optional. A reply with only one of them does not read, so api_refresh_tokens never gets half a
// pair to store.
struct RefreshResponse {
  SecretString token;
  SecretString refresh_token;
  friend bool operator==(const RefreshResponse&, const RefreshResponse&) = default;
};

struct SrpCapabilitiesResponse {
  // api_register_account needs to find 2 in this list before it registers. A list such as [1]
  // reads well but fails that check, whereas a reply without the key fails earlier, as an
  // unreadable body.
  std::vector<std::uint32_t> srp_versions;
  friend bool operator==(const SrpCapabilitiesResponse&, const SrpCapabilitiesResponse&) = default;
};

// The SRP opening for an account that is already signed in. It leaves out the account and key
// members of LoginStartResponse, since only the current password is being proved and no vault is
// opened.
struct PasswordStepUpStartResponse {
  std::string session_id;
  std::string server_public_b;
  std::string srp_salt;
  std::uint32_t srp_version = 1;
  friend bool operator==(const PasswordStepUpStartResponse&, const PasswordStepUpStartResponse&) = default;
};

// The step_up_proof is the point of this exchange: it is handed on in
// UpdatePasswordRequest::step_up_proof to authorise the password change. The server_proof_m2 plays
// the same part as in a login.
struct PasswordStepUpFinishResponse {
  SecretString step_up_proof;
  std::int64_t expires_at = 0;
  std::string server_proof_m2;
  friend bool operator==(const PasswordStepUpFinishResponse&, const PasswordStepUpFinishResponse&) = default;
};

// All three members are required. If a 2xx reply lacks one, the change may already have taken
// effect on the server, which is why api_update_password reports that case as an unknown outcome
// and not as a refusal.
struct UpdatePasswordResponse {
  std::uint64_t revision = 0;
  SecretString access_token;
  SecretString refresh_token;
  friend bool operator==(const UpdatePasswordResponse&, const UpdatePasswordResponse&) = default;
};

// ---- replies: vault, devices, sharing, attachments ----

struct SyncResponse {
  // Everything needed to open the vault besides the user's own secrets: the key derivation inputs,
  // the wrapped account key with wrap_nonce, and the ciphertext with nonce. The two nonces belong
  // to different encryptions and must not be swapped.
  std::string account_id;
  std::string muk_salt;
  std::string nonce;
  // The key must be present in the reply, but the text may be empty. With revision 0 that means no
  // vault has been stored yet; at a later revision open_remote_vault_after_login treats it as an
  // error.
  std::string ciphertext;
  model::KdfParams kdf_params;
  std::string wrapped_account_key;
  std::string wrap_nonce;
  // The base for the next upload: it becomes the container's server_revision, which
  // api_upload_vault sends as the expected revision.
  std::uint64_t revision = 0;
  friend bool operator==(const SyncResponse&, const SyncResponse&) = default;
};

// The server's copy as a container whose server_revision is the reply's
// revision.
model::EncryptedVaultContainer container_from_sync_response(SyncResponse reply);

// The body of a 409 to an upload or password update. For example, a client that sends
// expected_revision 7 while the server is at 9 gets current_revision 9, passed on to the caller
// through SyncConflict.
struct VaultConflictResponse {
  std::uint64_t current_revision = 0;
  std::string message;
  friend bool operator==(const VaultConflictResponse&, const VaultConflictResponse&) = default;
};

struct PairingCreateResponse {
  std::string pairing_id;
  std::string qr_payload;
  std::int64_t expires_at = 0;
  // May be missing from the reply and is then empty, so test it before use: api_pairing_status
  // needs a secret to ask about the pairing.
  std::string pairing_secret;
  friend bool operator==(const PairingCreateResponse&, const PairingCreateResponse&) = default;
};

// The tokens and device_id are optional because a pairing can be asked about before it has
// produced any; check each one before using it, whatever status says.
struct PairingStatusResponse {
  std::string status;
  std::optional<SecretString> token;
  std::optional<SecretString> refresh_token;
  std::optional<std::string> device_id;
  friend bool operator==(const PairingStatusResponse&, const PairingStatusResponse&) = default;
};

struct ShareInboxPage {
  std::vector<model::InboxItem> items;
  // Either no cursor or an empty one ends the listing; api_fetch_share_inbox_all stops on both.
  // Testing only for nullopt would make a reader ask again with an empty cursor.
  std::optional<std::string> next_cursor;
  friend bool operator==(const ShareInboxPage&, const ShareInboxPage&) = default;
};

struct DeviceInfo {
  std::string id;
  std::string name;
  std::string trusted_at;
  // Without a value the device has no recorded revocation. Both times are kept as the server's
  // text, unlike the integer times in the pairing and attachment replies.
  std::optional<std::string> revoked_at;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct AttachmentQuotaResponse {
  std::uint64_t used_bytes = 0;
  std::uint64_t limit_bytes = 0;
  // The server's own verdict, kept beside the two byte counts. It starts as false, so a value
  // built in code does not permit an upload until it is set.
  bool can_upload = false;
  friend bool operator==(const AttachmentQuotaResponse&, const AttachmentQuotaResponse&) = default;
};

struct InitAttachmentUploadResponse {
  std::string attachment_id;
  std::string storage_key;
  std::string upload_url;
  // May be missing from the reply and is then empty, while upload_url and storage_key are
  // required. The attachment_id and storage_key are needed again for
  // api_confirm_attachment_upload.
  SecretString upload_token;
  std::int64_t upload_expires_at = 0;
  friend bool operator==(const InitAttachmentUploadResponse&, const InitAttachmentUploadResponse&) = default;
};

// Follows the upload reply: the address is required, the token may be left out. The size is that
// of the ciphertext, not of the decrypted attachment.
struct InitAttachmentDownloadResponse {
  std::string download_url;
  SecretString download_token;
  std::int64_t download_expires_at = 0;
  std::uint64_t ciphertext_size_bytes = 0;
  friend bool operator==(const InitAttachmentDownloadResponse&, const InitAttachmentDownloadResponse&) = default;
};

// Records that the sharing calls build from generic values.
struct ShareLinkInfo {
  // Has no RecordTraits; share_link_info_from_value fills it from a generic JSON value and gives
  // nothing when a member breaks its rule. A new member has to be added there by hand.
  std::string id;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  std::uint32_t max_claims = 0;
  std::uint32_t claim_count = 0;
  bool revoked = false;
  friend bool operator==(const ShareLinkInfo&, const ShareLinkInfo&) = default;
};

struct CreatedShareLink {
  std::string share_id;
  std::optional<std::int64_t> expires_at;
  friend bool operator==(const CreatedShareLink&, const CreatedShareLink&) = default;
};

// A 404 from the service is not an error for api_get_share_key, which then returns nullopt, so a
// value of this type means that a key was published.
struct PublishedShareKey {
  std::int64_t user_id = 0;
  std::optional<std::string> email;
  std::string public_key;
  friend bool operator==(const PublishedShareKey&, const PublishedShareKey&) = default;
};

// ---- request bodies that are plain records ----

struct RegisterRequest {
  // Sends an SRP salt and verifier in place of the password, and the account key only in wrapped
  // form. The muk_salt and kdf_params go along because a later login on another device gets them
  // back in LoginStartResponse.
  std::string email;
  std::string account_id;
  std::string muk_salt;
  model::KdfParams kdf_params;
  std::string srp_salt;
  std::string srp_verifier;
  // New accounts start at version 2, which is why the capability check comes before the
  // registration. The verifier must have been computed for the version named here.
  std::uint32_t srp_version = 2;
  std::string wrapped_account_key;
  std::string wrap_nonce;
  std::string device_id;
  std::string device_name;
};

struct LoginStartRequest {
  std::string email;
  std::string client_public_a;
  std::string device_id;
  std::string device_name;
  // Names both versions so that accounts still at version 1 can sign in and be upgraded. Dropping
  // the 1 would no longer announce support for them.
  std::vector<std::uint32_t> client_srp_versions{2, 1};
};

// Replaces a version-1 verifier during login. Salt, verifier and version belong together: a
// verifier is valid only with the salt it was computed from.
struct SrpUpgrade {
  std::string srp_salt;
  std::string srp_verifier;
  std::uint32_t srp_version = 2;
};

struct LoginFinishRequest {
  std::string session_id;
  std::string client_proof_m1;
  std::optional<SrpUpgrade> srp_upgrade;  // always written; null without one
};

// Replaces the SRP verifier, the vault ciphertext and the wrapped account key in one request, so
// that the sign-in password and the one that opens the vault cannot drift apart between separate
// calls.
struct UpdatePasswordRequest {
  SecretString step_up_proof;
  std::string srp_salt;
  std::string srp_verifier;
  std::uint32_t srp_version = 2;
  std::string nonce;
  std::string ciphertext;
  std::string wrapped_account_key;
  std::string wrap_nonce;
  // The revision the new ciphertext was built on. If the server has moved on, it answers 409 and
  // the change must be redone on its current copy.
  std::uint64_t expected_revision = 0;
};

struct PairingApproveRequest {
  std::string pairing_id;
};

struct RefreshRequest {
  SecretString refresh_token;
};

struct PasswordStepUpStartRequest {
  std::string client_public_a;
};

struct PasswordStepUpFinishRequest {
  std::string session_id;
  std::string client_proof_m1;
};

// The vault upload body leaves "public_key" out entirely when there is
// none, so it is written by hand (see api_client.cpp).
struct VaultUploadRequest {
  std::string nonce;
  std::string ciphertext;
  std::string wrapped_account_key;
  std::string wrap_nonce;
  std::uint64_t expected_revision = 0;
  // nullopt leaves the key out of the body, which differs from the optional srp_upgrade of
  // LoginFinishRequest, written as null.
  std::optional<std::string> public_key;
};
void write_vault_upload_request(std::string& out, const VaultUploadRequest& req);

}  // namespace pemberdax::cloud

namespace pemberdax::json {

// Member pointers need the complete record type, so the specialisations follow the struct
// definitions. They sit in pemberdax::json, the namespace of the primary template.
template <>
struct RecordTraits<cloud::LoginStartResponse> {
  using R = cloud::LoginStartResponse;
  static constexpr std::string_view name = "LoginStartResponse";
  // The order is part of the format: it decides which missing key is settled first and which
  // position a value has in the array form. A field without a third argument has no fallback of
  // its own.
  static constexpr auto fields = std::tuple{
      field("session_id", &R::session_id),
      field("server_public_b", &R::server_public_b),
      field("srp_salt", &R::srp_salt),
      field("account_id", &R::account_id),
      field("muk_salt", &R::muk_salt),
      field("kdf_params", &R::kdf_params),
      field("wrapped_account_key", &R::wrapped_account_key),
      field("wrap_nonce", &R::wrap_nonce),
      field("srp_version", &R::srp_version, [] { return std::uint32_t{1}; }),
  };
};

template <>
struct RecordTraits<cloud::LoginFinishResponse> {
  using R = cloud::LoginFinishResponse;
  static constexpr std::string_view name = "LoginFinishResponse";
  // Missing keys take the fallbacks given here, not the struct's member initialisers, so true and
  // 1 are repeated from LoginFinishResponse.
  static constexpr auto fields = std::tuple{
      field("token", &R::token),
      field("refresh_token", &R::refresh_token, empty_default),
      field("server_proof_m2", &R::server_proof_m2),
      field("vault_provisioned", &R::vault_provisioned, [] { return true; }),
      field("srp_version", &R::srp_version, [] { return std::uint32_t{1}; }),
  };
};

template <>
struct RecordTraits<cloud::RefreshResponse> {
  using R = cloud::RefreshResponse;
  static constexpr std::string_view name = "RefreshResponse";
  static constexpr auto fields = std::tuple{
      field("token", &R::token),
      field("refresh_token", &R::refresh_token),
  };
};

template <>
struct RecordTraits<cloud::SrpCapabilitiesResponse> {
  using R = cloud::SrpCapabilitiesResponse;
  static constexpr std::string_view name = "SrpCapabilitiesResponse";
  static constexpr auto fields = std::tuple{
      field("srp_versions", &R::srp_versions),
  };
};

template <>
struct RecordTraits<cloud::PasswordStepUpStartResponse> {
  using R = cloud::PasswordStepUpStartResponse;
  static constexpr std::string_view name = "PasswordStepUpStartResponse";
  static constexpr auto fields = std::tuple{
      field("session_id", &R::session_id),
      field("server_public_b", &R::server_public_b),
      field("srp_salt", &R::srp_salt),
      field("srp_version", &R::srp_version, [] { return std::uint32_t{1}; }),
  };
};

template <>
struct RecordTraits<cloud::PasswordStepUpFinishResponse> {
  using R = cloud::PasswordStepUpFinishResponse;
  static constexpr std::string_view name = "PasswordStepUpFinishResponse";
  static constexpr auto fields = std::tuple{
      field("step_up_proof", &R::step_up_proof),
      field("expires_at", &R::expires_at),
      field("server_proof_m2", &R::server_proof_m2),
  };
};

template <>
struct RecordTraits<cloud::UpdatePasswordResponse> {
  using R = cloud::UpdatePasswordResponse;
  static constexpr std::string_view name = "UpdatePasswordResponse";
  static constexpr auto fields = std::tuple{
      field("revision", &R::revision),
      field("access_token", &R::access_token),
      field("refresh_token", &R::refresh_token),
  };
};

template <>
struct RecordTraits<cloud::SyncResponse> {
  using R = cloud::SyncResponse;
  static constexpr std::string_view name = "SyncResponse";
  // Only revision has a fallback, so a download that names no revision still reads, whereas a
  // missing key or ciphertext member makes it fail.
  static constexpr auto fields = std::tuple{
      field("account_id", &R::account_id), field("muk_salt", &R::muk_salt),
      field("nonce", &R::nonce),           field("ciphertext", &R::ciphertext),
      field("kdf_params", &R::kdf_params), field("wrapped_account_key", &R::wrapped_account_key),
      field("wrap_nonce", &R::wrap_nonce), field("revision", &R::revision, empty_default),
  };
};

template <>
struct RecordTraits<cloud::VaultConflictResponse> {
  using R = cloud::VaultConflictResponse;
  static constexpr std::string_view name = "VaultConflictResponse";
  static constexpr auto fields = std::tuple{
      field("current_revision", &R::current_revision),
      field("message", &R::message),
  };
};

template <>
struct RecordTraits<cloud::PairingCreateResponse> {
  using R = cloud::PairingCreateResponse;
  static constexpr std::string_view name = "PairingCreateResponse";
  static constexpr auto fields = std::tuple{
      field("pairing_id", &R::pairing_id),
      field("qr_payload", &R::qr_payload),
      field("expires_at", &R::expires_at),
      field("pairing_secret", &R::pairing_secret, empty_default),
  };
};

template <>
struct RecordTraits<cloud::PairingStatusResponse> {
  using R = cloud::PairingStatusResponse;
  static constexpr std::string_view name = "PairingStatusResponse";
  // token and device_id may be absent from an object but hold their place
  // in the array form; refresh_token may also be left off that form.
  static constexpr auto fields = std::tuple{
      field("status", &R::status),
      field("token", &R::token),
      field("refresh_token", &R::refresh_token, empty_default),
      field("device_id", &R::device_id),
  };
};

template <>
struct RecordTraits<cloud::ShareInboxPage> {
  using R = cloud::ShareInboxPage;
  static constexpr std::string_view name = "ShareInboxPage";
  static constexpr auto fields = std::tuple{
      field("items", &R::items),
      field("next_cursor", &R::next_cursor, empty_default),
  };
};

template <>
struct RecordTraits<cloud::DeviceInfo> {
  using R = cloud::DeviceInfo;
  static constexpr std::string_view name = "DeviceInfo";
  // The optional revoked_at has no fallback: it may be absent from an object, but must hold its
  // place in the array form even though it comes last.
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("name", &R::name),
      field("trusted_at", &R::trusted_at),
      field("revoked_at", &R::revoked_at),
  };
};

template <>
struct RecordTraits<cloud::AttachmentQuotaResponse> {
  using R = cloud::AttachmentQuotaResponse;
  static constexpr std::string_view name = "AttachmentQuotaResponse";
  static constexpr auto fields = std::tuple{
      field("used_bytes", &R::used_bytes),
      field("limit_bytes", &R::limit_bytes),
      field("can_upload", &R::can_upload),
  };
};

template <>
struct RecordTraits<cloud::InitAttachmentUploadResponse> {
  using R = cloud::InitAttachmentUploadResponse;
  static constexpr std::string_view name = "InitAttachmentUploadResponse";
  // The token's fallback does not free its position: upload_expires_at comes after it, so in the
  // array form the fourth place still has to be filled.
  static constexpr auto fields = std::tuple{
      field("attachment_id", &R::attachment_id),
      field("storage_key", &R::storage_key),
      field("upload_url", &R::upload_url),
      field("upload_token", &R::upload_token, empty_default),
      field("upload_expires_at", &R::upload_expires_at),
  };
};

template <>
struct RecordTraits<cloud::InitAttachmentDownloadResponse> {
  using R = cloud::InitAttachmentDownloadResponse;
  static constexpr std::string_view name = "InitAttachmentDownloadResponse";
  static constexpr auto fields = std::tuple{
      field("download_url", &R::download_url),
      field("download_token", &R::download_token, empty_default),
      field("download_expires_at", &R::download_expires_at),
      field("ciphertext_size_bytes", &R::ciphertext_size_bytes),
  };
};

// ---- request bodies ----

template <>
struct RecordTraits<cloud::RegisterRequest> {
  using R = cloud::RegisterRequest;
  static constexpr std::string_view name = "RegisterRequest";
  // No fallback for srp_version, unlike in the login replies: the body states the version
  // outright, taken from the struct's member.
  static constexpr auto fields = std::tuple{
      field("email", &R::email),
      field("account_id", &R::account_id),
      field("muk_salt", &R::muk_salt),
      field("kdf_params", &R::kdf_params),
      field("srp_salt", &R::srp_salt),
      field("srp_verifier", &R::srp_verifier),
      field("srp_version", &R::srp_version),
      field("wrapped_account_key", &R::wrapped_account_key),
      field("wrap_nonce", &R::wrap_nonce),
      field("device_id", &R::device_id),
      field("device_name", &R::device_name),
  };
};

template <>
struct RecordTraits<cloud::LoginStartRequest> {
  using R = cloud::LoginStartRequest;
  static constexpr std::string_view name = "LoginStartRequest";
  static constexpr auto fields = std::tuple{
      field("email", &R::email),
      field("client_public_a", &R::client_public_a),
      field("device_id", &R::device_id),
      field("device_name", &R::device_name),
      field("client_srp_versions", &R::client_srp_versions),
  };
};

template <>
struct RecordTraits<cloud::SrpUpgrade> {
  using R = cloud::SrpUpgrade;
  static constexpr std::string_view name = "SrpUpgrade";
  static constexpr auto fields = std::tuple{
      field("srp_salt", &R::srp_salt),
      field("srp_verifier", &R::srp_verifier),
      field("srp_version", &R::srp_version),
  };
};

template <>
struct RecordTraits<cloud::LoginFinishRequest> {
  using R = cloud::LoginFinishRequest;
  static constexpr std::string_view name = "LoginFinishRequest";
  // The srp_upgrade value is itself a record, written through the RecordTraits of SrpUpgrade
  // above.
  static constexpr auto fields = std::tuple{
      field("session_id", &R::session_id),
      field("client_proof_m1", &R::client_proof_m1),
      field("srp_upgrade", &R::srp_upgrade),
  };
};

template <>
struct RecordTraits<cloud::UpdatePasswordRequest> {
  using R = cloud::UpdatePasswordRequest;
  static constexpr std::string_view name = "UpdatePasswordRequest";
  static constexpr auto fields = std::tuple{
      field("step_up_proof", &R::step_up_proof),
      field("srp_salt", &R::srp_salt),
      field("srp_verifier", &R::srp_verifier),
      field("srp_version", &R::srp_version),
      field("nonce", &R::nonce),
      field("ciphertext", &R::ciphertext),
      field("wrapped_account_key", &R::wrapped_account_key),
      field("wrap_nonce", &R::wrap_nonce),
      field("expected_revision", &R::expected_revision),
  };
};

template <>
struct RecordTraits<cloud::PairingApproveRequest> {
  using R = cloud::PairingApproveRequest;
  static constexpr std::string_view name = "PairingApproveRequest";
  static constexpr auto fields = std::tuple{field("pairing_id", &R::pairing_id)};
};

template <>
struct RecordTraits<cloud::RefreshRequest> {
  using R = cloud::RefreshRequest;
  static constexpr std::string_view name = "RefreshRequest";
  static constexpr auto fields = std::tuple{field("refresh_token", &R::refresh_token)};
};

template <>
struct RecordTraits<cloud::PasswordStepUpStartRequest> {
  using R = cloud::PasswordStepUpStartRequest;
  static constexpr std::string_view name = "PasswordStepUpStartRequest";
  static constexpr auto fields = std::tuple{field("client_public_a", &R::client_public_a)};
};

template <>
struct RecordTraits<cloud::PasswordStepUpFinishRequest> {
  using R = cloud::PasswordStepUpFinishRequest;
  static constexpr std::string_view name = "PasswordStepUpFinishRequest";
  static constexpr auto fields = std::tuple{
      field("session_id", &R::session_id),
      field("client_proof_m1", &R::client_proof_m1),
  };
};

}  // namespace pemberdax::json
