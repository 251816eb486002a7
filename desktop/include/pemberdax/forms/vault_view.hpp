#pragma once

// The page's view of the unlocked vault, and the vault it sends back.
//
// The page never receives environments: in their place it gets one
// revision (id, updated_at) per environment. Nor does it receive key
// material it never shows: passkey private keys, attachment keys and the
// sharing key pair's private keys leave as empty text, their keys kept.
// On save the back end keeps what it owns: environments, security
// findings, the sharing key pair, recipient key pins and attachment
// references come whole from the vault the session holds; the page
// contributes vault infos, entries and passkeys, and a passkey whose key
// material came back as empty text gets it back from the held vault by id.
// A record the held vault has and the page's save lacks is kept as held: a
// deletion is a tombstone, never an absence.

#include <bitset>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/base/error.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/forms/page_rules.hpp"
#include "pemberdax/json/record.hpp"
#include "pemberdax/json/value.hpp"
#include "pemberdax/model/json_forms.hpp"
#include "pemberdax/model/record_fields.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::forms {

struct EnvironmentRevision {
  std::string id;
  DateTime updated_at;
  friend bool operator==(const EnvironmentRevision&, const EnvironmentRevision&) = default;
};

struct VaultView {
  std::vector<model::VaultInfo> vaults;
  std::vector<model::VaultEntry> entries;
  std::vector<model::StoredPasskey> stored_passkeys;
  std::vector<model::AttachmentRef> attachment_refs;
  std::optional<model::UserKeyPair> sharing_keypair;
  std::vector<model::RecipientKeyPin> recipient_key_pins;
  std::vector<model::SecurityFinding> security_findings;
  std::vector<EnvironmentRevision> environment_revisions;
  // Names this copy for the page's next save (session/view_marks.hpp).
  std::string view_mark;
  friend bool operator==(const VaultView&, const VaultView&) = default;
};

// Builds the view from a vault the caller owns (a copy or a result): the
// seven collections move over, key material is blanked, the environments
// become revisions in their order (deleted ones included) and are released.
VaultView vault_view_from_vault(model::Vault&& vault);

// The view of a vault the caller holds, made without copying it: its seven
// collections are lent to the view, the key material blanked in place and
// kept aside, the environments' revisions made; `use` sees the view (and
// may set its mark, nothing else) and everything goes back as it was, also
// when `use` throws.
void with_vault_as_view(model::Vault& vault, const std::function<void(VaultView&)>& use);

// The same blanking for records that reach the page outside the view (the
// attachment commands' replies).
void blank_key_material(model::AttachmentRef& attachment);
void blank_key_material(model::StoredPasskey& passkey);

// Appends the view's compact JSON text.
void write_vault_view(const VaultView& view, std::string& out);
void write_vault_view(const VaultView& view, WipedText& out);
void write_vault_view(const VaultView& view, WipingAppender& out);
std::string vault_view_json(const VaultView& view);
void write_environment_revision(const EnvironmentRevision& revision, std::string& out);

// The "vault" argument of the save command: an object or an array, read by
// the page's rules; anything else is "invalid type: ..., expected struct
// Vault". "environment_revisions" and "view_mark" are passed over;
// "environments" is read
// (a malformed one fails the read) and later replaced.
Result<model::Vault> vault_from_json_value(json::Value value);
json::Expected<model::Vault> vault_from_json_object(json::Object object);
json::Expected<model::Vault> vault_from_json_array(json::Array array);

// The reader as a type for the command table.
using VaultArg = PageArg<model::Vault>;

// The merged fields of one record, by slot (model::for_each_merged_field).
using FieldSet = std::bitset<64>;

// The copy of the vault a save was made from, field by field.
class PageCopy {
 public:
  virtual ~PageCopy() = default;
  // The fields in which `record` differs from that copy's record of the
  // same id (key material as the page holds it, blank); nothing when the
  // copy held no record of that id.
  virtual std::optional<FieldSet> changed_fields(const model::VaultInfo& record) const = 0;
  virtual std::optional<FieldSet> changed_fields(const model::VaultEntry& record) const = 0;
  virtual std::optional<FieldSet> changed_fields(const model::StoredPasskey& record) const = 0;
};

// What a save answers when it cannot tell what the page changed in a record
// that changed since the page's copy: the page reads the vault again and
// makes its change again (kind stale_context).
inline constexpr std::string_view kSaveFromUnknownCopy =
    "The vault changed since this copy of it was read; read it again and make the change again";

// The vault to store when the page saves `page` while the session holds
// `held` (the session has already refused a locked vault with "Vault is
// locked"). `page` is consumed: its environments are released (their
// values wiped) and replaced, as are the other back-end-owned collections.
// A held record the page lacks stays.
//
// With `base`, the copy the page's change was made from, only the fields
// the page changed in that copy are put on the held record; a field both
// the page and the held record changed since takes the page's value, and
// for an entry the held version goes into its history (noted in `report`).
// An entry the page deleted keeps the held version when that changed its
// data since the page's copy (noted), and a page's edit of data of an entry
// deleted since brings it back.
//
// Without `base` (none named, or one the back end no longer knows), or for
// a record the copy did not hold, a record that differs from the held one
// is taken when it is the page's change of the held version (the same
// stamp, and for a record never stamped a later updated_at), keeps the held
// version when it is older in both stamp and updated_at, and otherwise the
// save is refused with kSaveFromUnknownCopy: nothing is stored.
Result<model::Vault> prepare_vault_save(const model::Vault& held, model::Vault page, const PageCopy* base = nullptr,
                                        model::MergeReport* report = nullptr);

}  // namespace pemberdax::forms

namespace pemberdax::json {

template <>
struct RecordTraits<forms::EnvironmentRevision> {
  using R = forms::EnvironmentRevision;
  static constexpr std::string_view name = "EnvironmentRevision";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("updated_at", &R::updated_at),
  };
};

template <>
struct RecordTraits<forms::VaultView> {
  using R = forms::VaultView;
  static constexpr std::string_view name = "VaultView";
  static constexpr auto fields = std::tuple{
      field("vaults", &R::vaults),
      field("entries", &R::entries),
      field("stored_passkeys", &R::stored_passkeys),
      field("attachment_refs", &R::attachment_refs),
      field("sharing_keypair", &R::sharing_keypair),
      field("recipient_key_pins", &R::recipient_key_pins),
      field("security_findings", &R::security_findings),
      field("environment_revisions", &R::environment_revisions),
      field("view_mark", &R::view_mark),
  };
};

}  // namespace pemberdax::json
