#include "pemberdax/forms/vault_view.hpp"

#include <algorithm>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

namespace {

// Key material moved aside while the page's view of a vault is lent out,
// with the text the view shows in its place; handed back in order.
template <class Text>
class KeptAside {
 public:
  ~KeptAside() {
    for (Text& t : kept_) wipe(t);
  }
  // Before the first take, so that taking never fails half way.
  void reserve(std::size_t n) { kept_.reserve(n); }
  void take(Text& field) {
    kept_.push_back(std::move(field));
    field = blanked(kept_.back());
  }
  // A field that was never taken (the lending failed before it) stays.
  void give_back(Text& field) {
    if (next_ == kept_.size()) return;
    wipe(field);
    field = std::move(kept_[next_++]);
  }

 private:
  static Text blanked(const Text& t) {
    if constexpr (std::is_same_v<Text, std::string>) {
      return std::string();
    } else {
      return t ? std::optional<std::string>(std::string()) : std::nullopt;
    }
  }
  // What moving leaves in an object: a short text's characters.
  static void wipe(Text& t) {
    if constexpr (std::is_same_v<Text, std::string>) {
      zeroize_string(t);
    } else if (t) {
      zeroize_string(*t);
    }
  }
  std::vector<Text> kept_;
  std::size_t next_ = 0;
};

}  // namespace

void with_vault_as_view(model::Vault& vault, const std::function<void(VaultView&)>& use) {
  struct Lent {
    model::Vault& vault;
    VaultView view;
    KeptAside<std::optional<std::string>> passkeys, attachments;
    KeptAside<std::string> pair;
    ~Lent() {
      vault.vaults = std::move(view.vaults);
      vault.entries = std::move(view.entries);
      vault.stored_passkeys = std::move(view.stored_passkeys);
      vault.attachment_refs = std::move(view.attachment_refs);
      vault.sharing_keypair = std::move(view.sharing_keypair);
      vault.recipient_key_pins = std::move(view.recipient_key_pins);
      vault.security_findings = std::move(view.security_findings);
      for (model::StoredPasskey& p : vault.stored_passkeys) passkeys.give_back(p.private_key_material);
      for (model::AttachmentRef& a : vault.attachment_refs) attachments.give_back(a.encryption_key_material);
      if (vault.sharing_keypair) {
        pair.give_back(vault.sharing_keypair->private_key);
        for (model::RetiredShareKey& k : vault.sharing_keypair->alternate_keys) pair.give_back(k.private_key);
      }
    }
  } lent{vault, {}, {}, {}, {}};
  // Made before anything is lent, so a failure here leaves the vault as it was.
  lent.view.environment_revisions.reserve(vault.environments.size());
  for (const model::Environment& env : vault.environments) {
    lent.view.environment_revisions.push_back({env.id, env.updated_at});
  }
  lent.view.vaults = std::move(vault.vaults);
  lent.view.entries = std::move(vault.entries);
  lent.view.stored_passkeys = std::move(vault.stored_passkeys);
  lent.view.attachment_refs = std::move(vault.attachment_refs);
  lent.view.sharing_keypair = std::move(vault.sharing_keypair);
  lent.view.recipient_key_pins = std::move(vault.recipient_key_pins);
  lent.view.security_findings = std::move(vault.security_findings);
  lent.passkeys.reserve(lent.view.stored_passkeys.size());
  lent.attachments.reserve(lent.view.attachment_refs.size());
  if (lent.view.sharing_keypair) lent.pair.reserve(1 + lent.view.sharing_keypair->alternate_keys.size());
  for (model::StoredPasskey& p : lent.view.stored_passkeys) lent.passkeys.take(p.private_key_material);
  for (model::AttachmentRef& a : lent.view.attachment_refs) lent.attachments.take(a.encryption_key_material);
  if (lent.view.sharing_keypair) {
    lent.pair.take(lent.view.sharing_keypair->private_key);
    for (model::RetiredShareKey& k : lent.view.sharing_keypair->alternate_keys) lent.pair.take(k.private_key);
  }
  use(lent.view);
}

void write_vault_view(const VaultView& view, std::string& out) { json::Codec<VaultView>::write(out, view); }
void write_vault_view(const VaultView& view, WipingAppender& out) { json::Codec<VaultView>::write(out, view); }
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
  // The page's ids as they stand once settled: `page` does not move until
  // the held records it lacks are added, after the last look-up.
  std::unordered_set<std::string_view> on_page;
  on_page.reserve(page.size());
  for (R& p : page) {
    const auto it = held_by_id.find(p.id);
    if (base != nullptr && it != held_by_id.end()) {
      if (!base->unchanged(p)) {
        newer_than(p, *it->second);
      } else if (!(p == *it->second)) {
        // Giving way to the held record; one equal to it already is it.
        model::wipe_record(p);
        p = *it->second;
      }
    }
    on_page.insert(p.id);
  }
  std::vector<const R*> lacking;
  for (const R& h : held) {
    if (!on_page.contains(h.id)) lacking.push_back(&h);
  }
  reserve_wiped(page, page.size() + lacking.size());
  for (const R* h : lacking) page.push_back(*h);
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
