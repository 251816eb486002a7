/*
 * Speaks the sync server's JSON API: SRP login and registration, token refresh, password change,
 * devices, the vault, sharing and attachments. Each call picks a constant route, writes a body if
 * it has one, and passes through a common send step that checks the address, attaches the token
 * and turns unwanted statuses into errors; replies with content are then decoded into records or
 * read member by member. The access and refresh tokens are shared state, set by a finished login,
 * a refresh or a password update, and routes marked bearer fail without an access token before any
 * traffic. Vault uploads and password updates work against an expected revision, and a 409 comes
 * back as a sync-conflict error.
 */
#include "pemberdax/cloud/api_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "pemberdax/base/text.hpp"
#include "pemberdax/cloud/srp.hpp"
#include "pemberdax/cloud/text.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/http/status.hpp"
#include "pemberdax/json/reader.hpp"
#include "pemberdax/json/writer.hpp"
#include "pemberdax/model/json.hpp"
#include "transport.hpp"

namespace pemberdax::cloud {

// ---- the route table ----

enum class Auth : std::uint8_t { none, bearer };
// How a status outside 2xx is told: "<failure> (<status>)", the same with
// ": <body>" after it, or the failure text alone.
enum class FailureForm : std::uint8_t { status, status_and_body, fixed };

// Holds what differs between calls: the address, whether a token goes along, and the wording of
// each kind of failure. The entries are initialised by position, so the order of the fields
// matters to the whole table below.
struct ApiClient::Route {
  std::string_view method;
  std::string_view path;
  Auth auth;
  std::string_view failure;
  FailureForm form;
  // In front of "error decoding response body"; empty for the text alone.
  std::string_view decode_prefix;
  std::string_view transport_prefix = "Network error: ";
  // A status handed back to the call instead of failing (409, 404), or 0.
  long special_status = 0;
};

namespace routes {

using R = ApiClient::Route;
using enum Auth;
using enum FailureForm;

constexpr R login_start{"POST",
                        "/api/auth/login/start",
                        none,
                        "Login start failed",
                        status_and_body,
                        "Failed to parse login start response: "};
constexpr R login_finish{"POST",
                         "/api/auth/login/finish",
                         none,
                         "Login finish failed",
                         status_and_body,
                         "Failed to parse login finish response: "};
// With the fixed form, a 404 from this route reads as a server lacking SRP v2. The number is left
// out of the text but stays in the error's status.
constexpr R capabilities{"GET",
                         "/api/auth/capabilities",
                         none,
                         "The server does not advertise SRP v2; update the server before registering",
                         fixed,
                         "Invalid SRP capability response: ",
                         "Network error while checking SRP capability: "};
constexpr R register_account{"POST", "/api/auth/register", none, "Registration failed", status_and_body, ""};
// Goes without a bearer token, so a refresh works when the access token is missing; the refresh
// token travels in the body.
constexpr R refresh{
    "POST", "/api/auth/refresh", none, "Token refresh failed", status, "Failed to parse refresh response: "};
constexpr R step_up_start{"POST",          "/api/auth/password/step-up/start",
                          bearer,          "Password step-up start failed",
                          status_and_body, "Failed to parse password step-up start response: "};
constexpr R step_up_finish{"POST",          "/api/auth/password/step-up/finish",
                           bearer,          "Password step-up finish failed",
                           status_and_body, "Failed to parse password step-up finish response: "};
// The prefixes say the result is unknown because the server may have applied the new password even
// though its answer was lost. The final 409 is handed back so that api_update_password can read
// the current revision.
constexpr R update_password{"PUT",
                            "/api/auth/password",
                            bearer,
                            "Password update failed",
                            status_and_body,
                            "Network response unknown: failed to parse password update: ",
                            "Network error (result unknown): ",
                            409};
constexpr R list_devices{"GET", "/api/devices", bearer, "List devices failed", status, ""};
constexpr R revoke_device{"POST", "/api/devices/revoke", bearer, "Revoke device failed", status, ""};
constexpr R create_pairing{"POST", "/api/devices/pair/create", bearer, "Pairing create failed", status, ""};
constexpr R approve_pairing{"POST", "/api/devices/pair/approve", bearer, "Pairing approve failed", status, ""};
// Needs no access token: the device asking may not be signed in yet, and the pairing id and secret
// in the body identify the request.
constexpr R pairing_status{"POST", "/api/devices/pair/status", none, "Pairing status failed", status, ""};
constexpr R download_vault{
    "GET", "/api/vault", bearer, "Failed to download vault", status, "Failed to parse sync response: "};
// The transport prefix repeats the default because special_status, the last field, can be reached
// by position only when the one before it is given.
constexpr R upload_vault{"PUT",
                         "/api/vault",
                         bearer,
                         "Failed to upload vault",
                         status,
                         "Failed to parse upload response: ",
                         "Network error: ",
                         409};
constexpr R vault_revision{"GET", "/api/vault/revision", bearer, "Failed to get revision", status, ""};
constexpr R send_share{"POST", "/api/share/send", bearer, "Share failed", status_and_body, ""};
// The path ends in a slash because the encoded share id is appended to it as the tail.
constexpr R claim_share{"POST", "/api/share/claim/", bearer, "Claim failed", status, ""};
constexpr R list_share_links{"GET", "/api/share/links", bearer, "List share links failed", status_and_body, ""};
constexpr R create_share_link{"POST", "/api/share/link", bearer, "Create share link failed", status_and_body, ""};
constexpr R revoke_share_link{"POST", "/api/share/link/", bearer, "Revoke share link failed", status_and_body, ""};
// A 404 is an ordinary answer here, meaning that no key is published for the address, so it is
// handed back instead of failing.
constexpr R get_share_key{"GET", "/api/share/key/", bearer, "Get share key failed", status, "", "Network error: ", 404};
constexpr R register_share_key{"POST", "/api/share/key", bearer, "Register share key failed", status, ""};
constexpr R share_inbox{"GET", "/api/share/inbox", bearer, "Get inbox failed", status, ""};
constexpr R attachment_quota{"GET",  "/api/attachments/quota",          bearer, "Attachment quota failed",
                             status, "Failed to parse quota response: "};
constexpr R init_upload{"POST",          "/api/attachments/upload/init",
                        bearer,          "Init attachment upload failed",
                        status_and_body, "Failed to parse init upload response: "};
constexpr R confirm_upload{
    "POST", "/api/attachments/upload/confirm", bearer, "Confirm attachment upload failed", status_and_body, ""};
constexpr R init_download{"POST",          "/api/attachments/download/init",
                          bearer,          "Init attachment download failed",
                          status_and_body, "Failed to parse init download response: "};
constexpr R delete_attachment{"POST", "/api/attachments/delete", bearer, "Delete attachment failed", status_and_body,
                              ""};

}  // namespace routes

namespace {

// A request body; its text may hold tokens and is wiped after the call.
struct Body {
  std::string text;
  Body() = default;
  explicit Body(std::string t) : text(std::move(t)) {}
  // Copying is off so that a body's text has one owner, which wipes it. This also suppresses the
  // implicit move, so bodies are built in place.
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;
  ~Body() { zeroize_string(text); }
};

// A small object written member by member with the json member writers.
struct ObjectBody : Body {
  // The base is constructed first, so `text` is ready when the callback appends to it. `first`
  // starts true and is passed by reference through the writers, which use it to place commas
  // between members.
  template <class Fn>
  explicit ObjectBody(Fn&& members) {
    bool first = true;
    text += '{';
    members(text, first);
    text += '}';
  }
};

struct RecordBody : Body {
  template <class R>
  explicit RecordBody(const R& rec) {
    json::Codec<R>::write(text, rec);
  }
};

Error failure(std::string message, ErrorKind kind = ErrorKind::invalid_input) {
  return Error(std::move(message), kind);
}

// The service's "no" to a sign-in or a registration, told apart from a
// server in trouble (5xx) and from "too many requests" (429), which keep
// http_status; the status stays beside the new kind.
Error refusal_as(Error e, ErrorKind kind) {
  // A 401 from a login comes out as login_refused with status 401, while a 429, a 503 or a
  // transport error passes through unchanged.
  const int status = e.status();
  if (e.kind() != ErrorKind::http_status || status < 400 || status > 499 || status == 429) return e;
  return Error(e.message(), kind, status);
}

// Built by hand because send() hands a 409 back as a reply on these routes, so no error with that
// status exists yet.
Error conflict_error(std::uint64_t revision) {
  return Error(fmt::format("Sync conflict at revision {}: download, merge, and retry", revision),
               ErrorKind::sync_conflict, 409);
}

// A JSON integer without sign, fraction or exponent.
std::optional<std::uint64_t> unsigned_member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const json::Value* m = v.as_object().find(key);
  // Only numbers the parser holds as u64 pass: 7 is accepted, -7 and 7.5 give nullopt, and so does
  // a missing member.
  if (!m || !m->is_number() || m->as_number().kind() != json::Number::Kind::u64) return std::nullopt;
  return m->as_number().as_u64();
}

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> signed_member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  const json::Value* m = v.as_object().find(key);
  if (!m || !m->is_number()) return std::nullopt;
  const json::Number& n = m->as_number();
  if (n.kind() == json::Number::Kind::i64) return n.as_i64();
  // A non-negative number arrives as u64 and is accepted up to INT64_MAX; a larger one would turn
  // negative in the cast.
  if (n.kind() == json::Number::Kind::u64 && n.as_u64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(n.as_u64());
  return std::nullopt;
}

// The pointer aims into `v` and is good only as long as that value lives. Null covers a missing
// member, a wrong type and a value that is not an object.
const std::string* string_member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const json::Value* m = v.as_object().find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

std::string b64(std::span<const std::uint8_t> bytes) { return crypto::base64_encode(bytes); }

}  // namespace

