#pragma once

// Removing secrets from what an agent's command printed before the agent
// sees it: every known secret value and every 8-byte run of one, the value
// after a secret-like key name, the token after "bearer ", JWT-shaped and
// dashed-key tokens, and PEM armoured blocks each become "[REDACTED]".

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pemberdax/agents/state.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::agents {

inline constexpr std::string_view kRedactedMarker = "[REDACTED]";
inline constexpr std::size_t kMinRedactedLength = 3;
// A run this long that occurs inside a secret is redacted wherever it
// stands, so a secret cut into pieces (half on each stream, a prefix on a
// line of its own) leaves no piece this long behind.
inline constexpr std::size_t kSecretWindow = 8;

// The known values of one run, sorted longest first and without repeats
// (values under 3 bytes dropped) when first read after a change. A secret
// is redacted by its windows (every run of kSecretWindow bytes of it) and,
// when shorter, whole; a value that names rather than proves (a user name,
// an address, a plain value the agent chose itself) only where it stands
// whole. The values are wiped when the list goes. One thread at a time.
class RedactionList {
 public:
  RedactionList() = default;
  RedactionList(const RedactionList&) = default;
  RedactionList(RedactionList&&) noexcept = default;
  RedactionList& operator=(const RedactionList&) = default;
  RedactionList& operator=(RedactionList&&) noexcept = default;
  // The values are secrets: each is zeroed when the list goes, and so are
  // the windows kept of them.
  ~RedactionList();

  void add(std::string_view value);
  void add_all(const std::vector<std::string>& values);
  void add_all(const RedactionList& other);
  void add_whole(std::string_view value);
  // As add_all, zeroing the given texts once they are in.
  void add_all(std::vector<std::string>&& values);
  // Room for `more` values, so many additions grow the list once.
  void reserve(std::size_t more);
  const std::vector<std::string>& values() const;
  bool is_windowed(std::size_t index) const;

  // Sets covered[i] for every byte of `text` inside a window of a secret
  // or inside a whole listed value. `covered` has text.size() elements.
  void cover(std::string_view text, std::span<char> covered) const;
  // The longest whole-only or short value (what a join must see whole).
  std::size_t longest_whole() const;

 private:
  void insert(std::string_view value, bool windowed);
  void settle() const;
  bool has_window(std::uint64_t key) const noexcept;
  // As added until settled (sorted, one of each, indexed) by the first read.
  mutable std::vector<std::string> values_;
  mutable std::vector<char> windowed_;
  mutable bool settled_ = true;
  // Every window of every secret, as its 8 bytes; open addressing.
  mutable std::vector<std::uint64_t> window_keys_{0, 0};
  mutable std::vector<char> window_used_{0, 0};
  mutable unsigned window_shift_ = 63;
  // The first 8 bytes of each whole-only value that long, with its index + 1.
  mutable std::vector<std::uint64_t> head_keys_{0, 0};
  mutable std::vector<std::uint32_t> head_values_{0, 0};
  mutable unsigned head_shift_ = 63;
  // The values shorter than a window, found by search.
  mutable std::vector<std::size_t> short_;
  mutable std::size_t longest_whole_ = 0;
};

// Every secret the open vault holds, each of kSecretWindow bytes or more:
// the entries' passwords, Secret Keys and TOTP secrets (their history's
// too), passkeys' and the sharing key pair's private keys, and the
// environments' values (a value shown unmasked is found whole only).
void add_vault_secrets(RedactionList& list, const model::Vault& vault);

struct RedactionSources {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> secret_key;
};

// Cloud tokens and the Secret Key, secret-like variables of the program's own environment,
// the request's literal extra values and the entry's fields; sorted longest
// first, values under 3 bytes dropped, repeats removed. The entry's user
// name and URL and the agent's literal values are whole-only.
RedactionList collect_redaction_secrets(const RedactionSources& sources, const EnvironmentList& own_env,
                                        const forms::ExtraEnv& extra_env, const model::VaultEntry* entry);

// The program's own credentials, which no run hands to an agent: the
// bridge token the server accepts and the one in its file, every agent's
// token (and the local agent's token file), each pairing's poll secret and
// handed-out token, and the stored credentials of the environment.
RedactionList program_secrets(const AgentContext& ctx);

std::string redact_secrets(std::string_view text, const RedactionList& list);

// The two captured streams of a run, as they go to the agent. Each may end
// anywhere (the child stopped, or the capture limit cut), so an end that is
// the first bytes of a known value (kMinPrefixTail or more, trailing blanks
// aside) counts as that value; a secret cut between the end of one stream
// and the start of the other is seen across that join. Then decoded
// (invalid UTF-8 replaced) and the shape rules of redact_secrets applied.
inline constexpr std::size_t kMinPrefixTail = 4;
struct RedactedStreams {
  std::string out, err;
};
RedactedStreams redact_streams(std::string_view out, std::string_view err, const RedactionList& list);
// One stream alone.
std::string redact_output(std::string_view bytes, const RedactionList& list);
// How many bytes at the end of `text` are a proper prefix of a listed value
// (the longest such, at least kMinPrefixTail); 0 when none.
std::size_t secret_prefix_tail(std::string_view text, const RedactionList& list);

std::string redact_matching_tokens(std::string_view text, const std::function<bool(std::string_view)>& predicate);
// A signed token: three base64url parts, the first at least 20 characters
// and decoding to a JSON object with a text "alg", the last (the signature)
// at least 22 characters. "1.2.3", "www.example.com", "a.tar.gz" are not.
inline constexpr std::size_t kJwtHeaderMinLength = 20;
inline constexpr std::size_t kJwtSignatureMinLength = 22;
bool is_jwt_like(std::string_view token) noexcept;
bool is_dashed_key_like(std::string_view token) noexcept;

// The secret-like words of variable names ("PASSWORD", "TOKEN", ...).
bool is_secret_like_variable_name(std::string_view name);

}  // namespace pemberdax::agents
