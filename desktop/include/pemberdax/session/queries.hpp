#pragma once

// The selections callers make from the unlocked vault while they hold the
// session mutex: logins for a page, attachments of an entry, findings still
// to show, entries an agent names. Pure, never failing, stored order kept.
// Site and host rules belong to the bridge and agent code, which pass them in.

#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/model/records.hpp"

namespace pemberdax::session {

// (entry URL, page origin) -> same site.
using SiteMatch = std::function<bool(std::string_view url, std::string_view origin)>;
// (domain, entry) -> the entry's host matches the domain.
using DomainMatch = std::function<bool(std::string_view domain, const model::VaultEntry& entry)>;

// Live entries of category exactly "Login"; with an origin, only those with
// a URL of the same site.
std::vector<const model::VaultEntry*> collect_bridge_login_entries(std::span<const model::VaultEntry> entries,
                                                                   std::optional<std::string_view> origin,
                                                                   const SiteMatch& is_same_site);
std::vector<model::AttachmentRef> collect_entry_attachments(std::span<const model::AttachmentRef> refs,
                                                            std::string_view entry_id);
// Not dismissed and, when a set is given, about an entry in it (an empty
// set selects nothing).
std::vector<model::SecurityFinding> collect_active_findings(std::span<const model::SecurityFinding> findings,
                                                            const std::set<std::string, std::less<>>* entry_ids);
std::vector<std::string> collect_dismissed_breach_entry_ids(std::span<const model::SecurityFinding> findings);
// Live entries with a non-blank password whose trimmed, lower-cased name is
// `requested` (which the caller trimmed and lower-cased).
std::vector<const model::VaultEntry*> collect_entries_by_name(std::span<const model::VaultEntry> entries,
                                                              std::string_view requested);
std::vector<const model::VaultEntry*> collect_entries_by_domain(std::span<const model::VaultEntry> entries,
                                                                std::string_view domain, const DomainMatch& matches);

// Full Unicode lower-casing (the unconditional special mappings and the
// final sigma included); ill-formed bytes are kept as they are.
std::string unicode_lower(std::string_view text);

}  // namespace pemberdax::session
