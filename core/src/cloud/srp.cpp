/*
 * Proves a password to a server with SRP-6a over a 2048-bit group and SHA-256, without sending it.
 * Registration derives P from email, password and secret key and turns it into a verifier. A login
 * draws a secret and its public value, then combines that secret with the server's public value
 * and salt into a session key and two proofs; the server's proof is checked last. Email, salt and
 * KDF version must match between registration and login, or the proofs differ.
 */
#include "pemberdax/cloud/srp.hpp"

#include <fmt/format.h>
#include <openssl/bn.h>

#include <cstdlib>

#include "pemberdax/cloud/text.hpp"
#include "pemberdax/crypto/argon2.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/hash.hpp"
#include "pemberdax/crypto/openssl.hpp"
#include "pemberdax/crypto/secret_key.hpp"

namespace pemberdax::cloud {

using Bn = crypto::openssl::Bignum;
using Ctx = crypto::openssl::BnCtx;

namespace {

// RFC 5054, Appendix A, 2048-bit group.
constexpr const char* kModulusHex =
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13DD52312AB4B03310D"
    "CD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B855F97993EC975EEAA80D740ADBF4FF74"
    "7359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748544523B524B0D57D"
    "5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB6"
    "94B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73";

constexpr std::string_view kBadServerPublic = "SRP process_reply failed: IllegalParameter { name: \"b_pub\" }";
constexpr std::string_view kBadServerProof = "Server proof invalid: BadRecordMac { peer: \"server\" }";

// Only an allocation failure inside OpenSSL gets here.
[[noreturn]] void out_of_memory() { std::abort(); }

Bn new_bn() {
  Bn b(BN_secure_new());
  if (!b) out_of_memory();
  return b;
}

// Reads the bytes as big-endian, so 01 02 becomes 258. Leading zeros don't change the number and
// an empty span gives zero, so code that must hash the exact bytes received has to keep them.
Bn bn_from_bytes(std::span<const std::uint8_t> bytes) {
  Bn b = new_bn();
  if (!BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), b.get())) out_of_memory();
  return b;
}

template <class Digest>
Bn bn_from_digest(const Digest& d) {
  return bn_from_bytes(std::span<const std::uint8_t>(d.data(), d.size()));
}

Ctx new_ctx() {
  Ctx c(BN_CTX_secure_new());
  if (!c) out_of_memory();
  return c;
}

// Leading zeros are dropped: 258 gives 01 02, and zero gives an empty buffer. The length varies
// with the value, which matters wherever the result is hashed.
crypto::SecretBytes bn_minimal(const BIGNUM* x) {
  crypto::SecretBytes out(static_cast<std::size_t>(BN_num_bytes(x)));
  BN_bn2bin(x, out.data());
  return out;
}

crypto::SecretBytes bn_padded(const BIGNUM* x) {
  crypto::SecretBytes out(kSrpGroupBytes);
  if (BN_bn2binpad(x, out.data(), static_cast<int>(out.size())) < 0) out_of_memory();
  return out;
}

// `bytes` left-filled with zeros to the length of N.
crypto::SecretBytes pad_bytes(std::span<const std::uint8_t> bytes) {
  // The input must be no longer than kSrpGroupBytes, or the copy would start before the buffer. A
  // is below N, and the length of B is tested before it gets here.
  crypto::SecretBytes out(kSrpGroupBytes, 0);
  std::copy(bytes.begin(), bytes.end(), out.end() - static_cast<std::ptrdiff_t>(bytes.size()));
  return out;
}

std::span<const std::uint8_t> span_of(const crypto::SecretBytes& b) { return {b.data(), b.size()}; }

}  // namespace

struct SrpGroup::Impl {
  Bn n;
  Bn g;
  crypto::openssl::MontCtx mont;

  // g^exp mod N without branches or memory accesses that depend on `exp`.
  Bn pow_secret(const BIGNUM* base, BIGNUM* exp, BN_CTX* ctx) const {
    Bn r = new_bn();
    // The flag is set on the caller's number, so exp can't be const. The base is not limited to g:
    // the shared secret is computed from B - k v.
    BN_set_flags(exp, BN_FLG_CONSTTIME);
    if (BN_mod_exp_mont_consttime(r.get(), base, exp, n.get(), ctx, mont.get()) != 1) out_of_memory();
    return r;
  }
};

