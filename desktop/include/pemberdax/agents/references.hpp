#pragma once

// Secret references in extra environment values: "quarn://" vault "/" item
// ["/" field]. The agent names a secret without holding it; the run puts
// the named field of the one matching entry into the child's environment.
// Also the two host keys by which a request's domain picks its entry.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/base/error.hpp"
#include "pemberdax/forms/bodies.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::agents {

inline constexpr std::string_view kReferencePrefix = "quarn://";
inline constexpr std::string_view kMalformedReferencePrefix = "malformed quarn:// ref: ";
inline constexpr std::string_view kUnresolvedReferencePrefix = "could not resolve quarn:// ref: ";

enum class ReferenceField : std::uint8_t { password, username, url, totp_secret };

struct SecretReference {
  std::string vault;
  std::string item;
  std::optional<ReferenceField> field;  // none: the password
  friend bool operator==(const SecretReference&, const SecretReference&) = default;
};

inline bool is_secret_reference(std::string_view value) { return value.starts_with(kReferencePrefix); }

std::optional<SecretReference> parse_secret_reference_uri(std::string_view text);
std::optional<std::string> percent_decode_reference(std::string_view raw_segment);
std::optional<ReferenceField> parse_reference_field(std::string_view raw_segment);
std::optional<std::string> resolve_secret_reference(const SecretReference& ref, const model::Vault& vault);

// The host key of an entry's URL (WHATWG parse, "https://" assumed without a
// scheme, lower case, one leading "www." dropped); "" when there is none.
std::string normalize_reference_host(const std::optional<std::string>& url);
std::string url_host_key(std::string_view text);
bool entry_host_matches_domain(std::string_view domain, const model::VaultEntry& entry);

// One variable of the child's environment, as set.
struct EnvAssignment {
  std::string name;
  std::string value;
};
// Every variable of the map with its references resolved; the first bad
// reference fails with its text (never a resolved value).
Result<std::vector<EnvAssignment>> apply_extra_env(const model::Vault& vault, const forms::ExtraEnv& extra_env);

}  // namespace pemberdax::agents
