#pragma once

// The records of the decrypted vault and of the vault file. Plain values:
// copies are deep; every field is always present in memory.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/json/value.hpp"

namespace pemberdax::model {

// Version stamp of a synchronised record: a counter that only grows and the
// replica that made the last change. {0, ""} means "never stamped".
struct CausalStamp {
  std::uint64_t counter = 0;
  std::string replica_id;
  friend bool operator==(const CausalStamp&, const CausalStamp&) = default;
};

enum class EnvironmentKind : std::uint8_t { personal, work, dev, custom };

struct VaultInfo {
  std::string id;
  std::string name;
  EnvironmentKind kind = EnvironmentKind::personal;
  DateTime updated_at;
  CausalStamp version;
  std::optional<DateTime> deleted_at;
  friend bool operator==(const VaultInfo&, const VaultInfo&) = default;
};

struct IdentityFields {
  std::optional<std::string> full_name;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::optional<std::string> document_id;
  std::optional<std::string> address;
  friend bool operator==(const IdentityFields&, const IdentityFields&) = default;
};

struct SharePermissions {
  bool can_view = false;
  bool can_edit = false;
  bool can_reshare = false;
  bool show_password = false;
  friend bool operator==(const SharePermissions&, const SharePermissions&) = default;
};

struct EntrySnapshot {
  DateTime timestamp;
  std::string name;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> secret_key;
  std::optional<std::string> totp_secret;
  std::optional<std::string> url;
  std::optional<std::string> notes;
  std::string category;
  bool favorite = false;
  std::optional<IdentityFields> identity;
  friend bool operator==(const EntrySnapshot&, const EntrySnapshot&) = default;
};

struct VaultEntry {
  std::string id;
  std::optional<std::string> vault_id;
  std::string name;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> secret_key;
  std::optional<std::string> totp_secret;
  std::optional<std::string> url;
  std::optional<std::string> notes;
  std::string category;
  bool favorite = false;
  std::optional<IdentityFields> identity;
  DateTime updated_at;
  CausalStamp version;
  std::optional<DateTime> deleted_at;
  std::vector<EntrySnapshot> history;
  std::optional<std::string> shared_by;
  std::optional<SharePermissions> shared_permissions;
  friend bool operator==(const VaultEntry&, const VaultEntry&) = default;
};

// The value of an environment variable. There is one kind, a literal text,
// which is secret: its buffer is zeroed whenever it is released.
struct EnvironmentValue {
  SecretString literal;
  friend bool operator==(const EnvironmentValue&, const EnvironmentValue&) = default;
};

struct EnvironmentVariable {
  std::string name;
  EnvironmentValue value;
  bool masked = true;
  friend bool operator==(const EnvironmentVariable&, const EnvironmentVariable&) = default;
};

struct Environment {
  std::string id;
  std::string name;
  std::vector<EnvironmentVariable> variables;
  DateTime updated_at;
  CausalStamp version;
  std::optional<DateTime> deleted_at;
  friend bool operator==(const Environment&, const Environment&) = default;
};

struct EnvironmentGrant {
  std::string environment_id;
  bool can_read = false;
  bool can_write = false;
};

// Who is asking: the owner (no grant list, everything allowed) or a
// restricted caller limited to its grants.
struct EnvironmentAccess {
  std::optional<std::vector<EnvironmentGrant>> grants;  // nullopt = owner
  static EnvironmentAccess owner() { return {}; }
  static EnvironmentAccess restricted(std::vector<EnvironmentGrant> g) { return EnvironmentAccess{std::move(g)}; }
  bool is_owner() const { return !grants.has_value(); }
};

enum class SharedItemType : std::uint8_t { Entry, VaultKey, Link };

struct InboxItem {
  std::string id;
  std::string sender_email;
  std::string encrypted_payload;
  std::string wrapped_key;
  std::string wrapped_key_nonce;
  std::string ephemeral_pub;
  SharePermissions permissions;
  SharedItemType item_type = SharedItemType::Entry;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  friend bool operator==(const InboxItem&, const InboxItem&) = default;
};

struct RecipientTrustDecision {
  std::string decision_id;
  std::int64_t user_id = 0;
  std::vector<std::string> observed_decisions;
  std::string email;
  std::string public_key;
  std::string fingerprint;
  std::uint64_t trust_revision = 0;
  bool blocked = false;
  friend bool operator==(const RecipientTrustDecision&, const RecipientTrustDecision&) = default;
};

struct RecipientKeyPin {
  std::int64_t user_id = 0;
  std::string email;
  std::string public_key;
  std::string fingerprint;
  bool active = true;
  std::uint64_t trust_revision = 0;
  bool conflicted = false;
  std::vector<RecipientTrustDecision> trust_decisions;
  friend bool operator==(const RecipientKeyPin&, const RecipientKeyPin&) = default;
};

struct RetiredShareKey {
  std::string public_key;
  std::string private_key;
  bool derived_from_account_key = false;
  friend bool operator==(const RetiredShareKey&, const RetiredShareKey&) = default;
};

struct UserKeyPair {
  std::string public_key;
  std::string private_key;
  bool derived_from_account_key = false;
  std::vector<RetiredShareKey> alternate_keys;
  friend bool operator==(const UserKeyPair&, const UserKeyPair&) = default;
};

enum class FindingType : std::uint8_t {
  WeakPassword,
  ReusedPassword,
  BreachedPassword,
  StalePassword,
  MissingTotp,
};
enum class FindingSeverity : std::uint8_t { Critical, High, Medium, Low };

struct SecurityFinding {
  std::string id;
  std::string entry_id;
  FindingType finding_type = FindingType::WeakPassword;
  FindingSeverity severity = FindingSeverity::Low;
  std::string reason;
  std::string recommended_action;
  DateTime created_at;
  DateTime updated_at;
  CausalStamp version;
  bool dismissed = false;
  friend bool operator==(const SecurityFinding&, const SecurityFinding&) = default;
};

// One ranked item of the advanced audit, built from one finding.
struct AuditPriority {
  std::uint64_t priority_rank = 0;
  std::string entry_id;
  FindingType finding_type = FindingType::WeakPassword;
  FindingSeverity severity = FindingSeverity::Low;
  std::uint8_t risk_score = 0;
  std::string group_key;
  std::string reason;
  std::string recommended_action;
  friend bool operator==(const AuditPriority&, const AuditPriority&) = default;
};

// Keys of a passkey or attachment reference that this program does not know,
// kept so that reading and writing again loses nothing.
using ExtraFields = json::Object;

struct StoredPasskey {
  std::string id;
  std::optional<std::string> vault_id;
  std::string relying_party_id;
  std::string credential_id;
  std::string user_handle;
  std::optional<std::string> user_name;
  std::optional<std::string> display_name;
  std::optional<std::string> private_key_material;
  std::uint32_t sign_count = 0;
  DateTime created_at;
  DateTime updated_at;
  CausalStamp version;
  std::optional<DateTime> deleted_at;
  ExtraFields extra_fields;
  friend bool operator==(const StoredPasskey&, const StoredPasskey&) = default;
};

struct AttachmentRef {
  std::string id;
  std::string entry_id;
  std::optional<std::string> vault_id;
  std::string display_name;
  std::optional<std::string> content_type;
  std::uint64_t ciphertext_size_bytes = 0;
  std::string storage_key;
  std::string encryption_nonce;
  std::optional<std::string> encryption_key_material;
  DateTime created_at;
  DateTime updated_at;
  CausalStamp version;
  std::optional<DateTime> deleted_at;
  ExtraFields extra_fields;
  friend bool operator==(const AttachmentRef&, const AttachmentRef&) = default;
};

// The decrypted vault document.
struct Vault {
  std::vector<VaultInfo> vaults;
  std::vector<VaultEntry> entries;
  std::vector<StoredPasskey> stored_passkeys;
  std::vector<AttachmentRef> attachment_refs;
  std::optional<UserKeyPair> sharing_keypair;
  std::vector<RecipientKeyPin> recipient_key_pins;
  std::vector<SecurityFinding> security_findings;
  std::vector<Environment> environments;
  friend bool operator==(const Vault&, const Vault&) = default;
};

struct KdfParams {
  std::uint32_t m_cost = 0;  // Argon2 memory in KiB
  std::uint32_t t_cost = 0;  // passes
  std::uint32_t p_cost = 0;  // lanes
  friend bool operator==(const KdfParams&, const KdfParams&) = default;
};

// The envelope of one encrypted vault: the vault file and the server copy.
struct EncryptedVaultContainer {
  std::string account_id;
  std::string muk_salt;
  std::string wrapped_account_key;
  std::string wrap_nonce;
  std::string nonce;
  KdfParams kdf_params;
  std::string ciphertext;
  std::uint64_t server_revision = 0;
  friend bool operator==(const EncryptedVaultContainer&, const EncryptedVaultContainer&) = default;
};

// Comparable summary of one synchronised record (fields compare in order).
struct RecordChangeKey {
  bool has_stamp = false;
  std::uint64_t counter = 0;
  std::string replica_id;
  std::int64_t updated_at_secs = 0;
  bool deleted = false;
  // The whole record's text when it has no stamp; it may hold passwords, so
  // its buffers are zeroed when released.
  WipedText record_json;
  friend bool operator==(const RecordChangeKey&, const RecordChangeKey&) = default;
  friend auto operator<=>(const RecordChangeKey&, const RecordChangeKey&) = default;
};

}  // namespace pemberdax::model
