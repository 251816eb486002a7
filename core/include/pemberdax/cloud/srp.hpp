#pragma once

// The client side of SRP-6a in the 2048-bit group of RFC 5054 (generator 2,
// SHA-256), with the two password inputs an account may use: version 1
// (plain "identity:password:secret-key") and version 2 (Argon2id over the
// same material). All byte strings travel as strict standard base64.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "pemberdax/base/error.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/base/secret.hpp"
#include "pemberdax/crypto/bytes.hpp"

namespace pemberdax::cloud {

inline constexpr std::size_t kSrpGroupBytes = 256;
inline constexpr std::size_t kSrpSecretBytes = 48;
inline constexpr std::size_t kSrpSaltBytes = 16;
// The domain label of the version-2 password input.
inline constexpr std::string_view kSrpV2Label = "pemberdax/srp-auth/v2";

// N and g with OpenSSL's Montgomery constants for N. Immutable once built;
// each computation builds its own (it is cheap next to one exponentiation).
class SrpGroup {
 public:
  SrpGroup();
  ~SrpGroup();
  SrpGroup(const SrpGroup&) = delete;
  SrpGroup& operator=(const SrpGroup&) = delete;
  SrpGroup(SrpGroup&&) noexcept;
  SrpGroup& operator=(SrpGroup&&) noexcept;

  // N as 256 big-endian bytes.
  std::array<std::uint8_t, kSrpGroupBytes> modulus_bytes() const;
  std::uint32_t generator() const noexcept { return 2; }

  struct Impl;
  const Impl& impl() const noexcept { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

SrpGroup build_srp_group();

struct SrpClientHandshake {
  std::string client_public_a;   // base64 of A, minimal big-endian
  SecretString client_secret_a;  // base64 of the 48 secret bytes; never sent
};

struct SrpProofs {
  crypto::SecretBytes premaster_secret;  // S, minimal big-endian
  crypto::Key32 session_key;             // K = H(S)
  std::array<std::uint8_t, 32> client_proof_m1{};
  std::array<std::uint8_t, 32> expected_m2{};
};

// A fresh secret a (48 bytes) and A = g^a mod N.
SrpClientHandshake srp_client_start(RandomSource& random = system_random());

// "identity:password:NORMALISEDSECRETKEY"; the salt plays no part.
SecretString srp_kdf_v1(std::string_view email, std::string_view password, std::string_view secret_key);

// The password input P of a version: 1 as above, 2 as 64 lower-case hex
// characters of Argon2id (64 MiB, 3 passes, 4 lanes). Errors:
// "Unsupported SRP KDF version: <n>", "SRP KDF failed: <argon2 description>".
Result<SecretString> srp_derive_password(std::string_view email, std::string_view password, std::string_view secret_key,
                                         std::span<const std::uint8_t> salt, std::uint32_t version);

// base64 of v = g^x mod N, x = H(salt | H(I ":" P)); errors of
// srp_derive_password unchanged.
Result<std::string> srp_compute_verifier(std::string_view email, std::string_view password, std::string_view secret_key,
                                         std::span<const std::uint8_t> salt, std::uint32_t version);

// The client's proofs for the server's reply. Errors, in the order of the
// checks: "Invalid ephemeral secret: ", "Invalid server public: ",
// "Invalid SRP salt: " (each with the decoder's text), the KDF errors, and
// "SRP process_reply failed: IllegalParameter { name: \"b_pub\" }" for a B
// that is 0 mod N or longer than N.
Result<SrpProofs> srp_process_reply(std::string_view email, std::string_view password, std::string_view secret_key,
                                    std::string_view client_secret_a, std::string_view server_public_b,
                                    std::string_view srp_salt, std::uint32_t version);

// Success when M2 decodes to exactly the expected 32 bytes (compared in
// constant time). Errors: "Invalid M2: <decoder text>",
// "Server proof invalid: BadRecordMac { peer: \"server\" }".
Result<void> srp_verify_server_proof(const SrpProofs& proofs, std::string_view server_proof_m2);

}  // namespace pemberdax::cloud