SrpGroup::SrpGroup() : impl_(std::make_unique<Impl>()) {
  // A null pointer makes BN_hex2bn allocate the number, which impl_->n then owns. N has to be in
  // place before BN_MONT_CTX_set reads it.
  BIGNUM* n = nullptr;
  if (BN_hex2bn(&n, kModulusHex) == 0) out_of_memory();
  impl_->n.reset(n);
  impl_->g = new_bn();
  if (BN_set_word(impl_->g.get(), 2) != 1) out_of_memory();
  Ctx ctx = new_ctx();
  impl_->mont.reset(BN_MONT_CTX_new());
  if (!impl_->mont || BN_MONT_CTX_set(impl_->mont.get(), impl_->n.get(), ctx.get()) != 1) out_of_memory();
}
SrpGroup::~SrpGroup() = default;
SrpGroup::SrpGroup(SrpGroup&&) noexcept = default;
SrpGroup& SrpGroup::operator=(SrpGroup&&) noexcept = default;

std::array<std::uint8_t, kSrpGroupBytes> SrpGroup::modulus_bytes() const {
  std::array<std::uint8_t, kSrpGroupBytes> out{};
  BN_bn2binpad(impl_->n.get(), out.data(), static_cast<int>(out.size()));
  return out;
}

SrpGroup build_srp_group() { return SrpGroup(); }

namespace {

// x = H(salt | H(I ":" P)) as a number.
Bn compute_x(std::string_view identity, std::string_view p, std::span<const std::uint8_t> salt) {
  crypto::Sha256 inner;
  inner.update(identity).update(":").update(p);
  crypto::Sha256Digest inner_digest = inner.finish();
  crypto::Sha256 outer;
  outer.update(salt).update(std::span<const std::uint8_t>(inner_digest));
  crypto::Sha256Digest x_digest = outer.finish();
  Bn x = bn_from_digest(x_digest);
  // Given the salt, either digest leads to x, and x is enough to log in without the password.
  secure_wipe(inner_digest.data(), inner_digest.size());
  secure_wipe(x_digest.data(), x_digest.size());
  return x;
}

// The description of an Argon2 failure without the crypto module's own
// prefix, since the SRP text puts its own in front.
std::string argon2_description(const Error& e) {
  constexpr std::string_view kPrefix = "Failed to derive key: ";
  std::string_view m = e.message();
  if (m.starts_with(kPrefix)) m.remove_prefix(kPrefix.size());
  return std::string(m);
}

}  // namespace

// Only the secret has to be kept until the server replies, as srp_process_reply recomputes A from
// it. A is sent in its shortest form, the same form that is hashed into the proofs.
SrpClientHandshake srp_client_start(RandomSource& random) {
  const SrpGroup group;
  crypto::SecretBytes secret(kSrpSecretBytes);
  random.fill(std::span<std::uint8_t>(secret.data(), secret.size()));
  Ctx ctx = new_ctx();
  Bn a = bn_from_bytes(span_of(secret));
  Bn A = group.impl().pow_secret(group.impl().g.get(), a.get(), ctx.get());
  const crypto::SecretBytes a_pub = bn_minimal(A.get());
  SrpClientHandshake out;
  out.client_public_a = crypto::base64_encode(span_of(a_pub));
  std::string encoded = crypto::base64_encode(span_of(secret));
  out.client_secret_a.assign(encoded);
  zeroize_string(encoded);
  return out;
}

// Version 1 joins the parts without any key stretching. Since compute_x puts the identity in front
// once more, normalized email E, password pw and normalized key K are hashed as "E:E:pw:K".
SecretString srp_kdf_v1(std::string_view email, std::string_view password, std::string_view secret_key) {
  const SecretString identity = normalize_account_email(email);
  const SecretString key = crypto::normalize_secret_key(secret_key);
  SecretString p;
  p.reserve(identity.size() + password.size() + key.size() + 2);
  p.append(identity.view());
  p.append(":");
  p.append(password);
  p.append(":");
  p.append(key.view());
  return p;
}

