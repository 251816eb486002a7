#include "pemberdax/crypto/hash.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>

#include "pemberdax/base/secret.hpp"

namespace pemberdax::crypto {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // Only allocation failure can stop a one-shot digest; that ends the process
  // everywhere else too.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) std::abort();
  return out;
}

// Fetched once for the life of the process: the one-shot HMAC() looks the
// algorithms up by name on every call, under a lock that every thread
// shares, which costs more than hashing a short message (a TOTP code).
const EVP_MD* fetched_sha1() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md != nullptr ? md : (std::abort(), nullptr);
}
const EVP_MD* fetched_sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  return md != nullptr ? md : (std::abort(), nullptr);
}

// One digest context per thread, kept for the thread's life: a context
// made and freed per call takes and drops a reference on the shared digest
// each time, and with many threads hashing at once (the bridge's TOTP
// codes) that one counter is where they queue.
EVP_MD_CTX* thread_context() {
  struct Held {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Held() { EVP_MD_CTX_free(ctx); }  // cleanses the digest state
  };
  thread_local Held held;
  return held.ctx;
}

// HMAC as RFC 2104 writes it: H((K ^ opad) || H((K ^ ipad) || message)),
// with K the key (hashed first when longer than a block) padded with zeros.
template <std::size_t N>
std::array<std::uint8_t, N> hmac(const EVP_MD* md, std::span<const std::uint8_t> key,
                                 std::span<const std::uint8_t> message) {
  constexpr std::size_t kBlock = 64;  // SHA-1 and SHA-256 alike
  std::array<std::uint8_t, kBlock> k{};
  if (key.size() > kBlock) {
    const std::array<std::uint8_t, N> hashed = digest<N>(md, key);
    std::copy(hashed.begin(), hashed.end(), k.begin());
  } else {
    std::copy(key.begin(), key.end(), k.begin());
  }
  std::array<std::uint8_t, kBlock> pad;
  std::array<std::uint8_t, N> inner{}, out{};
  EVP_MD_CTX* ctx = thread_context();
  unsigned int len = 0;
  auto pass = [&](std::uint8_t with, std::span<const std::uint8_t> data, std::uint8_t* into) {
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<std::uint8_t>(k[i] ^ with);
    // Only allocation failure can stop these; that ends the process
    // everywhere else too.
    if (ctx == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, pad.data(), kBlock) != 1 ||
        EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx, into, &len) != 1 || len != N)
      std::abort();
  };
  pass(0x36, message, inner.data());
  pass(0x5c, inner, out.data());
  // Started afresh, so the kept context holds nothing of this code.
  if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1) std::abort();
  OPENSSL_cleanse(k.data(), k.size());
  OPENSSL_cleanse(pad.data(), pad.size());
  OPENSSL_cleanse(inner.data(), inner.size());
  return out;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) { return digest<32>(EVP_sha256(), data); }
Sha1Digest sha1(std::span<const std::uint8_t> data) { return digest<20>(EVP_sha1(), data); }

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  return hmac<32>(fetched_sha256(), key, message);
}
Sha1Digest hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  return hmac<20>(fetched_sha1(), key, message);
}

struct Sha256::State {
  EVP_MD_CTX* ctx;
};

Sha256::Sha256() : state_(new State{EVP_MD_CTX_new()}) {
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(state_->ctx);  // cleanses the digest state
  delete state_;
}

Sha256& Sha256::update(std::span<const std::uint8_t> data) {
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) std::abort();
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &len) != 1 || len != out.size()) std::abort();
  return out;
}

namespace {

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t m = 0;
  for (int j = 7; j >= 0; --j) m = (m << 8) | p[j];
  return m;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m, int rounds) {
    v3 ^= m;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t siphash(const SipKey& key, std::span<const std::uint8_t> data, int c_rounds, int d_rounds) {
  const std::uint64_t k0 = load_le64(key.data());
  const std::uint64_t k1 = load_le64(key.data() + 8);
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le64(data.data() + i), c_rounds);
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xff) << 56;
  for (std::size_t j = 0; whole + j < data.size(); ++j) last |= static_cast<std::uint64_t>(data[whole + j]) << (8 * j);
  s.absorb(last, c_rounds);
  s.v2 ^= 0xff;
  for (int i = 0; i < d_rounds; ++i) s.round();
  const std::uint64_t out = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  secure_wipe(&s, sizeof s);
  return out;
}

}  // namespace pemberdax::crypto
