/*
 * Describes the vault's types to the generic JSON code through compile-time tables: enumerators
 * map to names, and records map to a tuple of keys, member pointers and optional defaults. The
 * tables nest as the types do, so a Vault leads to its VaultEntry list, and an entry to its
 * EntrySnapshot history. The field walk used for merging reads the same tuples, numbering slots by
 * position and choosing fields by key text, so order and spelling matter beyond the JSON.
 * EnvironmentValue has no tuple; its codec is written by hand because its form carries a tag.
 */
#pragma once

// The JSON form of every vault record, declared once per record: keys in
// declaration order, and what a missing key or a short array gives. The
// writers, value forms and both readers all come from these declarations.

#include <array>
#include <string>
#include <string_view>
#include <tuple>

#include "pemberdax/json/enum.hpp"
#include "pemberdax/json/record.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::model {
// The vault id that records read without a "vault_id" key belong to.
std::string default_vault_id();
VaultInfo default_vault_info();
// Vault takes this list when its "vaults" key is missing.
std::vector<VaultInfo> default_vault_infos();
}  // namespace pemberdax::model

namespace pemberdax::json {

// ---- enumerations ----

template <>
struct EnumTraits<model::EnvironmentKind> {
  // Names stand in enumerator order: work has value 1 and "work" is names[1]. A new enumerator
  // needs its name at the same position, and reordering one side alone would pair values with the
  // wrong text.
  static constexpr std::array<std::string_view, 4> names{"personal", "work", "dev", "custom"};
};
template <>
struct EnumTraits<model::SharedItemType> {
  static constexpr std::array<std::string_view, 3> names{"Entry", "VaultKey", "Link"};
};
template <>
struct EnumTraits<model::FindingType> {
  // The array size is written by hand. A sixth name without raising it fails to compile, but a
  // size of 6 with five names compiles and leaves the last name empty.
  static constexpr std::array<std::string_view, 5> names{"WeakPassword", "ReusedPassword", "BreachedPassword",
                                                         "StalePassword", "MissingTotp"};
};
template <>
struct EnumTraits<model::FindingSeverity> {
  // Critical is 0 and Low is 3, so a smaller underlying value means a more severe finding.
  static constexpr std::array<std::string_view, 4> names{"Critical", "High", "Medium", "Low"};
};

// ---- defaults shared by several records ----

namespace defaults {
// A lambda, so the string is built when a default is needed and the constexpr tables hold no
// allocation. The optional matches the type of vault_id. A record created in memory starts with no
// vault id, whereas one read without the key gets this id.
inline constexpr auto personal_vault_id = [] { return std::optional<std::string>(model::default_vault_id()); };
// For flags whose absence means true, as their member initialisers also say. With empty_default, a
// missing "masked" would read as false and leave the variable unmasked.
inline constexpr auto yes = [] { return true; };
}  // namespace defaults

// ---- records ----

template <>
struct RecordTraits<model::CausalStamp> {
  using R = model::CausalStamp;
  static constexpr std::string_view name = "CausalStamp";
  // Both parts have defaults, so an empty object reads as {0, ""}, the same "never stamped" value
  // that a record gets when its whole "version" key is missing.
  static constexpr auto fields = std::tuple{
      field("counter", &R::counter, empty_default),
      field("replica_id", &R::replica_id, empty_default),
  };
};

template <>
struct RecordTraits<model::VaultInfo> {
  using R = model::VaultInfo;
  static constexpr std::string_view name = "VaultInfo";
  // The merge walk skips id, updated_at and version, leaving name in slot 0, kind in slot 1 and
  // deleted_at in slot 2. A field inserted between them shifts the later slots.
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("name", &R::name),
      field("kind", &R::kind, [] { return model::EnvironmentKind::personal; }),
      field("updated_at", &R::updated_at),
      field("version", &R::version, empty_default),
      field("deleted_at", &R::deleted_at, empty_default),
  };
};