// ---- construction ----

std::string ApiClient::apply_legacy_server_rule(std::string_view base_url) {
  // Trailing slashes are dropped for the comparison alone, so the old address matches with or
  // without them, and other addresses come back exactly as given.
  std::string_view trimmed = base_url;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed == kLegacyServerUrl) return std::string(kDefaultServerUrl);
  return std::string(base_url);
}

Result<void> ApiClient::check_base_url(std::string_view base_url) {
  // Uses the same check, with the same flag, that send() applies to the base address, so a bad
  // address can be reported before a client is built.
  auto checked = check_url(base_url, false);
  if (!checked) return std::unexpected(checked.error().prefixed("Invalid server address: "));
  return {};
}

// Transport is built from options_, not from the parameter, which has been moved from by then.
// Members initialise in the order the class declares them, so options_ has to be declared before
// transport_.
ApiClient::ApiClient(std::string_view base_url, ApiClientOptions options)
    : base_url_(apply_legacy_server_rule(base_url)),
      options_(std::move(options)),
      transport_(std::make_unique<Transport>(options_.timeout, options_.ca_file, options_.max_reply_bytes)) {}

// The destructor and moves are defaulted here, where transport.hpp makes Transport complete;
// unique_ptr needs the full type to delete it.
ApiClient::~ApiClient() = default;
ApiClient::ApiClient(ApiClient&&) noexcept = default;
ApiClient& ApiClient::operator=(ApiClient&&) noexcept = default;

