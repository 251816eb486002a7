/*
 * Filters and projects lists of entries, vaults and trust decisions into new lists, sets and
 * texts. The pointers and string views among the results refer to the caller's records, so they
 * hold only while those records stay alive and unchanged. Functions that return strings or whole
 * entries hand out independent copies.
 */
#include "pemberdax/model/selection.hpp"

#include "pemberdax/base/text.hpp"
#include "pemberdax/model/json.hpp"

namespace pemberdax::model {

std::vector<const VaultEntry*> collect_live_entries(std::span<const VaultEntry> entries) {
  std::vector<const VaultEntry*> out;
  for (const VaultEntry& e : entries) {
    if (!e.deleted_at) out.push_back(&e);
  }
  return out;
}

// The category must match "Login" exactly, case included. Deleted entries are not filtered here;
// pass the result of collect_live_entries to leave them out.
std::vector<const VaultEntry*> collect_login_entries(std::span<const VaultEntry* const> entries) {
  std::vector<const VaultEntry*> out;
  for (const VaultEntry* e : entries) {
    if (e->category == "Login") out.push_back(e);
  }
  return out;
}

std::vector<std::string> collect_entry_ids_of_refs(std::span<const VaultEntry* const> entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const VaultEntry* e : entries) out.push_back(e->id);
  return out;
}

std::vector<std::string> collect_entry_names_of_refs(std::span<const VaultEntry* const> entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const VaultEntry* e : entries) out.push_back(e->name);
  return out;
}

std::vector<json::Value> collect_non_personal_vaults_json(std::span<const VaultInfo> vaults) {
  std::vector<json::Value> out;
  for (const VaultInfo& v : vaults) {
    // Compares with the id that default_vault_id returns; the vault's kind plays no part.
    if (v.id != "personal") out.push_back(vault_info_to_value(v));
  }
  return out;
}

std::vector<char32_t> collect_chars(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Scalar c = utf8_scalar_at(text, i);
    // Codes from kStrayUtf8Byte upwards mark bytes that are not valid UTF-8; they become the
    // replacement character, so bad input stays visible in the result instead of vanishing.
    out.push_back(c.code >= kStrayUtf8Byte ? U'\uFFFD' : c.code);
    i += c.size;
  }
  return out;
}

std::vector<VaultEntry> clone_vault_entries(std::span<const VaultEntry> entries) {
  return {entries.begin(), entries.end()};
}

std::vector<std::string> collect_trust_decision_strings(std::span<const RecipientTrustDecision> decisions) {
  std::vector<std::string> out;
  out.reserve(decisions.size());
  for (const auto& d : decisions) out.push_back(d.decision_id);
  return out;
}

// Keeps the order and any duplicates across decisions; string_set_from_iter removes the
// duplicates.
std::vector<std::string_view> collect_flattened_str_refs(std::span<const RecipientTrustDecision> decisions) {
  std::vector<std::string_view> out;
  for (const auto& d : decisions) {
    for (const std::string& s : d.observed_decisions) out.push_back(s);
  }
  return out;
}

std::vector<const RecipientTrustDecision*> collect_refs_missing_from_key_set(
    std::span<const RecipientTrustDecision> decisions, const std::set<std::string_view>& keys) {
  std::vector<const RecipientTrustDecision*> out;
  for (const auto& d : decisions) {
    // The keys are matched against decision ids, so the set should come from
    // string_set_from_trust_decisions and not from the _b form, which holds public keys.
    if (!keys.contains(d.decision_id)) out.push_back(&d);
  }
  return out;
}

std::set<std::string_view> string_set_from_trust_decisions(std::span<const RecipientTrustDecision> decisions) {
  std::set<std::string_view> out;
  for (const auto& d : decisions) out.insert(d.decision_id);
  return out;
}

// Several decisions can name one public key, so the set may be smaller than the list.
std::set<std::string_view> string_set_from_trust_decisions_b(std::span<const RecipientTrustDecision> decisions) {
  std::set<std::string_view> out;
  for (const auto& d : decisions) out.insert(d.public_key);
  return out;
}

std::set<std::string_view> string_set_from_iter(std::span<const RecipientTrustDecision> decisions) {
  const auto refs = collect_flattened_str_refs(decisions);
  // The vector of views ends here, but the views point at strings inside the decisions, so the
  // returned set does not depend on it.
  return {refs.begin(), refs.end()};
}

std::string join_strings(std::span<const std::string> parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator goes only between parts: "a" and "b" with ", " give "a, b", one part gives
    // itself and none gives an empty text. Empty parts still get their separators.
    if (i != 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace pemberdax::model
