// Every vector file through the code it checks: one table row per file.

#include "vectors.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "pemberdax/crypto/aead.hpp"
#include "pemberdax/crypto/argon2.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/hash.hpp"
#include "pemberdax/crypto/totp.hpp"
#include "pemberdax/crypto/x25519.hpp"
#include "pemberdax/testing/process.hpp"

namespace pemberdax::crypto {
namespace {

using testing::VectorCase;

// Gives a view with its length in the type, as the cipher and curve calls take it. Nothing is
// copied, so b must outlive the span; the checks below pass named locals.
template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const Bytes& b) {
  EXPECT_EQ(b.size(), N);
  return std::span<const std::uint8_t, N>(b.data(), N);
}

// Copies any range into Bytes, so that results of different types compare with, and print like,
// the expected bytes.
Bytes to_bytes(const auto& r) { return Bytes(r.begin(), r.end()); }

void check_aead(const VectorCase& v) {
  // All six fields are read before the case is chosen, so a refused record needs a plaintext line
  // too. An empty field is written as a name and '=' with nothing after it, since leaving it out
  // fails the test.
  const Bytes key = v.hex("key"), nonce = v.hex("nonce"), aad = v.hex("aad");
  const Bytes plaintext = v.hex("plaintext"), ciphertext = v.hex("ciphertext"), tag = v.hex("tag");
  const AeadCipher cipher = aead_cipher_init(fixed<32>(key));
  if (v.str("valid") == "yes") {
    // Encrypt in place, and through the appended-tag form.
    Bytes data = plaintext;
    auto t = aead_encrypt_in_place(cipher, fixed<12>(nonce), aad, data);
    ASSERT_TRUE(t);
    EXPECT_EQ(data, ciphertext);
    EXPECT_EQ(to_bytes(*t), tag);
    SecretBytes sealed(plaintext.begin(), plaintext.end());
    ASSERT_TRUE(aead_seal(cipher, fixed<12>(nonce), aad, sealed));
    // The sealed form is the ciphertext with the tag straight after it. Opening the same buffer
    // must then take the tag off again and leave just the plaintext.
    Bytes expected = ciphertext;
    expected.insert(expected.end(), tag.begin(), tag.end());
    EXPECT_EQ(to_bytes(sealed), expected);
    ASSERT_TRUE(aead_open(cipher, fixed<12>(nonce), aad, sealed));
    EXPECT_EQ(to_bytes(sealed), plaintext);
  } else {
    // Any value of valid other than yes comes here. The buffer starts as the ciphertext so that
    // the last check can tell whether a refusal touched it.
    Bytes data = ciphertext;
    auto r = aead_decrypt_in_place(cipher, fixed<12>(nonce), aad, data, fixed<16>(tag));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kAeadFailureText);
    EXPECT_EQ(data, ciphertext) << "a refused message must not be deciphered";
  }
}

void check_digest(const VectorCase& v) {
  const std::string& alg = v.str("algorithm");
  const Bytes data = v.hex("data"), want = v.hex("digest");
  Bytes got;
  if (alg == "sha256") {
    got = to_bytes(sha256(data));
    Sha256 running;  // the same digest fed in two pieces
    // The split falls at half the length, rounded down: 5 bytes go in as 2 and 3, and a single
    // byte as an empty piece and then the byte.
    running.update(std::span(data).first(data.size() / 2)).update(std::span(data).subspan(data.size() / 2));
    EXPECT_EQ(to_bytes(running.finish()), got);
  } else if (alg == "sha1") {
    got = to_bytes(sha1(data));
  } else if (alg == "hmac-sha256") {
    got = to_bytes(hmac_sha256(v.hex("key"), data));
  } else if (alg == "hmac-sha1") {
    got = to_bytes(hmac_sha1(v.hex("key"), data));
  } else {
    // FAIL returns from the function, so an unknown name never reaches the comparison with got
    // still empty.
    FAIL() << "unknown algorithm " << alg;
  }
  // A record may list only the front of a digest: with 16 bytes wanted, a 32-byte result is cut to
  // 16. If more bytes are wanted than were computed, got keeps its length and the comparison
  // fails.
  got.resize(std::min(got.size(), want.size()));  // truncated HMAC cases
  EXPECT_EQ(got, want);
}

void check_x25519(const VectorCase& v) {
  const Bytes scalar = v.hex("scalar"), u = v.hex("u");
  auto shared = x25519(fixed<32>(scalar), fixed<32>(u));
  // The word none marks a key pair whose exchange must be refused. It isn't hex, so it has to be
  // tested for before the field is decoded.
  if (v.str("shared") == "none") {
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().message(), "Invalid X25519 shared secret: non-contributory public key");
    return;
  }
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ(to_bytes(shared->span()), v.hex("shared"));
  // X25519's base point is the number 9 in 32 little-endian bytes. A public key is the scalar
  // times that point, so a record with this u also gives the expected public key.
  Bytes base_point(32, 0);
  base_point[0] = 9;
  if (u == base_point) {
    EXPECT_EQ(to_bytes(x25519_public_key(fixed<32>(scalar))), v.hex("shared"));
  }
}