// ---- the request frame ----

Result<ApiClient::Reply> ApiClient::send(const Route& route, std::string_view path_tail, const std::string* body) {
  // Comes before any address work, so a call without a token fails the same way whatever the
  // address looks like.
  if (route.auth == Auth::bearer && !access_token_)
    return fail(std::string(kNotAuthenticated), ErrorKind::not_authenticated);

  // The pieces are joined as plain text, so a caller must percent-encode whatever it puts in the
  // tail. For a claim, the base, "/api/share/claim/" and the encoded id become one address.
  std::string url = base_url_;
  url.append(route.path).append(path_tail);

  // Both the base and the full address are checked: the token must only
  // go to the base address's host.
  bool usable = false;
  // A failure of the base check is carried over into `full`, so both checks end in the same error
  // branch. `usable` decides there whether the address is fit to be quoted in the message.
  auto base = check_url(base_url_, false, &usable);
  Result<http::WebUrl> full = base ? check_url(url, true) : std::unexpected(base.error());
  // Scheme, host and port are compared after parsing, so what counts is where the request would
  // really go, not how the text begins.
  if (base && full && (full->scheme != base->scheme || full->host != base->host || full->port != base->port))
    full = std::unexpected(Error("the request would leave the base address's host", ErrorKind::invalid_input));
  if (!full) {
    std::string text = fmt::format("{}builder error ({})", route.transport_prefix, full.error().message());
    if (usable) text += fmt::format(" for url ({})", url);
    return fail(std::move(text), ErrorKind::invalid_input);
  }

  // A route marked none gets a null pointer even when a token is held, so login and refresh
  // requests do not carry it.
  const SecretString* bearer = route.auth == Auth::bearer ? &*access_token_ : nullptr;
  auto reply = transport_->perform(route.method, url, bearer, body, full->loopback_http);
  if (!reply) return std::unexpected(reply.error().prefixed(route.transport_prefix));

  const long status = reply->status;
  // Must come before the failure text is built. A route with a special status leaves its caller to
  // test for it before decoding, as the 409 and 404 branches below do.
  if (route.special_status != 0 && status == route.special_status) return reply;
  if (status >= 200 && status <= 299) return reply;

  std::string text(route.failure);
  if (route.form != FailureForm::fixed) {
    text += fmt::format(" ({})", http::status_text(status));
    // An incomplete body is not quoted, and the text then ends after the colon. A complete one is
    // cut to an excerpt, so a long error page does not fill the message.
    if (route.form == FailureForm::status_and_body)
      text += ": " + (reply->body_complete ? utf8_lossy_excerpt(reply->body, kErrorBodyExcerptBytes) : std::string());
  }
  // The numeric status goes along with the text because refusal_as and api_register sort errors by
  // it.
  return fail(std::move(text), ErrorKind::http_status, static_cast<int>(status));
}

// Parses a reply that send() let through. An incomplete body is never parsed: it is reported as
// too large or as a read error, depending on what the transport recorded. A complete body that
// does not fit R falls through to the general decode failure at the end.
template <class R>
Result<R> ApiClient::decode(const Route& route, const Reply& reply) const {
  if (reply.body_complete) {
    auto rec = model::api_reply_from_slice<R>(reply.body);
    if (rec) return std::move(*rec);
  } else if (reply.body_too_large) {
    return fail(fmt::format("{}response body is larger than {} bytes for url ({})", route.decode_prefix,
                            options_.max_reply_bytes, reply.url),
                ErrorKind::too_large);
  } else if (!reply.body_failure.empty()) {
    return fail(fmt::format("{}error reading response body ({}) for url ({})", route.decode_prefix, reply.body_failure,
                            reply.url),
                ErrorKind::transport);
  }
  return std::unexpected(failure(fmt::format("{}{} for url ({})", route.decode_prefix, kDecodeFailure, reply.url)));
}

// For replies whose members are picked out one at a time, so that a missing one can be named in
// its own error.
Result<json::Value> ApiClient::decode_value(const Route& route, const Reply& reply) const {
  return decode<json::Value>(route, reply);
}

