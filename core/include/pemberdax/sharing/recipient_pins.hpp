#pragma once

// Recipient key pins: which sharing key of another user this vault trusts,
// derived from an append-only history of trust decisions. Every pin of one
// user carries that user's whole history; the pin fields are recomputed from
// it on every merge.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::sharing {

inline constexpr std::string_view kInvalidKeyEncoding = "Invalid recipient public key encoding";
inline constexpr std::string_view kInvalidKeyLength = "Invalid recipient public key length";
inline constexpr std::string_view kTrustRevisionExhausted = "Recipient trust revision exhausted";

// "SHA256:" and the lower-case hex SHA-256 of the 32 key bytes. The key is
// canonical padded base64, URL-safe or standard alphabet.
Result<std::string> recipient_key_fingerprint(std::string_view public_key);

// Unicode white space trimmed off both ends, ASCII A-Z lowered.
std::string normalize_recipient_email(std::string_view email);

// The canonical text of a decision: its compact JSON.
std::string trust_decision_canonical_text(const model::RecipientTrustDecision& d);

// The one decision a pin without history stands for; its id is "legacy:"
// and a SHA-256 over the user id and the decision, so every device derives
// the same one.
model::RecipientTrustDecision legacy_pin_decision(const model::RecipientKeyPin& pin);

// Unites the distinct decisions of both lists per user and rebuilds the
// pins from them: users by ascending id, each user's pins by ascending
// public key. Order and repetition in the inputs do not matter.
std::vector<model::RecipientKeyPin> merge_recipient_key_pins(std::vector<model::RecipientKeyPin> first,
                                                             std::vector<model::RecipientKeyPin> second);

// Records the user's confirmation of `public_key` as a new decision that
// supersedes every earlier one; returns the key's fingerprint. On an error
// the vault is unchanged.
Result<std::string> pin_recipient_key(model::Vault& vault, std::int64_t user_id, std::string_view email,
                                      std::string_view public_key, RandomSource& random = system_random());

struct RecipientKeyTrusted {
  friend bool operator==(const RecipientKeyTrusted&, const RecipientKeyTrusted&) = default;
};
struct RecipientKeyUntrusted {
  std::string fingerprint;
  // The key was confirmed for this recipient once but is not trusted now.
  bool retired = false;
  friend bool operator==(const RecipientKeyUntrusted&, const RecipientKeyUntrusted&) = default;
};
using RecipientKeyTrust = std::variant<RecipientKeyTrusted, RecipientKeyUntrusted>;

Result<RecipientKeyTrust> recipient_key_trust(const model::Vault& vault, std::int64_t user_id, std::string_view email,
                                              std::string_view public_key);

}  // namespace pemberdax::sharing