template <>
struct RecordTraits<model::IdentityFields> {
  using R = model::IdentityFields;
  static constexpr std::string_view name = "IdentityFields";
  // Declaration order runs left to right, then down: full_name, email, phone, document_id,
  // address. An empty object gives an identity with five empty members, which does not compare
  // equal to an entry that has no identity.
  static constexpr auto fields = std::tuple{
      field("full_name", &R::full_name, empty_default), field("email", &R::email, empty_default),
      field("phone", &R::phone, empty_default),         field("document_id", &R::document_id, empty_default),
      field("address", &R::address, empty_default),
  };
};

template <>
struct RecordTraits<model::SharePermissions> {
  using R = model::SharePermissions;
  static constexpr std::string_view name = "SharePermissions";
  // No permission has a default here, although the struct starts each one as false in memory.
  static constexpr auto fields = std::tuple{
      field("can_view", &R::can_view),
      field("can_edit", &R::can_edit),
      field("can_reshare", &R::can_reshare),
      field("show_password", &R::show_password),
  };
};

template <>
struct RecordTraits<model::EntrySnapshot> {
  using R = model::EntrySnapshot;
  static constexpr std::string_view name = "EntrySnapshot";
  // Mirrors the content fields of VaultEntry, with timestamp standing for the entry's updated_at.
  // A content field added to the entry alone would not be kept in its history versions.
  static constexpr auto fields = std::tuple{
      field("timestamp", &R::timestamp),
      field("name", &R::name),
      field("username", &R::username),
      field("password", &R::password),
      field("secret_key", &R::secret_key, empty_default),
      field("totp_secret", &R::totp_secret, empty_default),
      field("url", &R::url),
      field("notes", &R::notes),
      field("category", &R::category),
      field("favorite", &R::favorite, empty_default),
      field("identity", &R::identity, empty_default),
  };
};

template <>
struct RecordTraits<model::VaultEntry> {
  using R = model::VaultEntry;
  static constexpr std::string_view name = "VaultEntry";
  // Eighteen fields, of which the merge walk skips three, so slots run from 0 (vault_id) to 14
  // (shared_permissions). The key text also decides what counts as data: holds_data leaves out
  // "favorite", so renaming that key would make a mere star keep an entry that the other side
  // deleted.
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("vault_id", &R::vault_id, defaults::personal_vault_id),
      field("name", &R::name),
      field("username", &R::username),
      field("password", &R::password),
      field("secret_key", &R::secret_key, empty_default),
      field("totp_secret", &R::totp_secret, empty_default),
      field("url", &R::url),
      field("notes", &R::notes),
      field("category", &R::category),
      field("favorite", &R::favorite, empty_default),
      field("identity", &R::identity, empty_default),
      field("updated_at", &R::updated_at),
      field("version", &R::version, empty_default),
      field("deleted_at", &R::deleted_at, empty_default),
      field("history", &R::history, empty_default),
      field("shared_by", &R::shared_by, empty_default),
      field("shared_permissions", &R::shared_permissions, empty_default),
  };
};

template <>
struct RecordTraits<model::EnvironmentVariable> {
  using R = model::EnvironmentVariable;
  static constexpr std::string_view name = "EnvironmentVariable";
  // The value nests its own tagged object, so a variable reads
  // {"name":"A","value":{"kind":"literal","value":"x"},"masked":true}.
  static constexpr auto fields = std::tuple{
      field("name", &R::name),
      field("value", &R::value),
      field("masked", &R::masked, defaults::yes),
  };
};

template <>
struct RecordTraits<model::Environment> {
  using R = model::Environment;
  static constexpr std::string_view name = "Environment";
  // The variables count as one merged field, slot 1 between name and deleted_at, so the walk
  // compares the list as a whole, not variable by variable.
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("name", &R::name),
      field("variables", &R::variables, empty_default),
      field("updated_at", &R::updated_at),
      field("version", &R::version, empty_default),
      field("deleted_at", &R::deleted_at, empty_default),
  };
};

template <>
struct RecordTraits<model::InboxItem> {
  using R = model::InboxItem;
  static constexpr std::string_view name = "InboxItem";
  // The two times are 64-bit integers, unlike the DateTime members of the vault records.
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("sender_email", &R::sender_email),
      field("encrypted_payload", &R::encrypted_payload),
      field("wrapped_key", &R::wrapped_key),
      field("wrapped_key_nonce", &R::wrapped_key_nonce),
      field("ephemeral_pub", &R::ephemeral_pub),
      field("permissions", &R::permissions),
      field("item_type", &R::item_type),
      field("created_at", &R::created_at),
      field("expires_at", &R::expires_at),
  };
};