// Version 1 ignores the salt, which then enters only through compute_x. Version 2 uses it in
// Argon2id as well, and any other version is refused before any derivation.
Result<SecretString> srp_derive_password(std::string_view email, std::string_view password, std::string_view secret_key,
                                         std::span<const std::uint8_t> salt, std::uint32_t version) {
  if (version == 1) return srp_kdf_v1(email, password, secret_key);
  if (version != 2) return fail(fmt::format("Unsupported SRP KDF version: {}", version), ErrorKind::invalid_input);

  const SecretString identity = normalize_account_email(email);
  const SecretString key = crypto::normalize_secret_key(secret_key);
  crypto::SecretBytes input;
  // The 3 counts the zero bytes that mark where a field ends. Without them, email "ab" with
  // password "c" and email "a" with password "bc" would give the same input.
  input.reserve(kSrpV2Label.size() + identity.size() + password.size() + key.size() + 3);
  auto put = [&](std::string_view s) { input.insert(input.end(), s.begin(), s.end()); };
  put(kSrpV2Label);
  input.push_back(0);
  put(identity.view());
  input.push_back(0);
  put(password);
  input.push_back(0);
  put(key.view());

  crypto::Key32 out;
  const model::KdfParams params{65536, 3, 4};
  if (auto ok = crypto::argon2id_derive(span_of(input), salt, params, out.span()); !ok)
    return fail("SRP KDF failed: " + argon2_description(ok.error()), ErrorKind::crypto);

  static constexpr char kHex[] = "0123456789abcdef";
  SecretString p;
  p.reserve(64);
  // High nibble first: 0x3F becomes "3f", so 32 bytes fill the 64 characters reserved. Lowercase
  // matters, since this text and not the raw key is hashed into x.
  for (const std::uint8_t b : out.span()) {
    const char pair[2] = {kHex[b >> 4], kHex[b & 0x0F]};
    p.append(std::string_view(pair, 2));
  }
  return p;
}

// The verifier is v = g^x mod N. The email is normalized again because compute_x hashes it next to
// P, and srp_process_reply has to arrive at the same x.
Result<std::string> srp_compute_verifier(std::string_view email, std::string_view password, std::string_view secret_key,
                                         std::span<const std::uint8_t> salt, std::uint32_t version) {
  const SecretString p = PDX_TRY(srp_derive_password(email, password, secret_key, salt, version));
  const SecretString identity = normalize_account_email(email);
  const SrpGroup group;
  Ctx ctx = new_ctx();
  Bn x = compute_x(identity.view(), p.view(), salt);
  Bn v = group.impl().pow_secret(group.impl().g.get(), x.get(), ctx.get());
  return crypto::base64_encode(span_of(bn_minimal(v.get())));
}