// ---- login, registration, refresh ----

Result<LoginStartResponse> ApiClient::api_login_start(const LoginStartRequest& req) {
  const RecordBody body(req);
  const Reply reply = PDX_TRY(send(routes::login_start, {}, &body.text));
  return decode<LoginStartResponse>(routes::login_start, reply);
}

Result<LoginFinishResponse> ApiClient::api_login_finish(const LoginFinishRequest& req) {
  const RecordBody body(req);
  const Reply reply = PDX_TRY(send(routes::login_finish, {}, &body.text));
  LoginFinishResponse fin = PDX_TRY(decode<LoginFinishResponse>(routes::login_finish, reply));
  // The tokens are stored before the server's proof has been checked. api_login checks it and
  // clears them on a mismatch; code calling this method directly has to do that check itself.
  access_token_ = fin.token;
  // A reply without a refresh token leaves the one already held in place.
  if (fin.refresh_token) refresh_token_ = *fin.refresh_token;
  return fin;
}

// Runs the two SRP round trips. The first sends the public value A and brings back the salt, B and
// the account's version; the second sends the proof M1 and brings back M2 with the tokens.
// Password and secret key go into the local computation but into neither request.
Result<LoginFinishResponse> ApiClient::api_login(std::string_view email, std::string_view password,
                                                 std::string_view secret_key, std::string_view device_id,
                                                 std::string_view device_name) {
  RandomSource& rng = random();
  const SrpClientHandshake hs = srp_client_start(rng);

  LoginStartRequest start;
  start.email = std::string(email);
  start.client_public_a = hs.client_public_a;
  start.device_id = std::string(device_id);
  start.device_name = std::string(device_name);
  auto start_reply = api_login_start(start);
  // Only a refusal by the server changes kind here, so a lost connection or a 5xx is not mistaken
  // for wrong credentials.
  if (!start_reply) return std::unexpected(refusal_as(std::move(start_reply).error(), ErrorKind::login_refused));
  const LoginStartResponse started = std::move(*start_reply);

  const SrpProofs proofs = PDX_TRY(srp_process_reply(email, password, secret_key, hs.client_secret_a.view(),
                                                     started.server_public_b, started.srp_salt, started.srp_version));

  std::optional<SrpUpgrade> upgrade;
  // A version 1 account is moved to version 2 within the same login: the current proof still uses
  // version 1, and a verifier over a fresh salt rides along in the finish request. Accounts on
  // another version send no upgrade.
  if (started.srp_version == 1) {
    std::array<std::uint8_t, kSrpSaltBytes> salt{};
    rng.fill(salt);
    SrpUpgrade up;
    up.srp_salt = b64(salt);
    up.srp_verifier = PDX_TRY(srp_compute_verifier(email, password, secret_key, salt, 2));
    upgrade = std::move(up);
  }

  LoginFinishRequest finish;
  finish.session_id = started.session_id;
  finish.client_proof_m1 = b64(proofs.client_proof_m1);
  finish.srp_upgrade = upgrade;
  auto finished = api_login_finish(finish);
  if (!finished) return std::unexpected(refusal_as(std::move(finished).error(), ErrorKind::login_refused));
  LoginFinishResponse fin = std::move(*finished);

  // M2 shows that the server derived the same session key, so the login counts only once this
  // holds.
  const bool proof_ok = srp_verify_server_proof(proofs, fin.server_proof_m2).has_value();
  // With an upgrade sent, a good proof is not enough; the reply must also name version 2. Both
  // failures drop the tokens that api_login_finish has just stored, so the client is left signed
  // out.
  if (upgrade && (!proof_ok || fin.srp_version != 2)) {
    clear_tokens();
    return fail("Server did not acknowledge SRP v2 migration", ErrorKind::crypto);
  }
  if (!proof_ok) {
    clear_tokens();
    return fail("Server proof verification failed", ErrorKind::crypto);
  }
  return fin;
}

Result<void> ApiClient::api_check_srp_capability() {
  const Reply reply = PDX_TRY(send(routes::capabilities, {}, nullptr));
  const SrpCapabilitiesResponse caps = PDX_TRY(decode<SrpCapabilitiesResponse>(routes::capabilities, reply));
  // A list of [1, 2] passes, while [1] or an empty list is refused even though the request itself
  // succeeded.
  if (std::find(caps.srp_versions.begin(), caps.srp_versions.end(), 2u) == caps.srp_versions.end())
    return fail("The server does not support SRP v2; update the server before registering");
  return {};
}

Result<void> ApiClient::api_register(const RegisterRequest& req) {
  const RecordBody body(req);
  auto sent = send(routes::register_account, {}, &body.text);
  // The reply's body is not read: a 2xx status is enough to count as registered.
  if (sent) return {};
  const Error& e = sent.error();
  // The server's way of saying the account is there already.
  if (e.kind() == ErrorKind::http_status && e.status() == 409)
    return fail(e.message(), ErrorKind::account_exists, e.status());
  // Reached after the 409 case on purpose, since refusal_as would turn that into
  // registration_refused and create_account could no longer tell that it should sign in instead.
  return std::unexpected(refusal_as(e, ErrorKind::registration_refused));
}

