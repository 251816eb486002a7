#pragma once

// Small text rules of the cloud client: the percent-encoding of path
// segments and query values, the e-mail form that enters SRP, and matching
// a key pair.

#include <optional>
#include <string>
#include <string_view>

#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/model/records.hpp"

namespace pemberdax::cloud {

// Letters, digits and "-._~" stay; every other byte becomes "%XX" with
// upper-case hex ("/" is %2F, a space %20).
std::string percent_encode_component(std::string_view text);

// The SRP identity and the form of a published share key's e-mail are the
// e-mail form of key derivation.
using crypto::normalize_account_email;

// True when `first` holds the pair (its current pair or a retired one has
// both texts equal) and `second` does not (absent, or neither its pair nor
// any retired key has both equal).
bool matches_key_pair(const model::UserKeyPair& first, const std::optional<model::UserKeyPair>& second,
                      std::string_view public_key, std::string_view private_key);

}  // namespace pemberdax::cloud
