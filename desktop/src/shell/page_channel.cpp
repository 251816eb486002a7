/*
 * Agrees a key with a page, then seals and opens the text that crosses between them.
 * open_page_channel makes a new key pair for each line and derives the line's key from the shared
 * secret and both public keys; the page must do the same sum to read anything. seal_for_page and
 * open_from_page then need just that key and a label, and keep no state between calls. Both work
 * through base64 in blocks that end on whole groups, so the pieces join without padding inside.
 * Bad input from the page comes back as an error, while a failure to seal ends the program.
 */
#include "page_channel.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pemberdax/base/random.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/hash.hpp"
#include "pemberdax/crypto/openssl.hpp"

namespace pemberdax::shell {
namespace {

using crypto::openssl::CipherCtx;
using crypto::openssl::Pkey;
using crypto::openssl::PkeyCtx;

// The nonce length AES-GCM takes by default, so no code here sets one on a cipher context. A nonce
// of another length must be turned away before it reaches the cipher, which would read 12 bytes
// regardless.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::string_view kRefused = "The page's call could not be opened";

// Not `refused`: minisign.cpp has one, and the shell may build as one unit.
Error channel_refused(std::string_view why) {
  // The reason follows the fixed text, as in "The page's call could not be opened: not sealed".
  return Error(std::string(kRefused) + ": " + std::string(why), ErrorKind::crypto);
}

// Builds an OpenSSL key from the raw point by naming its group and handing over the bytes. The
// result is null when any step fails, and the caller has to test for that.
Pkey page_key(std::span<const std::uint8_t> raw) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  // OpenSSL's name for P-256, the curve our own key is made on. It is an array because the
  // parameter takes a pointer to non-const text.
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(raw.data()), raw.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  // Owned from here on, so the key is also freed when the check below turns it down.
  Pkey owned(key);
  // The point must be on the curve, or the agreement would leak our key.
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, owned.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return owned;
}

// HKDF-SHA256 (RFC 5869) with no salt, one block of output.
crypto::Key32 hkdf_one_block(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> info) {
  const std::array<std::uint8_t, 32> no_salt{};
  auto prk = crypto::hmac_sha256(no_salt, secret);
  crypto::SecretBytes message(info.begin(), info.end());
  // The counter byte that ends the input of the first output block. A block of SHA-256 is 32
  // bytes, exactly one key, so no second round is needed.
  message.push_back(1);
  auto okm = crypto::hmac_sha256(prk, message);
  crypto::Key32 key(std::span<const std::uint8_t, 32>(okm.data(), 32));
  // Plain arrays do not clear themselves, and either of these would give the key away. They are
  // wiped once the key has been made from them.
  secure_wipe(prk.data(), prk.size());
  secure_wipe(okm.data(), okm.size());
  return key;
}

// A view of the same bytes, valid only as long as the text behind it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// For a command "save" this gives "call", a newline and "save". The label is not secret: it is
// authenticated with the text, and opening fails if the two sides differ by a single byte.
std::string call_label(std::string_view command) { return std::string(kCallLabelPrefix) + std::string(command); }
std::string reply_label(std::string_view command) { return std::string(kReplyLabelPrefix) + std::string(command); }

Result<ChannelOpening> open_page_channel(std::span<const std::uint8_t> page_public_key) {
  if (page_public_key.size() != kChannelPublicKeySize)
    return std::unexpected(channel_refused("not a P-256 public key"));
  Pkey peer = page_key(page_public_key);
  if (!peer) return std::unexpected(channel_refused("not a P-256 public key"));
  // Made anew for each line and freed on return, so the private half outlives no call and the
  // derived key cannot be computed again from what remains.
  Pkey own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!own) return std::unexpected(channel_refused("no key could be made"));
  std::array<std::uint8_t, kChannelPublicKeySize> mine{};
  std::size_t mine_size = 0;
  if (EVP_PKEY_get_octet_string_param(own.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, mine.data(), mine.size(),
                                      &mine_size) != 1 ||
      mine_size != mine.size())
    return std::unexpected(channel_refused("no key could be made"));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  // The agreed secret is the 32-byte x coordinate of the shared point. It is not used as a key
  // directly but goes through the derivation below.
  crypto::Key32 shared;
  std::size_t shared_size = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &shared_size) != 1 || shared_size != shared.size())
    return std::unexpected(channel_refused("no key could be agreed"));
  // The order matters, since the page builds the same bytes: 25 of fixed text, the page's 65, then
  // our 65, 155 in all. With both public keys in it, the key belongs to this one exchange.
  std::string info(kChannelInfo);
  info.append(reinterpret_cast<const char*>(page_public_key.data()), page_public_key.size());
  info.append(reinterpret_cast<const char*>(mine.data()), mine.size());
  ChannelOpening out{hkdf_one_block(shared.span(), bytes_of(info)), crypto::base64_encode(mine)};
  return out;
}

std::string seal_for_page(const crypto::Key32& key, std::string_view label, std::string_view plaintext) {
  const std::string_view pieces[] = {plaintext};
  return seal_for_page(key, label, pieces);
}

