#include "pemberdax/forms/vault_view.hpp"

#include <algorithm>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "pemberdax/base/secret.hpp"
#include "pemberdax/model/stamps.hpp"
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

template <class R>
constexpr bool kHasDeletion = requires(const R& r) {
  r.deleted_at;
};

// The slot of a merged field by its key.
template <class R>
std::size_t slot_of(std::string_view key) {
  std::size_t found = model::merged_field_count<R>();
  model::for_each_merged_field<R>([&](std::size_t slot, std::string_view k, auto) {
    if (k == key) found = slot;
  });
  return found;
}

template <class R>
bool any_data(const FieldSet& fields) {
  bool any = false;
  model::for_each_merged_field<R>([&](std::size_t slot, std::string_view key, auto) {
    if (fields.test(slot) && model::holds_data(key)) any = true;
  });
  return any;
}

// A record the page's copy did not tell of (no copy, or none of this id):
// the page's change of the held version is taken, an older version gives
// way to the held one, and anything else cannot be told apart.
template <class R>
Result<void> settle_unknown(R& p, const R& h) {
  auto keep_held = [&] {
    model::wipe_record(p);
    p = h;
    return Result<void>();
  };
  if (model::same_content(p, h)) return keep_held();
  if (p.version == h.version) {
    // The page's change of the version held; a record never stamped tells
    // that only by a later updated_at.
    if (model::has_causal_stamp(h.version) || p.updated_at > h.updated_at) {
      newer_than(p, h);
      return {};
    }
    if (p.updated_at < h.updated_at) return keep_held();
  } else if (model::change_key(p) < model::change_key(h) && p.updated_at <= h.updated_at) {
    return keep_held();  // an older version: stale
  }
  return fail(std::string(kSaveFromUnknownCopy), ErrorKind::stale_context);
}

// The page changed `page_changed` in its copy; the held record changed
// `held_changed` since that copy.
template <class R>
void settle_known(R& p, const R& h, const FieldSet& page_changed, const FieldSet& held_changed,
                  model::MergeReport* report) {
  constexpr bool kEntry = std::is_same_v<R, model::VaultEntry>;
  auto keep_held = [&] {
    model::wipe_record(p);
    p = h;
  };
  auto note = [&](const R& r) {
    if constexpr (kEntry) {
      if (report != nullptr) report->note(r);
    }
  };
  if constexpr (kHasDeletion<R>) {
    const std::size_t deleted = slot_of<R>("deleted_at");
    if (page_changed.test(deleted) && p.deleted_at && !h.deleted_at && any_data<R>(held_changed)) {
      // Deleted on a copy older than an edit: the edit stays.
      note(h);
      return keep_held();
    }
    if (held_changed.test(deleted) && h.deleted_at && !p.deleted_at) {
      // Deleted since the page's copy: an edit of its data brings it back.
      if (!any_data<R>(page_changed)) return keep_held();
      note(p);
      return newer_than(p, h);
    }
  }
  R out = h;
  bool replaced = false;
  model::for_each_merged_field<R>([&](std::size_t slot, std::string_view key, auto member) {
    if (!page_changed.test(slot)) return;
    if constexpr (kEntry) {
      if (key == "history") {
        if (held_changed.test(slot)) {
          model::assign_wiped(out.history, model::merge_histories(p.history, h.history, nullptr));
        } else {
          model::assign_wiped(out.history, p.history);
        }
        return;
      }
    }
    if (held_changed.test(slot) && !(p.*member == h.*member)) replaced = true;
    model::assign_wiped(out.*member, p.*member);
  });
  if constexpr (kEntry) {
    if (out.deleted_at) {
      model::assign_wiped(out.history, p.history);  // a tombstone keeps no earlier versions
    } else if (replaced) {
      model::keep_in_history(out, model::snapshot_of(h));
      note(out);
    }
  }
  if (model::same_content(out, h)) {
    model::wipe_record(out);
    return keep_held();
  }
  out.updated_at = p.updated_at;
  newer_than(out, h);
  model::wipe_record(p);
  p = std::move(out);
  model::wipe_record(out);  // what moving left behind
}

// One collection of the page's save against the held one. A list with one
// id more than once pairs each of its records with the held record in the
// same place among those of that id.
template <class R>
Result<void> settle(std::vector<R>& page, const std::vector<R>& held, const PageCopy* base,
                    model::MergeReport* report) {
  std::unordered_map<std::string_view, std::vector<const R*>> held_by_id;
  held_by_id.reserve(held.size());
  for (const R& h : held) held_by_id[h.id].push_back(&h);
  std::unordered_map<std::string, std::size_t> on_page;
  on_page.reserve(page.size());
  for (R& p : page) {
    const std::size_t nth = on_page[p.id]++;
    const auto it = held_by_id.find(p.id);
    if (it == held_by_id.end() || nth >= it->second.size()) continue;  // new on the page
    const R& h = *it->second[nth];
    const std::optional<FieldSet> page_changed = base != nullptr ? base->changed_fields(p) : std::nullopt;
    if (!page_changed) {
      PDX_TRY_VOID(settle_unknown(p, h));
      continue;
    }
    if (page_changed->none()) {
      model::wipe_record(p);
      p = h;
      continue;
    }
    settle_known(p, h, *page_changed, base->changed_fields(h).value_or(FieldSet().set()), report);
  }
  // The held records the page lacks, in the held order.
  for (const R& h : held) {
    const auto seen = on_page.find(h.id);
    if (seen != on_page.end() && seen->second > 0) {
      --seen->second;
      continue;
    }
    page.push_back(h);
  }
  return {};
}

}  // namespace

Result<model::Vault> prepare_vault_save(const model::Vault& held, model::Vault page, const PageCopy* base,
                                        model::MergeReport* report) {
  model::WipeOnExit wipe_page(page);
  // Key material that came back blank is the held passkey's, by id.
  std::unordered_map<std::string_view, const model::StoredPasskey*> held_passkeys;
  for (const model::StoredPasskey& p : held.stored_passkeys) held_passkeys.emplace(p.id, &p);
  for (model::StoredPasskey& p : page.stored_passkeys) {
    if (!p.private_key_material || !p.private_key_material->empty()) continue;
    const auto it = held_passkeys.find(p.id);
    if (it != held_passkeys.end()) p.private_key_material = it->second->private_key_material;
  }
  PDX_TRY_VOID(settle(page.vaults, held.vaults, base, report));
  PDX_TRY_VOID(settle(page.entries, held.entries, base, report));
  PDX_TRY_VOID(settle(page.stored_passkeys, held.stored_passkeys, base, report));
  page.environments = held.environments;
  page.security_findings = held.security_findings;
  page.sharing_keypair = held.sharing_keypair;
  page.recipient_key_pins = held.recipient_key_pins;
  page.attachment_refs = held.attachment_refs;
  model::Vault out = std::move(page);
  return out;
}

}  // namespace pemberdax::forms