// Joins the capability check and the registration for callers that want one step; the order keeps
// a version 2 verifier from a server that cannot use it.
Result<void> ApiClient::api_register_account(const RegisterRequest& req) {
  PDX_TRY_VOID(api_check_srp_capability());
  return api_register(req);
}

Result<void> ApiClient::api_refresh_tokens() {
  // The refresh token is needed here, not the access token, and its absence is reported without a
  // request.
  if (!refresh_token_) return fail("No refresh token available", ErrorKind::not_authenticated);
  const RecordBody body(RefreshRequest{*refresh_token_});
  const Reply reply = PDX_TRY(send(routes::refresh, {}, &body.text));
  RefreshResponse tokens = PDX_TRY(decode<RefreshResponse>(routes::refresh, reply));
  // Both tokens are replaced only after the reply has decoded, so a failed refresh leaves the old
  // pair as it was.
  access_token_ = std::move(tokens.token);
  refresh_token_ = std::move(tokens.refresh_token);
  return {};
}

// ---- password change ----

Result<PasswordStepUpStartResponse> ApiClient::api_password_step_up_start(const PasswordStepUpStartRequest& req) {
  const RecordBody body(req);
  const Reply reply = PDX_TRY(send(routes::step_up_start, {}, &body.text));
  return decode<PasswordStepUpStartResponse>(routes::step_up_start, reply);
}

Result<PasswordStepUpFinishResponse> ApiClient::api_password_step_up_finish(const PasswordStepUpFinishRequest& req) {
  const RecordBody body(req);
  const Reply reply = PDX_TRY(send(routes::step_up_finish, {}, &body.text));
  return decode<PasswordStepUpFinishResponse>(routes::step_up_finish, reply);
}

// Proves the password again inside a session that is already signed in, using the same SRP
// exchange as a login. Both requests need the access token, and neither success nor failure
// changes the stored tokens.
Result<PasswordStepUpFinishResponse> ApiClient::password_step_up(std::string_view email, std::string_view password,
                                                                 std::string_view secret_key) {
  const SrpClientHandshake hs = srp_client_start(random());
  const PasswordStepUpStartResponse started =
      PDX_TRY(api_password_step_up_start(PasswordStepUpStartRequest{hs.client_public_a}));
  // A step-up speaks the account's own version; it never upgrades.
  const SrpProofs proofs = PDX_TRY(srp_process_reply(email, password, secret_key, hs.client_secret_a.view(),
                                                     started.server_public_b, started.srp_salt, started.srp_version));
  PasswordStepUpFinishResponse fin = PDX_TRY(
      api_password_step_up_finish(PasswordStepUpFinishRequest{started.session_id, b64(proofs.client_proof_m1)}));
  // The finish reply is withheld until the server's proof holds, so a caller never gets results
  // from a server that failed it.
  PDX_TRY_VOID(srp_verify_server_proof(proofs, fin.server_proof_m2));
  return fin;
}

Result<UpdatePasswordResponse> ApiClient::api_update_password(const UpdatePasswordRequest& req,
                                                              SyncConflict* conflict) {
  const RecordBody body(req);
  const Reply reply = PDX_TRY(send(routes::update_password, {}, &body.text));
  // Has to be handled before decode, which would try to read the conflict body as a successful
  // update.
  if (reply.status == 409) {
    auto known = model::api_reply_from_slice<VaultConflictResponse>(reply.body);
    // When the conflict body is cut short or unreadable, the revision the caller expected is
    // reported instead. With 7 expected and 9 in the body the error says 9; with a garbled body it
    // says 7.
    const std::uint64_t revision = known && reply.body_complete ? known->current_revision : req.expected_revision;
    // The out parameter is optional; the same revision also appears in the error's text.
    if (conflict) conflict->current_revision = revision;
    return std::unexpected(conflict_error(revision));
  }
  UpdatePasswordResponse updated = PDX_TRY(decode<UpdatePasswordResponse>(routes::update_password, reply));
  // The reply brings a new pair of tokens, and later calls on this client go out with them. They
  // are copied, not moved, because the reply is also returned to the caller.
  access_token_ = updated.access_token;
  refresh_token_ = updated.refresh_token;
  return updated;
}

// ---- devices and pairing ----

Result<std::vector<DeviceInfo>> ApiClient::api_list_devices() {
  const Reply reply = PDX_TRY(send(routes::list_devices, {}, nullptr));
  return decode<std::vector<DeviceInfo>>(routes::list_devices, reply);
}

// The device id goes in the JSON body, so it needs no percent-encoding; a 2xx status is the whole
// answer.
Result<void> ApiClient::api_revoke_device(std::string_view device_id) {
  const ObjectBody body(
      [&](std::string& out, bool& first) { json::write_field_str(out, first, "device_id", device_id); });
  PDX_TRY_VOID(send(routes::revoke_device, {}, &body.text));
  return {};
}

Result<PairingCreateResponse> ApiClient::api_create_pairing(std::string_view device_name) {
  const ObjectBody body(
      [&](std::string& out, bool& first) { json::write_field_str(out, first, "device_name", device_name); });
  const Reply reply = PDX_TRY(send(routes::create_pairing, {}, &body.text));
  return decode<PairingCreateResponse>(routes::create_pairing, reply);
}