std::string seal_for_page(const crypto::Key32& key, std::string_view label, std::span<const std::string_view> pieces) {
  // Drawn afresh for each text, because GCM loses its protection when a nonce is used twice under
  // one key.
  std::array<std::uint8_t, kNonceSize> nonce{};
  system_random().fill(nonce);
  std::size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  // The same limit open_from_page sets, within what OpenSSL's int lengths can express.
  if (size > static_cast<std::size_t>(INT32_MAX)) std::abort();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // Only allocation can fail here.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(label.data()),
                        static_cast<int>(label.size())) != 1)
    std::abort();
  // "<nonce>.<ciphertext and tag>", both base64: the ciphertext is made a
  // block at a time and encoded straight into the text, so neither it nor
  // the joined plaintext is ever held whole.
  const std::size_t nonce_text = crypto::base64_encoded_size(kNonceSize);
  // For 5 bytes of plaintext: 16 characters of nonce, the dot, and 28 for the 5 + 16 bytes of
  // ciphertext and tag, 45 in all. The code below must fill exactly this many.
  const std::size_t total = nonce_text + 1 + crypto::base64_encoded_size(size + kTagSize);
  std::string out;
  out.resize_and_overwrite(total, [&](char* o, std::size_t) {
    advise_huge_pages(o, total);
    crypto::base64_encode_into(nonce, o);
    o[nonce_text] = '.';
    char* at = o + nonce_text + 1;
    constexpr std::size_t kBlock = 3 * 16384;
    // Ciphertext not yet encoded: fewer than 3 bytes left over, then a block.
    std::array<std::uint8_t, 2 + kBlock + kTagSize> cipher;
    std::size_t held = 0;
    // Encodes as many full groups of three as are held and moves the rest to the front. With 2
    // bytes left over and a block of 49152, 49154 are held: 49152 become 65536 characters and 2
    // stay.
    const auto encode_whole_groups = [&] {
      const std::size_t whole = held / 3 * 3;
      crypto::base64_encode_into(std::span(cipher.data(), whole), at);
      at += whole / 3 * 4;
      std::memmove(cipher.data(), cipher.data() + whole, held - whole);
      held -= whole;
    };
    for (std::string_view piece : pieces) {
      while (!piece.empty()) {
        const std::size_t take = std::min(piece.size(), kBlock);
        int made = 0;
        if (EVP_EncryptUpdate(ctx.get(), cipher.data() + held, &made,
                              reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(take)) != 1)
          std::abort();
        held += static_cast<std::size_t>(made);
        piece.remove_prefix(take);
        encode_whole_groups();
      }
    }
    int tail = 0;
    // GCM has no padding, so this adds no ciphertext, but the tag can be read only after it.
    if (EVP_EncryptFinal_ex(ctx.get(), cipher.data() + held, &tail) != 1) std::abort();
    held += static_cast<std::size_t>(tail);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, cipher.data() + held) != 1) std::abort();
    held += kTagSize;
    // At most 2 leftover bytes and the 16 of the tag. This is the one place where padding may be
    // written.
    crypto::base64_encode_into(std::span(cipher.data(), held), at);
    return total;
  });
  return out;
}

Result<SecretString> open_from_page(const crypto::Key32& key, std::string_view label, std::string_view sealed) {
  const auto dot = sealed.find('.');
  if (dot == std::string_view::npos) return std::unexpected(channel_refused("not sealed"));
  auto nonce = crypto::base64_decode(sealed.substr(0, dot));
  const std::string_view text = sealed.substr(dot + 1);
  const std::size_t data_size = crypto::base64_decoded_size(text);
  if (!nonce || nonce->size() != kNonceSize || text.size() % 4 != 0 || data_size < kTagSize)
    return std::unexpected(channel_refused("not sealed"));
  // May be zero: an empty text still has a tag, which is checked like any other.
  const std::size_t size = data_size - kTagSize;
  if (size > static_cast<std::size_t>(INT32_MAX)) return std::unexpected(channel_refused("too long"));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce->data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(label.data()),
                        static_cast<int>(label.size())) != 1)
    return std::unexpected(channel_refused("sealed under another key"));
  // Decoded a block at a time and deciphered straight into the one buffer
  // of the call's size; the last block of the text carries the tag.
  SecretString plain;
  bool opened = true;
  std::array<std::uint8_t, kTagSize> tag{};
  plain.resize_and_overwrite(size, [&](char* out, std::size_t) {
    constexpr std::size_t kBlockText = 4 * 16384;
    std::size_t consumed = 0;
    for (std::size_t at = 0; opened && at < text.size(); at += kBlockText) {
      const std::string_view piece = text.substr(at, kBlockText);
      // Padding ends the whole text, never a block inside it.
      auto block = at + piece.size() < text.size() && piece.back() == '='
                       ? Result<crypto::SecretBytes>(std::unexpected(channel_refused("not sealed")))
                       : crypto::base64_decode(piece);
      // A decoded size beyond the expected one would also write past the end of the tag below.
      if (!block || consumed + block->size() > data_size) {
        opened = false;
        break;
      }
      // What of this block is ciphertext; the rest is the tag.
      const std::size_t cipher = consumed < size ? std::min(block->size(), size - consumed) : 0;
      // The tag may straddle two blocks. With 49160 decoded bytes, 49144 are ciphertext: the first
      // block of 49152 fills tag[0] to tag[7], and the second, of 8 bytes, fills tag[8] to
      // tag[15].
      int made = 0;
      if (cipher > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out) + consumed, &made,
                                          block->data(), static_cast<int>(cipher)) != 1)
        opened = false;
      for (std::size_t i = cipher; i < block->size(); ++i) tag[consumed + i - size] = (*block)[i];
      consumed += block->size();
    }
    opened = opened && consumed == data_size;
    return size;
  });
  int tail = 0;
  std::array<unsigned char, 16> last{};
  if (!opened || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), last.data(), &tail) != 1) {
    // The text was deciphered before its tag could be checked, so on failure it is wiped and never
    // reaches the caller.
    plain.wipe();
    return std::unexpected(channel_refused(opened ? "sealed under another key" : "not sealed"));
  }
  return plain;
}

}  // namespace pemberdax::shell
