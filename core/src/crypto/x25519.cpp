#include "pemberdax/crypto/x25519.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "pemberdax/crypto/openssl.hpp"

namespace pemberdax::crypto {
namespace {

using openssl::Pkey;

Pkey private_key(std::span<const std::uint8_t, 32> scalar) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
}

}  // namespace

void x25519_clamp(std::span<std::uint8_t, 32> s) noexcept {
  s[0] &= 0xF8;
  s[31] &= 0x7F;
  s[31] |= 0x40;
}

X25519Key x25519_public_key(std::span<const std::uint8_t, 32> scalar) {
  X25519Key pub{};
  Pkey key = private_key(scalar);
  std::size_t len = pub.size();
  // Any 32 bytes are a valid scalar; only allocation can fail here.
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) std::abort();
  return pub;
}

Result<Key32> x25519(std::span<const std::uint8_t, 32> scalar, std::span<const std::uint8_t, 32> u) {
  Pkey own = private_key(scalar);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), u.size()));
  if (!own || !peer) std::abort();
  openssl::PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) std::abort();
  Key32 shared;
  std::size_t len = shared.size();
  // OpenSSL refuses to hand out the all-zero secret of a small-order point
  // (and would refuse such a peer in its checks); that is the only way a
  // well-sized peer key fails here.
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 || EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 ||
      len != shared.size()) {
    shared.wipe();
    return std::unexpected(Error(std::string(kNonContributoryText), ErrorKind::crypto));
  }
  return shared;
}

}  // namespace pemberdax::crypto
