#pragma once

// Selections over the vault's lists that several callers must make alike.
// References point into the input list and live only while it is unchanged.

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/json/value.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::model {

std::vector<const VaultEntry*> collect_live_entries(std::span<const VaultEntry> entries);
// Entries whose category is exactly "Login".
std::vector<const VaultEntry*> collect_login_entries(std::span<const VaultEntry* const> entries);
std::vector<std::string> collect_entry_ids_of_refs(std::span<const VaultEntry* const> entries);
std::vector<std::string> collect_entry_names_of_refs(std::span<const VaultEntry* const> entries);
// Every vault but the one whose id is exactly "personal", as values.
std::vector<json::Value> collect_non_personal_vaults_json(std::span<const VaultInfo> vaults);
// The Unicode scalar values of a UTF-8 text; each byte that starts no
// well-formed sequence gives U+FFFD.
std::vector<char32_t> collect_chars(std::string_view text);
std::vector<VaultEntry> clone_vault_entries(std::span<const VaultEntry> entries);
std::vector<std::string> collect_trust_decision_strings(std::span<const RecipientTrustDecision> decisions);
// Every observed decision id of every decision, duplicates kept.
std::vector<std::string_view> collect_flattened_str_refs(std::span<const RecipientTrustDecision> decisions);
std::vector<const RecipientTrustDecision*> collect_refs_missing_from_key_set(
    std::span<const RecipientTrustDecision> decisions, const std::set<std::string_view>& keys);

// Drains an ordered map into its values, in ascending key order.
template <class K, class V>
std::vector<V> collect_map_values(std::map<K, V>&& map) {
  std::vector<V> out;
  out.reserve(map.size());
  for (auto& [k, v] : map) out.push_back(std::move(v));
  map.clear();
  return out;
}

// ---- ordered sets of texts borrowed from trust decisions ----
std::set<std::string_view> string_set_from_trust_decisions(std::span<const RecipientTrustDecision> decisions);
std::set<std::string_view> string_set_from_trust_decisions_b(std::span<const RecipientTrustDecision> decisions);
std::set<std::string_view> string_set_from_iter(std::span<const RecipientTrustDecision> decisions);

std::string join_strings(std::span<const std::string> parts, std::string_view separator);

}  // namespace pemberdax::model
