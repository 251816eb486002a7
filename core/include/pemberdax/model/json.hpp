/*
 * Turns vault records into JSON text or Value trees and back, with the record type alone picking
 * the codec that does the work. Outgoing text runs from the generic write_json through
 * Codec<T>::write to the end of the caller's buffer, while to_value builds a tree instead.
 * Incoming data takes one of two paths: raw bytes go through json::from_slice, and an already
 * parsed Value goes through Codec<T>::from_value. Both hand back an Expected, so a caller must
 * test for failure before using the record. The inline functions keep no state between calls, so
 * they need no set order.
 */
#pragma once

// The named JSON operations of the vault records. All of them are thin
// faces of the one declaration per record in json_forms.hpp.

#include <string>
#include <string_view>

#include "pemberdax/json/reader.hpp"
#include "pemberdax/model/json_forms.hpp"

namespace pemberdax::model {

using json::Expected;
using json::JsonReadError;
using json::Value;

// ---- compact text (appended to `out`) ----
template <class T, class Out>
inline void write_json(const T& v, Out& out) {
  // The codec takes the buffer first and the record second, the reverse of this function. Text
  // already in the buffer stays in front of the new text, so a caller that reuses a buffer must
  // clear it first.
  json::Codec<T>::write(out, v);
}
// Into a WipedText for a decrypted vault, so no copy of it outlives the write.
template <class Out>
inline void write_vault_json(const Vault& v, Out& out) {
  // The buffer type stays a template parameter here, while the named writers below are fixed to
  // std::string. To put one of their records into a WipedText, call write_json directly.
  write_json(v, out);
}
inline void write_vault_info_json(const VaultInfo& v, std::string& out) { write_json(v, out); }
inline void write_vault_entry_json(const VaultEntry& v, std::string& out) { write_json(v, out); }
inline void write_entry_snapshot_json(const EntrySnapshot& v, std::string& out) { write_json(v, out); }
inline void write_identity_fields_json(const IdentityFields& v, std::string& out) { write_json(v, out); }
inline void write_causal_stamp_json(const CausalStamp& v, std::string& out) { write_json(v, out); }
inline void write_environment_json(const Environment& v, std::string& out) { write_json(v, out); }
inline void write_share_permissions_json(const SharePermissions& v, std::string& out) { write_json(v, out); }
inline void write_recipient_key_pin_json(const RecipientKeyPin& v, std::string& out) { write_json(v, out); }
inline void write_trust_decision_json(const RecipientTrustDecision& v, std::string& out) { write_json(v, out); }
inline void write_user_key_pair_json(const UserKeyPair& v, std::string& out) { write_json(v, out); }
inline void write_retired_share_key_json(const RetiredShareKey& v, std::string& out) { write_json(v, out); }
inline void write_security_finding_json(const SecurityFinding& v, std::string& out) { write_json(v, out); }
inline void write_stored_passkey_json(const StoredPasskey& v, std::string& out) { write_json(v, out); }
inline void write_attachment_ref_json(const AttachmentRef& v, std::string& out) { write_json(v, out); }
inline void write_kdf_params_json(const KdfParams& v, std::string& out) { write_json(v, out); }
inline void write_inbox_item_json(const InboxItem& v, std::string& out) { write_json(v, out); }
// Enums are passed by value, and the deduced type still leads to the enum's own codec, not to a
// number writer.
inline void write_environment_kind_json(EnvironmentKind v, std::string& out) { write_json(v, out); }
inline void write_finding_type_json(FindingType v, std::string& out) { write_json(v, out); }
inline void write_finding_severity_json(FindingSeverity v, std::string& out) { write_json(v, out); }
void write_field_kdf_params(std::string& out, bool& first, std::string_view key, const KdfParams& v);

// The whole record's compact text as a new string.
template <class T>
std::string to_json_text(const T& v) {
  // Codec writes append, so starting from an empty string is what makes the result hold this
  // record alone. The string is a plain one whose released blocks are not zeroed; text that holds
  // secrets belongs in a WipedText given to write_json.
  std::string out;
  json::Codec<T>::write(out, v);
  return out;
}

// ---- the vault file body: indented, two spaces per level ----
void write_vault_container_pretty(const EncryptedVaultContainer& c, std::string& out);
// Takes the caller's writer and not a string because the current depth, and which open objects
// already have a member, live in the writer. A second PrettyWriter on the same string would start
// again at depth 0 unless given another.
void write_kdf_params_pretty(const KdfParams& p, json::PrettyWriter& w);

// ---- value forms (objects ordered by key) ----
template <class T>
inline Value to_value(const T& v) {
  // The result owns its strings and members, so it may outlive the record. Its objects are sorted
  // by key, so text made from it can order members differently from write_json.
  return json::Codec<T>::to_value(v);
}
inline Value vault_info_to_value(const VaultInfo& v) { return to_value(v); }
inline Value vault_entry_to_value(const VaultEntry& v) { return to_value(v); }
inline Value entry_snapshot_to_value(const EntrySnapshot& v) { return to_value(v); }
inline Value identity_fields_to_value(const IdentityFields& v) { return to_value(v); }
inline Value causal_stamp_to_value(const CausalStamp& v) { return to_value(v); }
inline Value share_permissions_to_value(const SharePermissions& v) { return to_value(v); }
inline Value recipient_key_pin_to_value(const RecipientKeyPin& v) { return to_value(v); }
inline Value trust_decision_to_value(const RecipientTrustDecision& v) { return to_value(v); }
inline Value security_finding_to_value(const SecurityFinding& v) { return to_value(v); }
inline Value stored_passkey_to_value(const StoredPasskey& v) { return to_value(v); }
inline Value attachment_ref_to_value(const AttachmentRef& v) { return to_value(v); }
inline Value kdf_params_to_value(const KdfParams& v) { return to_value(v); }
inline Value vault_container_to_value(const EncryptedVaultContainer& v) { return to_value(v); }
inline Value environment_kind_to_value(EnvironmentKind v) { return to_value(v); }
inline Value finding_type_to_value(FindingType v) { return to_value(v); }
inline Value finding_severity_to_value(FindingSeverity v) { return to_value(v); }

// ---- documents (only whitespace may follow the value) ----
inline Expected<Vault> vault_from_slice(std::string_view bytes) { return json::from_slice<Vault>(bytes); }
inline Expected<EncryptedVaultContainer> encrypted_vault_container_from_slice(std::string_view bytes) {
  return json::from_slice<EncryptedVaultContainer>(bytes);
}
// A reply body of the cloud service as one record `R`.
template <class R>
Expected<R> api_reply_from_slice(std::string_view bytes) {
  // R appears only in the return type, so the caller has to name it in angle brackets.
  return json::from_slice<R>(bytes);
}
// Works on a reader the caller already holds, for parameters nested in a larger document. It does
// not go through from_slice, so checking what follows the value is left to the caller.
inline Expected<KdfParams> deserialize_kdf_params_slice(json::Reader& r) { return json::Codec<KdfParams>::read(r); }

// ---- records from parsed values (no positions in the messages) ----
inline Expected<VaultEntry> vault_entry_from_json_value(Value v) {
  // The Value comes in by value and is moved on to the codec. A caller that is done with its tree
  // should pass it with std::move; passing a named Value copies the whole tree first. The same
  // holds for the functions below.
  return json::Codec<VaultEntry>::from_value(std::move(v));
}
inline Expected<EntrySnapshot> entry_snapshot_from_json_value(Value v) {
  return json::Codec<EntrySnapshot>::from_value(std::move(v));
}
inline Expected<IdentityFields> identity_fields_from_json_value(Value v) {
  return json::Codec<IdentityFields>::from_value(std::move(v));
}
inline Expected<SharePermissions> share_permissions_from_json_value(Value v) {
  return json::Codec<SharePermissions>::from_value(std::move(v));
}
inline Expected<CausalStamp> causal_stamp_from_json_value(Value v) {
  return json::Codec<CausalStamp>::from_value(std::move(v));
}
inline Expected<DateTime> datetime_from_json_value(Value v) { return json::Codec<DateTime>::from_value(std::move(v)); }
// Number::from_i64(5) is stored as u64, so a non-negative integer reaches the codec in the same
// form whichever integer maker built it. Number::from_i64(-5) stays i64 and Number::from_f64(5.0)
// stays f64.
inline Expected<std::uint64_t> u64_from_json_value(Value v) {
  return json::Codec<std::uint64_t>::from_value(std::move(v));
}
// There are two layers to test: the outer Expected tells whether reading succeeded, the inner
// optional whether there is a string.
inline Expected<std::optional<std::string>> option_string_from_json_value(Value v) {
  return json::Codec<std::optional<std::string>>::from_value(std::move(v));
}

// ---- key matchers: position of the field named exactly `key`, or the
// number of fields for any other key ----
template <class R>
inline std::size_t match_field(std::string_view key) {
  // For a record of three fields the results 0, 1 and 2 are positions and 3 means an unknown key,
  // so compare with the field count before using the result as an index. Positions follow the
  // record's declaration and can shift when its fields change, so do not store them.
  return json::Record<R>::match_field(key);
}
inline std::size_t match_vault_field(std::string_view k) { return match_field<Vault>(k); }
inline std::size_t match_vault_entry_field(std::string_view k) { return match_field<VaultEntry>(k); }
inline std::size_t match_entry_snapshot_field(std::string_view k) { return match_field<EntrySnapshot>(k); }
inline std::size_t match_identity_field(std::string_view k) { return match_field<IdentityFields>(k); }
inline std::size_t match_vault_container_field(std::string_view k) { return match_field<EncryptedVaultContainer>(k); }
inline std::size_t match_recipient_key_pin_field(std::string_view k) { return match_field<RecipientKeyPin>(k); }
inline std::size_t match_trust_decision_field(std::string_view k) { return match_field<RecipientTrustDecision>(k); }
inline std::size_t match_inbox_item_field(std::string_view k) { return match_field<InboxItem>(k); }
inline std::size_t match_security_finding_field(std::string_view k) { return match_field<SecurityFinding>(k); }
inline std::size_t match_stored_passkey_field(std::string_view k) { return match_field<StoredPasskey>(k); }
inline std::size_t match_attachment_ref_field(std::string_view k) { return match_field<AttachmentRef>(k); }
// Unlike the field matchers, these report unknown text as a failed Expected, not as a count.
inline Expected<EnvironmentKind> match_environment_kind(std::string_view text) {
  return json::Codec<EnvironmentKind>::match(text);
}
inline Expected<FindingType> match_finding_type(std::string_view text) { return json::Codec<FindingType>::match(text); }
inline Expected<FindingSeverity> match_finding_severity(std::string_view text) {
  return json::Codec<FindingSeverity>::match(text);
}

// The text that names what a reader expects ("struct VaultEntry", ...).
template <class R>
inline std::string expecting() {
  // Returns a new string, so keep it in a std::string; a string_view made straight from the call
  // would dangle after the statement.
  return json::Record<R>::expecting();
}

}  // namespace pemberdax::model
