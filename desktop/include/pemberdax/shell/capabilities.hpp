#pragma once

// Which framework ("plugin:") commands a page may call. The program's own
// commands pass from its own pages without a check; nothing passes from a
// page of any other origin.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/base/error.hpp"

namespace pemberdax::shell {

enum class PageOrigin { local, remote };

struct CapabilityTable {
  std::vector<std::string_view> permitted;        // full names, "plugin:updater|check"
  std::vector<std::string_view> window_patterns;  // globs over window labels
  std::vector<std::string_view> opener_scope;     // globs over URLs
};

// The one capability: granted to the windows "main" and "unlock", local
// pages only.
CapabilityTable build_capability_table();

// `*` matches any run of characters, `?` one character.
bool glob_match(std::string_view pattern, std::string_view text) noexcept;

bool is_plugin_command(std::string_view name) noexcept;

// Fails with "Command <name> not allowed by ACL".
Result<void> check_command(const CapabilityTable& table, std::string_view name, std::string_view window_label,
                           PageOrigin origin);

// The opener's URL scope: "mailto:*", "tel:*", "http://*", "https://*".
bool opener_url_in_scope(const CapabilityTable& table, std::string_view url) noexcept;

}  // namespace pemberdax::shell