template <>
struct RecordTraits<model::RecipientTrustDecision> {
  using R = model::RecipientTrustDecision;
  static constexpr std::string_view name = "RecipientTrustDecision";
  // The observed_decisions list holds ids of decisions, linking one decision to others. None of
  // these fields has a default.
  static constexpr auto fields = std::tuple{
      field("decision_id", &R::decision_id),
      field("user_id", &R::user_id),
      field("observed_decisions", &R::observed_decisions),
      field("email", &R::email),
      field("public_key", &R::public_key),
      field("fingerprint", &R::fingerprint),
      field("trust_revision", &R::trust_revision),
      field("blocked", &R::blocked),
  };
};

template <>
struct RecordTraits<model::RecipientKeyPin> {
  using R = model::RecipientKeyPin;
  static constexpr std::string_view name = "RecipientKeyPin";
  // Pins written before trust decisions existed have only the first four
  // members; they read as active, revision 0, not conflicted.
  static constexpr auto fields = std::tuple{
      field("user_id", &R::user_id),
      field("email", &R::email),
      field("public_key", &R::public_key),
      field("fingerprint", &R::fingerprint),
      field("active", &R::active, defaults::yes),
      field("trust_revision", &R::trust_revision, empty_default),
      field("conflicted", &R::conflicted, empty_default),
      field("trust_decisions", &R::trust_decisions, empty_default),
  };
};

template <>
struct RecordTraits<model::RetiredShareKey> {
  using R = model::RetiredShareKey;
  static constexpr std::string_view name = "RetiredShareKey";
  // These three keys open UserKeyPair too. A key stored without "derived_from_account_key" reads
  // as not derived.
  static constexpr auto fields = std::tuple{
      field("public_key", &R::public_key),
      field("private_key", &R::private_key),
      field("derived_from_account_key", &R::derived_from_account_key, empty_default),
  };
};

template <>
struct RecordTraits<model::UserKeyPair> {
  using R = model::UserKeyPair;
  static constexpr std::string_view name = "UserKeyPair";
  // The alternate keys are RetiredShareKey records, which hold no list of their own, so the
  // nesting stops at one level.
  static constexpr auto fields = std::tuple{
      field("public_key", &R::public_key),
      field("private_key", &R::private_key),
      field("derived_from_account_key", &R::derived_from_account_key, empty_default),
      field("alternate_keys", &R::alternate_keys, empty_default),
  };
};

template <>
struct RecordTraits<model::SecurityFinding> {
  using R = model::SecurityFinding;
  static constexpr std::string_view name = "SecurityFinding";
  // Has a version stamp like the synchronised records, so the merge walk would visit seven of its
  // ten fields, from entry_id to dismissed.
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("entry_id", &R::entry_id),
      field("finding_type", &R::finding_type),
      field("severity", &R::severity),
      field("reason", &R::reason),
      field("recommended_action", &R::recommended_action),
      field("created_at", &R::created_at),
      field("updated_at", &R::updated_at),
      field("version", &R::version, empty_default),
      field("dismissed", &R::dismissed),
  };
};

template <>
struct RecordTraits<model::StoredPasskey> {
  using R = model::StoredPasskey;
  static constexpr std::string_view name = "StoredPasskey";
  // Unknown keys need their names kept, and a positional array has no names to keep.
  static constexpr bool array_form = false;
  // Names the member that holds the unknown keys. The merge walk visits it last, as slot 10 after
  // the ten declared fields it keeps, so a difference in unknown keys alone makes two passkeys
  // unequal in content.
  static constexpr auto extra = &R::extra_fields;
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("vault_id", &R::vault_id, defaults::personal_vault_id),
      field("relying_party_id", &R::relying_party_id),
      field("credential_id", &R::credential_id),
      field("user_handle", &R::user_handle),
      field("user_name", &R::user_name),
      field("display_name", &R::display_name),
      field("private_key_material", &R::private_key_material),
      field("sign_count", &R::sign_count, empty_default),
      field("created_at", &R::created_at),
      field("updated_at", &R::updated_at),
      field("version", &R::version, empty_default),
      field("deleted_at", &R::deleted_at),
  };
};

