/*
 * Decides whether data carries a valid minisign signature from a given public key. A parser first
 * turns the key's text into an id and 32 key bytes; verify_minisign then takes the four-line
 * signature text apart and accepts only if two Ed25519 signatures hold. The first covers the data
 * or its digest, the second covers the first signature together with the trusted comment. Every
 * failure comes back as an error result, and no state is kept between calls.
 */
#include "pemberdax/shell/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "pemberdax/crypto/bytes.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/openssl.hpp"

namespace pemberdax::shell {
namespace {

constexpr std::string_view kFailed = "The signature verification failed";

std::unexpected<Error> refused(std::string_view why) {
  return fail(std::string(kFailed) + ": " + std::string(why), ErrorKind::crypto);
}

// The returned lines are views into text, which must outlive them. A final newline adds no empty
// line ("a\n" gives one), but blank lines in between are kept, so positions stay meaningful to the
// caller.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool ed25519_verify(const MinisignPublicKey& key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
  crypto::openssl::Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  crypto::openssl::MdCtx ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // Ed25519 hashes internally, so OpenSSL wants no digest named here and takes the message in a
  // single call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match; 0 and negative error codes both count as a refusal.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

bool blake2b512(std::span<const std::uint8_t> data, std::array<std::uint8_t, 64>& out) {
  unsigned int size = 0;
  return EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_blake2b512(), nullptr) == 1 && size == 64;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  const auto lines = lines_of(text);
  std::string_view key_line;
  for (auto line : lines) {
    if (line.empty() || line.starts_with("untrusted comment:")) continue;
    key_line = line;
    break;
  }
  auto raw = crypto::base64_decode(key_line);
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key. The size is tested
  // before any byte is read, which also covers a text without a key line.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return fail("The update key is not a minisign public key", ErrorKind::invalid_input);
  }
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

// For a key whose whole text, comment line included, was wrapped in base64 once more. The key
// bytes are copied out, so the decoded text may go at return.
Result<MinisignPublicKey> parse_minisign_public_key_base64(std::string_view base64) {
  auto text = crypto::base64_decode(base64);
  if (!text) return fail("The update key is not a minisign public key", ErrorKind::invalid_input);
  return parse_minisign_public_key(crypto::as_text(*text));
}

Result<VerifiedSignature> verify_minisign(const MinisignPublicKey& key, std::span<const std::uint8_t> data,
                                          std::string_view signature_text) {
  const auto lines = lines_of(signature_text);
  // untrusted comment, signature, trusted comment, global signature
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: ")) {
    return refused("the signature is not in minisign form");
  }
  auto sig = crypto::base64_decode(lines[1]);
  // 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the signature.
  if (!sig || sig->size() != 74) return refused("the signature is not in minisign form");
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  // The case of the second letter picks what was signed: "Ed" the data itself, "ED" its 64-byte
  // BLAKE2b digest.
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  if (!legacy && !prehashed) return refused("unknown signature algorithm");
  // The id only tells a wrong key from a changed file; the proof is the signature check that
  // follows.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2)) {
    return refused("the signature was made with another key");
  }
  const std::span<const std::uint8_t> signature(sig->data() + 10, 64);
  if (prehashed) {
    std::array<std::uint8_t, 64> digest{};
    if (!blake2b512(data, digest) || !ed25519_verify(key, signature, digest)) return refused("the file does not match");
  } else if (!ed25519_verify(key, signature, data)) {
    return refused("the file does not match");
  }
  const std::string_view comment = lines[2].substr(std::string_view("trusted comment: ").size());
  auto global = crypto::base64_decode(lines[3]);
  if (!global || global->size() != 64) return refused("the trusted comment is not signed");
  // The second signature covers the 64 signature bytes and then the comment without its "trusted
  // comment: " prefix, so a 12-character comment gives 76 bytes. This binds the comment to this
  // very signature. It is handed to the caller only after that check.
  std::vector<std::uint8_t> covered(signature.begin(), signature.end());
  covered.insert(covered.end(), comment.begin(), comment.end());
  if (!ed25519_verify(key, *global, covered)) return refused("the trusted comment was changed");
  return VerifiedSignature{std::string(comment), prehashed};
}

}  // namespace pemberdax::shell