Result<SrpProofs> srp_process_reply(std::string_view email, std::string_view password, std::string_view secret_key,
                                    std::string_view client_secret_a, std::string_view server_public_b,
                                    std::string_view srp_salt, std::uint32_t version) {
  // All three inputs are decoded before the costly key derivation, so malformed text fails early
  // with a prefix that tells which one it was.
  auto secret = crypto::base64_decode(client_secret_a);
  if (!secret) return std::unexpected(secret.error().prefixed("Invalid ephemeral secret: "));
  auto b_bytes = crypto::base64_decode(server_public_b);
  if (!b_bytes) return std::unexpected(b_bytes.error().prefixed("Invalid server public: "));
  auto salt = crypto::base64_decode(srp_salt);
  if (!salt) return std::unexpected(salt.error().prefixed("Invalid SRP salt: "));

  const SecretString p = PDX_TRY(srp_derive_password(email, password, secret_key, span_of(*salt), version));
  const SecretString identity = normalize_account_email(email);

  const SrpGroup group;
  const SrpGroup::Impl& g = group.impl();
  Ctx ctx = new_ctx();

  Bn a = bn_from_bytes(span_of(*secret));
  Bn A = g.pow_secret(g.g.get(), a.get(), ctx.get());
  const crypto::SecretBytes a_bytes = bn_minimal(A.get());

  // A B longer than N cannot be a group element and must not reach PAD().
  if (b_bytes->size() > kSrpGroupBytes) return fail(std::string(kBadServerPublic), ErrorKind::crypto);
  Bn B = bn_from_bytes(span_of(*b_bytes));
  // B = 0 and B = N both reduce to zero, so the test has to follow the reduction. SRP requires the
  // client to stop on such a value.
  Bn b_mod = new_bn();
  if (BN_nnmod(b_mod.get(), B.get(), g.n.get(), ctx.get()) != 1) out_of_memory();
  if (BN_is_zero(b_mod.get())) return fail(std::string(kBadServerPublic), ErrorKind::crypto);

  const crypto::SecretBytes n_bytes = bn_padded(g.n.get());
  const crypto::SecretBytes g_padded = bn_padded(g.g.get());

  crypto::Sha256 hu;
  // u hashes both public values at full length, whereas the proofs below take A in its shortest
  // form and B exactly as received. Confusing the forms breaks a login only when a value has
  // leading zeros, which is easy to miss in tests.
  hu.update(span_of(pad_bytes(span_of(a_bytes)))).update(span_of(pad_bytes(span_of(*b_bytes))));
  Bn u = bn_from_digest(hu.finish());

  crypto::Sha256 hk;
  hk.update(span_of(n_bytes)).update(span_of(g_padded));
  Bn k = bn_from_digest(hk.finish());

  Bn x = compute_x(identity.view(), p.view(), span_of(*salt));
  Bn v = g.pow_secret(g.g.get(), x.get(), ctx.get());

  // S = (B - k g^x) ^ (a + u x) mod N, the exponent kept unreduced.
  Bn kv = new_bn();
  Bn base = new_bn();
  Bn ux = new_bn();
  Bn exponent = new_bn();
  // An honest B is k v + g^b, so removing k v leaves g^b and S becomes g^(b(a + u x)), which the
  // server reaches from A and v. BN_mod_sub keeps the base in range when k v is larger: with N =
  // 23, 3 - 5 gives 21.
  if (BN_mod_mul(kv.get(), k.get(), v.get(), g.n.get(), ctx.get()) != 1 ||
      BN_mod_sub(base.get(), b_mod.get(), kv.get(), g.n.get(), ctx.get()) != 1 ||
      BN_mul(ux.get(), u.get(), x.get(), ctx.get()) != 1 || BN_add(exponent.get(), a.get(), ux.get()) != 1)
    out_of_memory();
  Bn S = g.pow_secret(base.get(), exponent.get(), ctx.get());

  SrpProofs proofs;
  proofs.premaster_secret = bn_minimal(S.get());
  crypto::Sha256Digest k_digest = crypto::sha256(span_of(proofs.premaster_secret));
  proofs.session_key = crypto::Key32(std::span<const std::uint8_t, 32>(k_digest));
  secure_wipe(k_digest.data(), k_digest.size());

  const crypto::Sha256Digest hn = crypto::sha256(span_of(n_bytes));
  const crypto::Sha256Digest hg = crypto::sha256(span_of(g_padded));
  crypto::Sha256Digest hxor{};
  for (std::size_t i = 0; i < hxor.size(); ++i) hxor[i] = hn[i] ^ hg[i];
  const crypto::Sha256Digest hi = crypto::sha256(identity.view());

  // M1 = H(H(N) xor H(g) | H(I) | salt | A | B | K). The xor ties the proof to the group and H(I)
  // ties it to the account. The order of the updates is part of the protocol, so it can't change
  // on one side alone.
  crypto::Sha256 hm1;
  hm1.update(std::span<const std::uint8_t>(hxor))
      .update(std::span<const std::uint8_t>(hi))
      .update(span_of(*salt))
      .update(span_of(a_bytes))
      .update(span_of(*b_bytes))
      .update(std::span<const std::uint8_t>(proofs.session_key.span()));
  proofs.client_proof_m1 = hm1.finish();

  // M2 covers M1 and therefore has to be computed after it.
  crypto::Sha256 hm2;
  hm2.update(span_of(a_bytes))
      .update(std::span<const std::uint8_t>(proofs.client_proof_m1))
      .update(std::span<const std::uint8_t>(proofs.session_key.span()));
  proofs.expected_m2 = hm2.finish();
  return proofs;
}

// Use the session key only after this succeeds: until then the server hasn't shown that it knows
// the verifier. Text that can't be decoded gives an "Invalid M2" error, a decodable but wrong
// proof gives kBadServerProof.
Result<void> srp_verify_server_proof(const SrpProofs& proofs, std::string_view server_proof_m2) {
  auto m2 = crypto::base64_decode(server_proof_m2);
  if (!m2) return std::unexpected(m2.error().prefixed("Invalid M2: "));
  // The length test may end early because the digest size is no secret; the contents go through
  // the constant-time comparison.
  const bool equal = m2->size() == proofs.expected_m2.size() &&
                     constant_time_equal(crypto::as_text(span_of(*m2)),
                                         crypto::as_text(std::span<const std::uint8_t>(proofs.expected_m2)));
  if (!equal) return fail(std::string(kBadServerProof), ErrorKind::crypto);
  return {};
}

}  // namespace pemberdax::cloud