Result<void> ApiClient::api_approve_pairing(std::string_view pairing_id) {
  const RecordBody body(PairingApproveRequest{std::string(pairing_id)});
  PDX_TRY_VOID(send(routes::approve_pairing, {}, &body.text));
  return {};
}

// The secret is sent along with the id because this route carries no access token that could vouch
// for the caller.
Result<PairingStatusResponse> ApiClient::api_pairing_status(std::string_view pairing_id,
                                                            std::string_view pairing_secret) {
  const ObjectBody body([&](std::string& out, bool& first) {
    json::write_field_str(out, first, "pairing_id", pairing_id);
    json::write_field_str(out, first, "pairing_secret", pairing_secret);
  });
  const Reply reply = PDX_TRY(send(routes::pairing_status, {}, &body.text));
  return decode<PairingStatusResponse>(routes::pairing_status, reply);
}

// ---- vault ----

model::EncryptedVaultContainer container_from_sync_response(SyncResponse reply) {
  model::EncryptedVaultContainer c;
  c.account_id = std::move(reply.account_id);
  c.muk_salt = std::move(reply.muk_salt);
  c.wrapped_account_key = std::move(reply.wrapped_account_key);
  c.wrap_nonce = std::move(reply.wrap_nonce);
  c.nonce = std::move(reply.nonce);
  c.kdf_params = reply.kdf_params;
  c.ciphertext = std::move(reply.ciphertext);
  // The downloaded revision becomes the container's own, and the next upload sends it back as the
  // expected revision.
  c.server_revision = reply.revision;
  return c;
}

void write_vault_upload_request(std::string& out, const VaultUploadRequest& req) {
  bool first = true;
  out += '{';
  json::write_field_str(out, first, "nonce", req.nonce);
  json::write_field_str(out, first, "ciphertext", req.ciphertext);
  json::write_field_str(out, first, "wrapped_account_key", req.wrapped_account_key);
  json::write_field_str(out, first, "wrap_nonce", req.wrap_nonce);
  json::write_field_u64(out, first, "expected_revision", req.expected_revision);
  // An absent key is left out of the object altogether, not written as null.
  if (req.public_key) json::write_field_str(out, first, "public_key", *req.public_key);
  out += '}';
}

Result<SyncResponse> ApiClient::api_download_vault() {
  const Reply reply = PDX_TRY(send(routes::download_vault, {}, nullptr));
  return decode<SyncResponse>(routes::download_vault, reply);
}

Result<model::EncryptedVaultContainer> ApiClient::api_download_vault_fwd() {
  return container_from_sync_response(PDX_TRY(api_download_vault()));
}

Result<std::uint64_t> ApiClient::api_upload_vault(const model::EncryptedVaultContainer& container,
                                                  std::optional<std::string_view> public_key, SyncConflict* conflict) {
  VaultUploadRequest req;
  req.nonce = container.nonce;
  req.ciphertext = container.ciphertext;
  req.wrapped_account_key = container.wrapped_account_key;
  req.wrap_nonce = container.wrap_nonce;
  // The upload says which server revision it was based on. If the server has moved on, it answers
  // 409 and the caller has to merge first; after a success the caller must keep the returned
  // revision, or its next upload would name an outdated one.
  req.expected_revision = container.server_revision;
  if (public_key) req.public_key = std::string(*public_key);
  Body body;
  write_vault_upload_request(body.text, req);

  const Reply reply = PDX_TRY(send(routes::upload_vault, {}, &body.text));
  if (reply.status == 409) {
    auto known = model::api_reply_from_slice<VaultConflictResponse>(reply.body);
    // Falls back in the same way as the password update: an unreadable conflict body yields the
    // revision that was expected.
    const std::uint64_t revision = known && reply.body_complete ? known->current_revision : req.expected_revision;
    if (conflict) conflict->current_revision = revision;
    return std::unexpected(conflict_error(revision));
  }
  const json::Value v = PDX_TRY(decode_value(routes::upload_vault, reply));
  const auto revision = unsigned_member(v, "revision");
  // The vault has already been stored at this point; the error says only that its new revision is
  // not known.
  if (!revision) return std::unexpected(failure("Upload succeeded but revision was missing"));
  return *revision;
}

Result<std::uint64_t> ApiClient::api_upload_vault_fwd(const model::EncryptedVaultContainer& container,
                                                      std::optional<std::string_view> public_key,
                                                      SyncConflict* conflict) {
  return api_upload_vault(container, public_key, conflict);
}

Result<std::uint64_t> ApiClient::api_get_vault_revision() {
  const Reply reply = PDX_TRY(send(routes::vault_revision, {}, nullptr));
  const json::Value v = PDX_TRY(decode_value(routes::vault_revision, reply));
  // Asks for the number alone, so a caller can see whether the server has moved on without
  // downloading the vault.
  const auto revision = unsigned_member(v, "revision");
  if (!revision) return std::unexpected(failure("Missing revision"));
  return *revision;
}

