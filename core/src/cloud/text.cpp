/*
 * Two independent helpers: one escapes text so that it can stand as a single URL component, the
 * other tests whether a public and a private key belong together in either of two key records,
 * retired keys included.
 */
#include "pemberdax/cloud/text.hpp"

namespace pemberdax::cloud {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Plain char may be signed; without this cast a byte above 0x7F would shift to a negative
    // index into kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      // Multi-byte UTF-8 is escaped byte by byte: 0xC3 splits into 12 and 3 and goes out as %C3.
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

bool matches_key_pair(const model::UserKeyPair& first, const std::optional<model::UserKeyPair>& second,
                      std::string_view public_key, std::string_view private_key) {
  auto holds = [&](const model::UserKeyPair& pair) {
    // Both halves must match within one entry, so a current public key with a retired private key
    // is no match.
    if (pair.public_key == public_key && pair.private_key == private_key) return true;
    for (const model::RetiredShareKey& k : pair.alternate_keys)
      if (k.public_key == public_key && k.private_key == private_key) return true;
    return false;
  };
  return holds(first) && !(second && holds(*second));
}

}  // namespace pemberdax::cloud
