#pragma once

// Small text rules of the cloud client: the percent-encoding of path
// segments and query values, the e-mail form that enters SRP, reading a
// reply body as text, and the HTTP status text of error messages.

#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/base/secret.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::cloud {

// Letters, digits and "-._~" stay; every other byte becomes "%XX" with
// upper-case hex ("/" is %2F, a space %20).
std::string percent_encode_component(std::string_view text);

// The text with Unicode white space (the White_Space property) removed at
// both ends. Bytes that are not UTF-8 are kept as they are.
std::string_view trim_unicode_whitespace(std::string_view text);

// Trimmed as above, ASCII "A"-"Z" lower-cased, everything else kept: the
// SRP identity and the form of a published share key's e-mail.
SecretString normalize_account_email(std::string_view email);

// The bytes as UTF-8, each ill-formed sequence (its maximal subpart)
// replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The standard reason phrase of an HTTP status, or empty when the registry
// has none.
std::string_view http_reason_phrase(long status);
// "401 Unauthorized"; "599 <unknown status code>" without a phrase.
std::string http_status_text(long status);

// True when `first` holds the pair (its current pair or a retired one has
// both texts equal) and `second` does not (absent, or neither its pair nor
// any retired key has both equal).
bool matches_key_pair(const model::UserKeyPair& first, const std::optional<model::UserKeyPair>& second,
                      std::string_view public_key, std::string_view private_key);

}  // namespace pemberdax::cloud
