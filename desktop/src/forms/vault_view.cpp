#include "pemberdax/forms/vault_view.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "pemberdax/base/secret.hpp"
#include "pemberdax/model/wipe.hpp"

namespace pemberdax::forms {

namespace {

// Key material the page has no use for leaves as empty text; the key stays
// so the page's record keeps its shape.
void blank(std::string& s) {
  zeroize_string(s);
  s.clear();
}
void blank(std::optional<std::string>& s) {
  if (s) blank(*s);
}

}  // namespace

void blank_key_material(model::AttachmentRef& attachment) { blank(attachment.encryption_key_material); }
void blank_key_material(model::StoredPasskey& passkey) { blank(passkey.private_key_material); }

VaultView vault_view_from_vault(model::Vault&& vault) {
  VaultView view;
  view.environment_revisions.reserve(vault.environments.size());
  for (const model::Environment& env : vault.environments) {
    view.environment_revisions.push_back({env.id, env.updated_at});
  }
  for (model::StoredPasskey& p : vault.stored_passkeys) blank_key_material(p);
  for (model::AttachmentRef& a : vault.attachment_refs) blank_key_material(a);
  if (vault.sharing_keypair) {
    blank(vault.sharing_keypair->private_key);
    for (model::RetiredShareKey& k : vault.sharing_keypair->alternate_keys) blank(k.private_key);
  }
  view.vaults = std::move(vault.vaults);
  view.entries = std::move(vault.entries);
  view.stored_passkeys = std::move(vault.stored_passkeys);
  view.attachment_refs = std::move(vault.attachment_refs);
  view.sharing_keypair = std::move(vault.sharing_keypair);
  view.recipient_key_pins = std::move(vault.recipient_key_pins);
  view.security_findings = std::move(vault.security_findings);
  // The variables' values are wiped as they are released.
  vault.environments.clear();
  return view;
}

void write_vault_view(const VaultView& view, std::string& out) { json::Codec<VaultView>::write(out, view); }
void write_vault_view(const VaultView& view, WipedText& out) { json::Codec<VaultView>::write(out, view); }

std::string vault_view_json(const VaultView& view) {
  std::string out;
  out.reserve(128);
  write_vault_view(view, out);
  return out;
}

void write_environment_revision(const EnvironmentRevision& revision, std::string& out) {
  json::Codec<EnvironmentRevision>::write(out, revision);
}

Result<model::Vault> vault_from_json_value(json::Value value) {
  return read_page_value<model::Vault>(std::move(value));
}

json::Expected<model::Vault> vault_from_json_object(json::Object object) {
  return from_page_value<model::Vault>(json::Value(std::move(object)));
}

json::Expected<model::Vault> vault_from_json_array(json::Array array) {
  return from_page_value<model::Vault>(json::Value(std::move(array)));
}

namespace {

// A change the page made to a record the held vault has is the newest
// version of it, even when the page's copy was older than the held one:
// the stamping that follows then gives it a stamp above the held one's.
template <class R>
void newer_than(R& page, const R& held) {
  page.version = held.version;
  if (page.updated_at > held.updated_at) return;
  page.updated_at = held.updated_at;
  if (page.updated_at.nanos < 999'999'999) {
    ++page.updated_at.nanos;
  } else {
    ++page.updated_at.seconds;
    page.updated_at.nanos = 0;
  }
}

// One collection of the page's save against the held one.
template <class R>
void settle(std::vector<R>& page, const std::vector<R>& held, const PageCopy* base) {
  std::unordered_map<std::string_view, const R*> held_by_id;
  held_by_id.reserve(held.size());
  for (const R& h : held) held_by_id.emplace(h.id, &h);
  std::unordered_set<std::string> on_page;
  on_page.reserve(page.size());
  for (R& p : page) {
    on_page.insert(p.id);
    const auto it = held_by_id.find(p.id);
    if (base == nullptr || it == held_by_id.end()) continue;
    if (base->unchanged(p)) {
      model::wipe_record(p);
      p = *it->second;
    } else {
      newer_than(p, *it->second);
    }
  }
  for (const R& h : held) {
    if (!on_page.contains(h.id)) page.push_back(h);
  }
}

}  // namespace

Result<model::Vault> prepare_vault_save(const model::Vault& held, model::Vault page, const PageCopy* base) {
  // Settled on the records as the page holds them, key material blank.
  settle(page.vaults, held.vaults, base);
  settle(page.entries, held.entries, base);
  settle(page.stored_passkeys, held.stored_passkeys, base);
  // Key material that came back blank is the held passkey's, by id.
  std::unordered_map<std::string_view, const model::StoredPasskey*> held_passkeys;
  for (const model::StoredPasskey& p : held.stored_passkeys) held_passkeys.emplace(p.id, &p);
  for (model::StoredPasskey& p : page.stored_passkeys) {
    if (!p.private_key_material || !p.private_key_material->empty()) continue;
    const auto it = held_passkeys.find(p.id);
    if (it != held_passkeys.end()) p.private_key_material = it->second->private_key_material;
  }
  page.environments = held.environments;
  page.security_findings = held.security_findings;
  page.sharing_keypair = held.sharing_keypair;
  page.recipient_key_pins = held.recipient_key_pins;
  page.attachment_refs = held.attachment_refs;
  return page;
}

}  // namespace pemberdax::forms
