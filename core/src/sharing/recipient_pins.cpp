/*
 * Keeps the keys pinned for each recipient as a history of trust decisions and answers whether a
 * given key is trusted. A merge breaks pins into decisions, groups them by user, judges each
 * user's history and rebuilds one pin per key, so the order of the inputs does not matter. Pinning
 * a key adds a decision that observes all earlier ones and then merges again. Callers therefore
 * get the active and conflicted flags from the history rather than from what was stored.
 */
#include "pemberdax/sharing/recipient_pins.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "pemberdax/base/text.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/hash.hpp"
#include "pemberdax/model/json.hpp"

namespace pemberdax::sharing {
namespace {

using model::RecipientKeyPin;
using model::RecipientTrustDecision;

// The canonical text serves as the key of a DecisionSet, so equal decisions must come out
// identical whatever the order or repetition of their observed ids.
void normalize_decision(RecipientTrustDecision& d) {
  d.email = normalize_recipient_email(d.email);
  std::sort(d.observed_decisions.begin(), d.observed_decisions.end());
  d.observed_decisions.erase(std::unique(d.observed_decisions.begin(), d.observed_decisions.end()),
                             d.observed_decisions.end());
}

// One user's decisions keyed (and so ordered) by their canonical text.
using DecisionSet = std::map<std::string, RecipientTrustDecision>;

// Conflicted until proven otherwise; first_head is set only when the history is sound.
struct UserVerdict {
  bool conflicted = true;
  const RecipientTrustDecision* first_head = nullptr;
};

// Each decision lists the ids of those it observed, and a head is one that no other decision
// observed. The history is sound when ids are unique, not empty and of this user, each observed id
// is present with a lower revision, and the heads agree on one key that is not blocked.
UserVerdict judge_history(std::int64_t user_id, const std::vector<const RecipientTrustDecision*>& list) {
  std::unordered_map<std::string_view, const RecipientTrustDecision*> by_id;
  std::unordered_set<std::string_view> observed;
  bool ok = true;
  for (const RecipientTrustDecision* d : list) {
    if (!by_id.emplace(d->decision_id, d).second) ok = false;  // two decisions, one id
    if (d->user_id != user_id || d->decision_id.empty()) ok = false;
    for (const std::string& o : d->observed_decisions) observed.insert(o);
  }
  for (const RecipientTrustDecision* d : list) {
    for (const std::string& o : d->observed_decisions) {
      auto it = by_id.find(o);
      // Revisions must rise along each link, which also rules out cycles: a decision at revision 3
      // may observe one at 2, but not itself, an unknown id or another at 3.
      if (o == d->decision_id || it == by_id.end() || it->second->trust_revision >= d->trust_revision) ok = false;
    }
  }
  std::vector<const RecipientTrustDecision*> heads;
  for (const RecipientTrustDecision* d : list) {
    if (!observed.contains(d->decision_id)) heads.push_back(d);
  }
  // An empty list has no head, and neither does a cycle. The loop below then does not run, so
  // front() is never called on an empty vector.
  if (heads.empty()) ok = false;
  // Several heads are fine as long as they agree: two replicas that pinned the same key apart from
  // each other do not conflict, while two that pinned different keys do.
  for (const RecipientTrustDecision* h : heads) {
    if (h->blocked || h->public_key != heads.front()->public_key || h->email != heads.front()->email ||
        h->fingerprint != heads.front()->fingerprint) {
      ok = false;
    }
  }
  UserVerdict v;
  if (ok) {
    v.conflicted = false;
    v.first_head = heads.front();
  }
  return v;
}

void emit_user_pins(std::int64_t user_id, const DecisionSet& set, std::vector<RecipientKeyPin>& out) {
  std::vector<const RecipientTrustDecision*> list;
  list.reserve(set.size());
  for (const auto& [text, d] : set) list.push_back(&d);

  const UserVerdict verdict = judge_history(user_id, list);
  std::uint64_t revision = 0;
  // All pins of the user get the highest revision in the history, not that of the decision they
  // show.
  for (const RecipientTrustDecision* d : list) revision = std::max(revision, d->trust_revision);

  std::vector<RecipientTrustDecision> history;
  history.reserve(list.size());
  for (const RecipientTrustDecision* d : list) history.push_back(*d);

  // Per key, the decision its pin shows: the active head, or the newest
  // decision for that key (greater id, then later in the list, on ties).
  std::map<std::string_view, const RecipientTrustDecision*> source;
  for (const RecipientTrustDecision* d : list) {
    auto [it, fresh] = source.try_emplace(d->public_key, d);
    if (fresh) continue;
    const RecipientTrustDecision* held = it->second;
    if (d->trust_revision > held->trust_revision ||
        (d->trust_revision == held->trust_revision && d->decision_id >= held->decision_id)) {
      it->second = d;
    }
  }
  const std::string_view active_key = verdict.first_head ? std::string_view(verdict.first_head->public_key) : "";
  for (auto& [key, d] : source) {
    // The test for a head is needed besides the key comparison: without a head active_key is empty
    // and would match a decision whose key is empty.
    const bool active = verdict.first_head != nullptr && key == active_key;
    const RecipientTrustDecision& src = active ? *verdict.first_head : *d;
    RecipientKeyPin pin;
    pin.user_id = user_id;
    pin.email = src.email;
    pin.public_key = std::string(key);
    pin.fingerprint = src.fingerprint;
    pin.active = active;
    pin.trust_revision = revision;
    pin.conflicted = verdict.conflicted;
    pin.trust_decisions = history;
    out.push_back(std::move(pin));
  }
}

// Sets *any when the user has a pin at all, which tells a stored revision of 0 from no pin. A null
// pointer skips that.
std::uint64_t highest_revision(const std::vector<RecipientKeyPin>& pins, std::int64_t user_id, bool* any) {
  std::uint64_t r = 0;
  for (const RecipientKeyPin& p : pins) {
    if (p.user_id != user_id) continue;
    if (any) *any = true;
    r = std::max(r, p.trust_revision);
  }
  return r;
}

}  // namespace

Result<std::string> recipient_key_fingerprint(std::string_view public_key) {
  // URL-safe first: the same text with "-" and "_" read as "+" and "/",
  // unless it uses a standard-only character.
  Result<crypto::SecretBytes> bytes = fail(std::string(kInvalidKeyEncoding));
  if (public_key.find_first_of("+/") == std::string_view::npos) {
    std::string standard(public_key);
    std::replace(standard.begin(), standard.end(), '-', '+');
    std::replace(standard.begin(), standard.end(), '_', '/');
    bytes = crypto::base64_decode(standard);
  }
  // Reached directly by text with "+" or "/", and as a second try when the first decoding failed.
  if (!bytes) bytes = crypto::base64_decode(public_key);
  if (!bytes) return fail(std::string(kInvalidKeyEncoding), ErrorKind::invalid_input);
  // The hash covers the 32 decoded bytes and not the text, so both Base64 spellings of one key
  // share a fingerprint.
  if (bytes->size() != 32) return fail(std::string(kInvalidKeyLength), ErrorKind::invalid_input);
  return "SHA256:" + crypto::hex_lower(crypto::sha256(std::span<const std::uint8_t>(bytes->data(), bytes->size())));
}

// Only ASCII letters are lowered; other letters keep their case and so still tell two addresses
// apart.
std::string normalize_recipient_email(std::string_view email) {
  std::string out(trim_unicode(email));
  ascii_lower_in_place(out);
  return out;
}

std::string trust_decision_canonical_text(const RecipientTrustDecision& d) { return model::to_json_text(d); }

// Gives a pin without decisions a made-up one. Its id is a hash of the user id and the contents,
// so copies of the same pin yield the same decision and a merge files it once.
RecipientTrustDecision legacy_pin_decision(const RecipientKeyPin& pin) {
  RecipientTrustDecision d;
  d.user_id = pin.user_id;
  d.email = normalize_recipient_email(pin.email);
  d.public_key = pin.public_key;
  d.fingerprint = pin.fingerprint;
  d.trust_revision = pin.trust_revision;
  // A pin that was inactive or in conflict turns into a blocked decision, so merging cannot make
  // its key active by itself.
  d.blocked = pin.conflicted || !pin.active;
  std::string input = "[";
  input += std::to_string(pin.user_id);
  input += ',';
  // The text is taken while decision_id is still empty, since the id cannot be part of its own
  // hash.
  input += trust_decision_canonical_text(d);
  input += ']';
  d.decision_id = "legacy:" + crypto::hex_lower(crypto::sha256(input));
  return d;
}

std::vector<RecipientKeyPin> merge_recipient_key_pins(std::vector<RecipientKeyPin> first,
                                                      std::vector<RecipientKeyPin> second) {
  std::map<std::int64_t, DecisionSet> users;
  auto file = [&](std::int64_t user_id, RecipientTrustDecision d) {
    normalize_decision(d);
    std::string text = trust_decision_canonical_text(d);
    // Decisions with the same text are the same decision, so one found in both lists, or in
    // several pins of a user, is kept once.
    users[user_id].insert_or_assign(std::move(text), std::move(d));
  };
  for (std::vector<RecipientKeyPin>* list : {&first, &second}) {
    for (RecipientKeyPin& pin : *list) {
      if (pin.trust_decisions.empty()) {
        file(pin.user_id, legacy_pin_decision(pin));
        continue;
      }
      // Filed under the pin's user, whatever the decision says; a mismatch
      // shows up as a conflict.
      for (RecipientTrustDecision& d : pin.trust_decisions) file(pin.user_id, std::move(d));
    }
  }
  std::vector<RecipientKeyPin> out;
  for (const auto& [user_id, set] : users) emit_user_pins(user_id, set, out);
  return out;
}

Result<std::string> pin_recipient_key(model::Vault& vault, std::int64_t user_id, std::string_view email,
                                      std::string_view public_key, RandomSource& random) {
  std::string fingerprint = PDX_TRY(recipient_key_fingerprint(public_key));

  // Merging with an empty list brings the stored pins into rebuilt form: each has decisions, and
  // those of one user share the full history.
  std::vector<RecipientKeyPin> merged = merge_recipient_key_pins(vault.recipient_key_pins, {});
  bool stored_any = false;
  const std::uint64_t stored_max = highest_revision(vault.recipient_key_pins, user_id, &stored_any);
  const std::uint64_t merged_max = highest_revision(merged, user_id, nullptr);
  // The stored revision counts too, because a merge takes it from the decisions and may come out
  // lower than the stored pin said.
  const std::uint64_t base = stored_any ? std::max(stored_max, merged_max) : merged_max;
  // No higher revision exists at the maximum, and adding 1 would wrap to 0. The call fails here
  // with the vault untouched.
  if (base == std::numeric_limits<std::uint64_t>::max()) {
    return fail(std::string(kTrustRevisionExhausted), ErrorKind::invalid_input);
  }
  const std::uint64_t revision = base + 1;
  const std::string normalized_email = normalize_recipient_email(email);

  std::vector<RecipientTrustDecision> history;
  // The first pin found is enough, as a merge gives every pin of a user the same history.
  for (const RecipientKeyPin& p : merged) {
    if (p.user_id == user_id) {
      history = p.trust_decisions;
      break;
    }
  }
  RecipientTrustDecision decision;
  decision.decision_id = new_uuid_v4(random);
  decision.user_id = user_id;
  // Observing every earlier decision makes the new one the only head, so heads that disagreed no
  // longer count as such. With heads at revisions 4 and 5, the new one gets at least 6 and
  // observes both. It joins the history only after this loop and so does not list itself.
  for (const RecipientTrustDecision& d : history) decision.observed_decisions.push_back(d.decision_id);
  decision.email = normalized_email;
  decision.public_key = std::string(public_key);
  decision.fingerprint = fingerprint;
  decision.trust_revision = revision;
  history.push_back(std::move(decision));

  bool found = false;
  // The user's other keys stay as inactive pins; only the pin with this exact key text becomes
  // active.
  for (RecipientKeyPin& p : merged) {
    if (p.user_id != user_id) continue;
    p.active = false;
    p.conflicted = false;
    p.trust_revision = revision;
    p.trust_decisions = history;
    if (p.public_key == public_key) {
      p.email = normalized_email;
      p.fingerprint = fingerprint;
      p.active = true;
      found = true;
    }
  }
  if (!found) {
    RecipientKeyPin pin;
    pin.user_id = user_id;
    pin.email = normalized_email;
    pin.public_key = std::string(public_key);
    pin.fingerprint = fingerprint;
    pin.active = true;
    pin.trust_revision = revision;
    pin.conflicted = false;
    pin.trust_decisions = std::move(history);
    merged.push_back(std::move(pin));
  }
  // The final merge derives the flags again from the history, so those set above last only if the
  // decisions bear them out.
  vault.recipient_key_pins = merge_recipient_key_pins(std::move(merged), {});
  return fingerprint;
}

Result<RecipientKeyTrust> recipient_key_trust(const model::Vault& vault, std::int64_t user_id, std::string_view email,
                                              std::string_view public_key) {
  std::string fingerprint = PDX_TRY(recipient_key_fingerprint(public_key));
  // Looks at the pins as stored, before any merge: a merge takes the fingerprint from the
  // decisions and could hide a stored one that does not fit its key.
  for (const RecipientKeyPin& p : vault.recipient_key_pins) {
    if (p.user_id == user_id && p.public_key == public_key && p.fingerprint != fingerprint) {
      return RecipientKeyUntrusted{std::move(fingerprint), true};
    }
  }
  const std::string normalized_email = normalize_recipient_email(email);
  bool retired = false;
  // Works on merged copies, so the answer follows the decision history and not the stored active
  // flag; the vault itself is not changed.
  for (const RecipientKeyPin& p : merge_recipient_key_pins(vault.recipient_key_pins, {})) {
    if (p.user_id != user_id || p.public_key != public_key || normalize_recipient_email(p.email) != normalized_email) {
      continue;
    }
    if (p.fingerprint == fingerprint && p.active) return RecipientKeyTrusted{};
    // The key is known for this user and address but is not the active one. The flag sets it apart
    // from a key not pinned for them, for which it stays false.
    retired = true;
  }
  return RecipientKeyUntrusted{std::move(fingerprint), retired};
}

}  // namespace pemberdax::sharing