template <>
struct RecordTraits<model::AttachmentRef> {
  using R = model::AttachmentRef;
  static constexpr std::string_view name = "AttachmentRef";
  static constexpr bool array_form = false;
  // As for a passkey, the unknown keys form one more merged field, here also slot 10.
  static constexpr auto extra = &R::extra_fields;
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("entry_id", &R::entry_id),
      field("vault_id", &R::vault_id, defaults::personal_vault_id),
      field("display_name", &R::display_name),
      field("content_type", &R::content_type),
      field("ciphertext_size_bytes", &R::ciphertext_size_bytes),
      field("storage_key", &R::storage_key),
      field("encryption_nonce", &R::encryption_nonce),
      field("encryption_key_material", &R::encryption_key_material),
      field("created_at", &R::created_at),
      field("updated_at", &R::updated_at),
      field("version", &R::version, empty_default),
      field("deleted_at", &R::deleted_at),
  };
};

template <>
struct RecordTraits<model::Vault> {
  using R = model::Vault;
  static constexpr std::string_view name = "Vault";
  // Entries have no default, unlike the other lists. A missing keypair reads as none, and missing
  // "vaults" gives the default list rather than an empty one.
  static constexpr auto fields = std::tuple{
      field("vaults", &R::vaults, [] { return model::default_vault_infos(); }),
      field("entries", &R::entries),
      field("stored_passkeys", &R::stored_passkeys, empty_default),
      field("attachment_refs", &R::attachment_refs, empty_default),
      field("sharing_keypair", &R::sharing_keypair, empty_default),
      field("recipient_key_pins", &R::recipient_key_pins, empty_default),
      field("security_findings", &R::security_findings, empty_default),
      field("environments", &R::environments, empty_default),
  };
};

template <>
struct RecordTraits<model::KdfParams> {
  using R = model::KdfParams;
  static constexpr std::string_view name = "KdfParams";
  // All three are 32-bit numbers, so exchanging two lines would still compile while changing what
  // each array position means. In the order memory, passes, lanes, [65536,3,4] asks for 65536 KiB,
  // which is 64 MiB, 3 passes and 4 lanes.
  static constexpr auto fields = std::tuple{
      field("m_cost", &R::m_cost),
      field("t_cost", &R::t_cost),
      field("p_cost", &R::p_cost),
  };
};

template <>
struct RecordTraits<model::EncryptedVaultContainer> {
  using R = model::EncryptedVaultContainer;
  static constexpr std::string_view name = "EncryptedVaultContainer";
  // A container without "server_revision" reads as revision 0, while the salt, nonces, wrapped key
  // and KDF parameters needed for decryption have no default.
  static constexpr auto fields = std::tuple{
      field("account_id", &R::account_id),
      field("muk_salt", &R::muk_salt),
      field("wrapped_account_key", &R::wrapped_account_key),
      field("wrap_nonce", &R::wrap_nonce),
      field("nonce", &R::nonce),
      field("kdf_params", &R::kdf_params),
      field("ciphertext", &R::ciphertext),
      field("server_revision", &R::server_revision, empty_default),
  };
};

// The value of an environment variable is tagged inside its own object:
// {"kind":"literal","value":"..."}, the tag possibly after other keys.
template <>
struct Codec<model::EnvironmentValue> {
  // Appends straight to the caller's buffer and makes no string of its own. The secret's text then
  // also lives in that buffer, which the zeroing done by SecretString does not reach.
  template <class Out>
  static void write(Out& out, const model::EnvironmentValue& v) {
    out += "{\"kind\":\"literal\",\"value\":";
    // Supplies the quotes as well as the escaping, since the fixed text before it ends at the
    // colon and only the brace follows.
    write_json_string(out, v.literal.view());
    out += '}';
  }
  static Value to_value(const model::EnvironmentValue& v);
  static Expected<model::EnvironmentValue> read(Reader& r);
  // Takes the tree as an rvalue, so the caller gives it up and should not rely on its contents
  // afterwards.
  static Expected<model::EnvironmentValue> from_value(Value&& v);
};

}  // namespace pemberdax::json