// ---- sharing relay ----

Result<void> ApiClient::api_send_share(std::string_view recipient_email, std::string_view encrypted_payload,
                                       std::string_view wrapped_key, std::string_view wrapped_key_nonce,
                                       std::string_view ephemeral_pub, const model::SharePermissions& permissions,
                                       std::string_view item_type) {
  // Members in ascending byte order of their names.
  const ObjectBody body([&](std::string& out, bool& first) {
    json::write_field_str(out, first, "encrypted_payload", encrypted_payload);
    json::write_field_str(out, first, "ephemeral_pub", ephemeral_pub);
    json::write_field_str(out, first, "item_type", item_type);
    // Permissions are a nested object, so they are converted to a JSON value first, while the
    // other members are plain strings.
    json::write_json_map_entry(out, first, "permissions", model::share_permissions_to_value(permissions));
    json::write_field_str(out, first, "recipient_email", recipient_email);
    json::write_field_str(out, first, "wrapped_key", wrapped_key);
    json::write_field_str(out, first, "wrapped_key_nonce", wrapped_key_nonce);
  });
  PDX_TRY_VOID(send(routes::send_share, {}, &body.text));
  return {};
}

Result<ShareInboxPage> ApiClient::api_get_share_inbox(std::optional<std::uint32_t> limit,
                                                      std::optional<std::string_view> cursor) {
  std::string query;
  if (limit) query += fmt::format("?limit={}", *limit);
  if (cursor) {
    // The separator depends on whether a limit came first: limit 100 with cursor x gives
    // "?limit=100&cursor=x", and the cursor alone gives "?cursor=x". With neither, the tail stays
    // empty.
    query += query.empty() ? "?cursor=" : "&cursor=";
    query += percent_encode_component(*cursor);
  }
  const Reply reply = PDX_TRY(send(routes::share_inbox, query, nullptr));
  return decode<ShareInboxPage>(routes::share_inbox, reply);
}

Result<std::vector<model::InboxItem>> ApiClient::api_fetch_share_inbox_all() {
  // The page limit ends the loop even if the server keeps handing out cursors. At 100 items a
  // page, 1000 pages come to 100,000 items.
  constexpr int kMaxPages = 1000;
  constexpr std::uint32_t kPageSize = 100;
  std::vector<model::InboxItem> items;
  std::optional<std::string> cursor;
  for (int page = 0; page < kMaxPages; ++page) {
    // An error on one page ends the call, and items gathered from earlier pages are not returned.
    ShareInboxPage got = PDX_TRY(api_get_share_inbox(kPageSize, cursor));
    std::move(got.items.begin(), got.items.end(), std::back_inserter(items));
    // A missing cursor and an empty one both mark the last page; its items have already been
    // added.
    if (!got.next_cursor || got.next_cursor->empty()) break;
    cursor = std::move(got.next_cursor);
  }
  return items;
}

Result<void> ApiClient::api_claim_share(std::string_view share_id) {
  // A POST without a body: the share is named by the encoded id in the path.
  PDX_TRY_VOID(send(routes::claim_share, percent_encode_component(share_id), nullptr));
  return {};
}

// Returns nullopt as soon as a required member is missing or has the wrong type, so a caller never
// sees a half-filled record.
std::optional<ShareLinkInfo> share_link_info_from_value(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  ShareLinkInfo info;
  const std::string* id = string_member(v, "id");
  if (!id) return std::nullopt;
  info.id = *id;
  const auto created = signed_member(v, "created_at");
  if (!created) return std::nullopt;
  info.created_at = *created;
  // The one optional member: a missing, null or non-integer expiry leaves the field empty and does
  // not reject the link.
  info.expires_at = signed_member(v, "expires_at");
  const auto max_claims = unsigned_member(v, "max_claims");
  if (!max_claims) return std::nullopt;
  info.max_claims = static_cast<std::uint32_t>(*max_claims);
  const auto claim_count = unsigned_member(v, "claim_count");
  if (!claim_count) return std::nullopt;
  info.claim_count = static_cast<std::uint32_t>(*claim_count);
  const json::Value* revoked = v.as_object().find("revoked");
  if (!revoked || !revoked->is_bool()) return std::nullopt;
  info.revoked = revoked->as_bool();
  return info;
}

Result<std::vector<ShareLinkInfo>> ApiClient::api_list_share_links() {
  const Reply reply = PDX_TRY(send(routes::list_share_links, {}, nullptr));
  const json::Value v = PDX_TRY(decode_value(routes::list_share_links, reply));
  const json::Value* links = v.is_object() ? v.as_object().find("links") : nullptr;
  // A missing list is an error, while an empty array is a valid answer and gives an empty result.
  if (!links || !links->is_array()) return std::unexpected(failure("Missing links array"));
  std::vector<ShareLinkInfo> out;
  // An entry that does not parse is skipped, so one odd link does not hide the others. The result
  // can therefore be shorter than the server's list.
  for (const json::Value& item : links->as_array())
    if (auto info = share_link_info_from_value(item)) out.push_back(std::move(*info));
  return out;
}