void check_argon2id(const VectorCase& v) {
  const model::KdfParams params{static_cast<std::uint32_t>(v.u64("m_cost")),
                                static_cast<std::uint32_t>(v.u64("t_cost")),
                                static_cast<std::uint32_t>(v.u64("p_cost"))};
  const Bytes want = v.hex("tag");
  // The output length is set by the expected tag. Argon2 mixes that length into its hash, so a
  // longer result could not be cut down to match.
  Bytes out(want.size());
  auto r = argon2id_derive(v.hex("password"), v.hex("salt"), params, out, v.hex("secret"), v.hex("ad"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out, want);
}

void check_base64(const VectorCase& v) {
  const Bytes data = v.hex("data");
  const std::string& text = v.str("text");
  // Checked in both directions, so text must be the exact form the encoder writes, not just one
  // the decoder takes.
  EXPECT_EQ(base64_encode(data), text);
  auto decoded = base64_decode(text);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(to_bytes(*decoded), data);
}

void check_base64_reject(const VectorCase& v) {
  auto decoded = base64_decode(v.str("input"));
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message(), v.str("error"));
}

void check_totp(const VectorCase& v) {
  // The secret goes in as the text in the file, not decoded from hex. A record with an error field
  // expects a refusal with that message; otherwise it needs code and remaining.
  auto code = generate_totp_code(v.str("secret"), v.u64("time"));
  if (v.has("error")) {
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().message(), v.str("error"));
    return;
  }
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(code->code, v.str("code"));
  EXPECT_EQ(code->period, 30u);
  EXPECT_EQ(code->seconds_remaining, v.u64("remaining"));
}

// Pairs a data file with the function that checks one of its records.
struct VectorFile {
  const char* name;
  std::function<void(const VectorCase&)> check;
};

class Vectors : public ::testing::TestWithParam<VectorFile> {};

TEST_P(Vectors, EveryCaseHolds) {
  const auto cases = testing::load_vectors(GetParam().name);
  // Keeps a file without records from passing with nothing checked.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    // Adds the record's file and line to any failure inside the check. An ASSERT there leaves only
    // the check function, so the loop still goes on to the next record.
    SCOPED_TRACE(c.where());
    GetParam().check(c);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, Vectors,
    ::testing::Values(VectorFile{"chacha20poly1305.vec", check_aead}, VectorFile{"digests.vec", check_digest},
                      VectorFile{"x25519.vec", check_x25519}, VectorFile{"argon2id.vec", check_argon2id},
                      VectorFile{"base64.vec", check_base64}, VectorFile{"base64_reject.vec", check_base64_reject},
                      VectorFile{"totp.vec", check_totp}),
    [](const ::testing::TestParamInfo<VectorFile>& info) {
      std::string n = info.param.name;
      // GoogleTest allows only letters, digits and underscores in these names, and they must be
      // unique. The extension is dropped, so base64_reject.vec becomes base64_reject.
      n = n.substr(0, n.find('.'));
      for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

}  // namespace
}  // namespace pemberdax::crypto

namespace pemberdax::crypto {
namespace {

// SipHash-2-4: the reference paper's vectors (key 00..0f, message 00..n-1),
// and every length up to four blocks against OpenSSL's (which prints the
// 64-bit result little-endian), under that key and another.
TEST(SipHash, ReferenceVectorsAndOpenssl) {
  SipKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  std::vector<std::uint8_t> message;
  EXPECT_EQ(siphash(key, message), 0x726fdb47dd0e0e31ULL);
  // Fifteen bytes make one full 8-byte block and a 7-byte tail; the empty message above has no
  // full block.
  for (std::uint8_t i = 0; i < 15; ++i) message.push_back(i);
  EXPECT_EQ(siphash(key, message), 0xa129ca6149be45e5ULL);

  SipKey other{};
  for (std::size_t i = 0; i < other.size(); ++i) other[i] = static_cast<std::uint8_t>(0xf0 - 7 * i);
  for (const SipKey* k : {&key, &other}) {
    std::string hex;
    for (const std::uint8_t b : *k) hex += fmt::format("{:02x}", b);
    std::string text;
    // The text grows by one byte at the end of each pass, so n is also its length.
    for (std::size_t n = 0; n <= 32; ++n) {
      const std::vector<std::string> out =
          pemberdax::testing::run_filter("openssl mac -macopt hexkey:" + hex + " -macopt size:8 SIPHASH", text);
      ASSERT_EQ(out.size(), 1u) << n;
      std::string want;
      // Takes the hex digits two at a time from the end, which reverses the bytes:
      // 310E0EDD47DB6F72 becomes 726FDB47DD0E0E31. The {:016X} below matches the upper case and
      // keeps leading zeros.
      for (std::size_t i = out[0].size(); i >= 2; i -= 2) want += out[0].substr(i - 2, 2);
      EXPECT_EQ(fmt::format("{:016X}", siphash(*k, text)), want) << n;
      // The byte values climb by 3 and reach 0x80 at n = 21, so the longer texts also cover bytes
      // with the high bit set.
      text += static_cast<char>(0x41 + 3 * n);
    }
  }
}

}  // namespace
}  // namespace pemberdax::crypto
