#pragma once

// Removing secrets from what an agent's command printed before the agent
// sees it: every known secret value, the value after a secret-like key name,
// the token after "bearer ", JWT-shaped and dashed-key tokens, and PEM
// armoured blocks each become "[REDACTED]".

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/agents/state.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::agents {

inline constexpr std::string_view kRedactedMarker = "[REDACTED]";
inline constexpr std::size_t kMinRedactedLength = 3;

// The known secret values of one run. Kept sorted longest first and without
// repeats after every addition, so a secret that contains another is always
// replaced whole.
class RedactionList {
 public:
  RedactionList() = default;
  RedactionList(const RedactionList&) = default;
  RedactionList(RedactionList&&) noexcept = default;
  RedactionList& operator=(const RedactionList&) = default;
  RedactionList& operator=(RedactionList&&) noexcept = default;
  // The values are secrets: each is zeroed when the list goes.
  ~RedactionList();

  void add(std::string_view value);
  void add_all(const std::vector<std::string>& values);
  // The same, zeroing the given texts once they are in.
  void add_all(std::vector<std::string>&& values);
  const std::vector<std::string>& values() const noexcept { return values_; }

 private:
  void settle();
  std::vector<std::string> values_;
};

struct RedactionSources {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
};

// Cloud tokens, secret-like variables of the program's own environment,
// the request's literal extra values and the entry's fields; sorted longest
// first, values under 3 bytes dropped, repeats removed.
std::vector<std::string> collect_redaction_secrets(const RedactionSources& sources, const EnvironmentList& own_env,
                                                   const forms::ExtraEnv& extra_env, const model::VaultEntry* entry);

std::string redact_secrets(std::string_view text, const RedactionList& list);

// A captured stream, as it goes to the agent: the bytes may end anywhere
// (the child stopped, or the capture limit cut), so an end that is the
// first bytes of a known value (kMinPrefixTail or more) counts as that
// value. Then decoded (invalid UTF-8 replaced) and redact_secrets applied.
inline constexpr std::size_t kMinPrefixTail = 4;
std::string redact_output(std::string_view bytes, const RedactionList& list);
// How many bytes at the end of `text` are a proper prefix of a listed value
// (the longest such, at least kMinPrefixTail); 0 when none.
std::size_t secret_prefix_tail(std::string_view text, const RedactionList& list);

std::string redact_matching_tokens(std::string_view text, const std::function<bool(std::string_view)>& predicate);
bool is_jwt_like(std::string_view token) noexcept;
bool is_dashed_key_like(std::string_view token) noexcept;

// The secret-like words of variable names ("PASSWORD", "TOKEN", ...).
bool is_secret_like_variable_name(std::string_view name);

}  // namespace pemberdax::agents
