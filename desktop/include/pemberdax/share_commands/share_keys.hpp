#pragma once

// The user's own sharing key (made from the account key, saved, synced and
// then published) and other users' keys: looked up with their trust state,
// and confirmed (pinned) only when a second look-up still shows exactly
// what the user compared.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/account/cloud_client.hpp"
#include "pemberdax/account/context.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/cloud/api_client.hpp"
#include "pemberdax/json/record.hpp"
#include "pemberdax/session/session.hpp"

namespace pemberdax::share_commands {

inline constexpr std::string_view kNotAuthenticated = "Not authenticated";
inline constexpr std::string_view kNoCloudServer = "No cloud server";
inline constexpr std::string_view kNoCloudAccount = "No cloud account";
inline constexpr std::string_view kNoLocalVault = "No local vault";
inline constexpr std::string_view kVaultNotUnlocked = "Vault not unlocked";
inline constexpr std::string_view kSessionChangedWhileRegistering = "Vault session changed while registering share key";
inline constexpr std::string_view kSyncBeforePublishFailed =
    "The vault could not be synced before publishing the sharing key";
inline constexpr std::string_view kPublishedKeyDiffers = "Published sharing key differs from the encrypted vault key";
inline constexpr std::string_view kPublicationUnconfirmed = "Sharing key publication could not be confirmed";
inline constexpr std::string_view kIdentityMismatch = "Recipient identity did not match the requested email";
inline constexpr std::string_view kRecipientNotFound = "Recipient not found or has no sharing key";
inline constexpr std::string_view kRecipientKeyChanged = "Recipient key changed while it was being confirmed";
inline constexpr std::string_view kRecipientFingerprintChanged =
    "Recipient key fingerprint changed while it was being confirmed";
// The session's token goes only to the session's own server.
inline constexpr std::string_view kServerNotSession =
    "The server address differs from the signed-in session's; sign in to that server first";

struct UserShareKeyInfo {
  std::int64_t user_id = 0;
  std::string email;
  std::string public_key;
  std::string fingerprint;
  bool trusted = false;
  bool retired = false;
  std::optional<std::string> previous_fingerprint;
  friend bool operator==(const UserShareKeyInfo&, const UserShareKeyInfo&) = default;
};

// A client for the session's server with the session's access token, made
// after the mutex is released. The page's address must name that server.
// "Not authenticated" without a token (or without a server it belongs to).
Result<cloud::ApiClient> session_cloud_client(session::Session& session, std::string_view page_server_url);

// The sign-in a share call was made under; refreshed tokens are kept only
// while the session still holds that sign-in.
struct ShareCallContext {
  std::string email;
  std::string server_url;
  std::uint64_t auth_generation = 0;
};

// Copies the token under the mutex and builds the session server's client
// with this device's refresh token for the account.
Result<cloud::ApiClient> share_client(account::CloudAccount& account, std::string_view page_server_url,
                                      ShareCallContext& ctx);
void keep_refreshed_tokens(account::CloudAccount& account, const ShareCallContext& ctx, std::string_view access,
                           std::optional<std::string_view> refresh);

// One cloud call of a share command: refused before any traffic without a
// sign-in or for another server; after a 401 the token is refreshed once
// and the call made once more.
template <class Op>
auto with_share_client(account::CloudAccount& account, std::string_view page_server_url, Op&& op)
    -> decltype(op(std::declval<cloud::ApiClient&>())) {
  ShareCallContext ctx;
  cloud::ApiClient client = PDX_TRY(share_client(account, page_server_url, ctx));
  return account::with_token_refresh(client, op, [&](std::string_view access, std::optional<std::string_view> refresh) {
    keep_refreshed_tokens(account, ctx, access, refresh);
  });
}

Result<std::string> ensure_share_keypair_cmd(session::Session& session);
Result<std::string> register_share_key_cmd(account::CloudAccount& account);
Result<std::optional<UserShareKeyInfo>> get_user_share_key_cmd(account::CloudAccount& account, std::string email,
                                                               std::string server_url);
Result<std::string> confirm_recipient_share_key_cmd(account::CloudAccount& account, std::string email,
                                                    std::int64_t expected_user_id, std::string expected_public_key,
                                                    std::string expected_fingerprint, std::string server_url);

}  // namespace pemberdax::share_commands

namespace pemberdax::json {

template <>
struct RecordTraits<share_commands::UserShareKeyInfo> {
  using R = share_commands::UserShareKeyInfo;
  static constexpr std::string_view name = "UserShareKeyInfo";
  static constexpr auto fields = std::tuple{
      field("user_id", &R::user_id),
      field("email", &R::email),
      field("public_key", &R::public_key),
      field("fingerprint", &R::fingerprint),
      field("trusted", &R::trusted),
      field("retired", &R::retired),
      field("previous_fingerprint", &R::previous_fingerprint),
  };
};

}  // namespace pemberdax::json