Result<CreatedShareLink> ApiClient::api_create_share_link(std::string_view encrypted_payload,
                                                          std::uint32_t expires_in_days, std::uint32_t max_claims) {
  const ObjectBody body([&](std::string& out, bool& first) {
    json::write_field_str(out, first, "encrypted_payload", encrypted_payload);
    json::write_field_u32(out, first, "expires_in_days", expires_in_days);
    json::write_field_u32(out, first, "max_claims", max_claims);
  });
  const Reply reply = PDX_TRY(send(routes::create_share_link, {}, &body.text));
  const json::Value v = PDX_TRY(decode_value(routes::create_share_link, reply));
  const std::string* id = string_member(v, "share_id");
  if (!id) return std::unexpected(failure("Missing share_id"));
  // The share id is required, but an absent expiry is passed on as an empty optional.
  return CreatedShareLink{*id, signed_member(v, "expires_at")};
}

Result<void> ApiClient::api_revoke_share_link(std::string_view link_id) {
  // Only the id is encoded, so the slash before "revoke" remains a path separator: the id a1 gives
  // /api/share/link/a1/revoke.
  PDX_TRY_VOID(send(routes::revoke_share_link, percent_encode_component(link_id) + "/revoke", nullptr));
  return {};
}

Result<std::optional<PublishedShareKey>> ApiClient::api_get_share_key(std::string_view email) {
  const Reply reply = PDX_TRY(send(routes::get_share_key, percent_encode_component(email), nullptr));
  // Success with an empty optional means the address has no published key, which a caller can tell
  // apart from a failed request.
  if (reply.status == 404) return std::optional<PublishedShareKey>();
  const json::Value v = PDX_TRY(decode_value(routes::get_share_key, reply));
  PublishedShareKey key;
  const auto user_id = signed_member(v, "user_id");
  if (!user_id) return std::unexpected(failure("Missing user_id"));
  key.user_id = *user_id;
  // The address is normalised before it is stored, so it can be compared with other normalised
  // ones. It may be missing from the reply, unlike the user id and the public key.
  if (const std::string* e = string_member(v, "email")) key.email = std::string(normalize_account_email(*e).view());
  const std::string* public_key = string_member(v, "public_key");
  if (!public_key) return std::unexpected(failure("Missing public_key"));
  key.public_key = *public_key;
  return std::optional<PublishedShareKey>(std::move(key));
}

Result<void> ApiClient::api_register_share_key(std::string_view public_key) {
  const ObjectBody body(
      [&](std::string& out, bool& first) { json::write_field_str(out, first, "public_key", public_key); });
  PDX_TRY_VOID(send(routes::register_share_key, {}, &body.text));
  return {};
}

// ---- attachment storage ----

Result<AttachmentQuotaResponse> ApiClient::api_attachment_quota() {
  const Reply reply = PDX_TRY(send(routes::attachment_quota, {}, nullptr));
  return decode<AttachmentQuotaResponse>(routes::attachment_quota, reply);
}

// The size announced is that of the encrypted bytes, which is what gets stored, not the length of
// the original file.
Result<InitAttachmentUploadResponse> ApiClient::api_init_attachment_upload(std::uint64_t ciphertext_size_bytes) {
  const ObjectBody body([&](std::string& out, bool& first) {
    json::write_field_u64(out, first, "ciphertext_size_bytes", ciphertext_size_bytes);
  });
  const Reply reply = PDX_TRY(send(routes::init_upload, {}, &body.text));
  return decode<InitAttachmentUploadResponse>(routes::init_upload, reply);
}

// Sends the id, the storage key and the ciphertext size; the attachment's bytes are not part of
// this call. The reply's body is not read, so a 2xx status is the confirmation.
Result<void> ApiClient::api_confirm_attachment_upload(std::string_view attachment_id, std::string_view storage_key,
                                                      std::uint64_t ciphertext_size_bytes) {
  const ObjectBody body([&](std::string& out, bool& first) {
    json::write_field_str(out, first, "attachment_id", attachment_id);
    json::write_field_u64(out, first, "ciphertext_size_bytes", ciphertext_size_bytes);
    json::write_field_str(out, first, "storage_key", storage_key);
  });
  PDX_TRY_VOID(send(routes::confirm_upload, {}, &body.text));
  return {};
}

// Returns the server's answer on how to fetch the attachment, not its content.
Result<InitAttachmentDownloadResponse> ApiClient::api_init_attachment_download(std::string_view attachment_id) {
  const ObjectBody body(
      [&](std::string& out, bool& first) { json::write_field_str(out, first, "attachment_id", attachment_id); });
  const Reply reply = PDX_TRY(send(routes::init_download, {}, &body.text));
  return decode<InitAttachmentDownloadResponse>(routes::init_download, reply);
}

Result<void> ApiClient::api_delete_attachment(std::string_view attachment_id) {
  const ObjectBody body(
      [&](std::string& out, bool& first) { json::write_field_str(out, first, "attachment_id", attachment_id); });
  // Succeeds on a 2xx status alone; a refusal comes back with the status and an excerpt of the
  // server's message.
  PDX_TRY_VOID(send(routes::delete_attachment, {}, &body.text));
  return {};
}

}  // namespace pemberdax::cloud
