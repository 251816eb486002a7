// The SRP-6a client against an independent server half (python3-srp in
// RFC 5054 mode, python3-argon2), and its refusals.

#include "pemberdax/cloud/srp.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/hash.hpp"
#include "pemberdax/testing/random.hpp"
#include "test_support.hpp"

namespace pemberdax::cloud {
namespace {

using testing::run_python;

// The data directory is a string literal defined by the build, so it joins the file name at
// compile time and the test does not depend on its working directory.
const std::string kPeer = PEMBERDAX_TEST_DATA_DIR "/srp_peer.py";
// Written in lower case with mixed separators on purpose: the client and the peer each receive it
// in this form and must bring it to the same normal form by themselves.
constexpr std::string_view kLooseSecretKey = "abcde-fghjk lmnpq-rstuv-wxyz2-34567-89abc-defgh";
// No leading zero byte: python3-srp would drop it.
const crypto::Bytes kSalt = {0x9a, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

std::string hex(std::span<const std::uint8_t> b) { return crypto::hex_lower(b); }

// Runs the peer script with the given arguments and returns what it prints. A failed run is
// recorded with EXPECT, since the fatal ASSERT macros need a function returning void; the caller
// then goes on with an empty string.
std::string peer(const std::vector<std::string>& args) {
  std::vector<std::string> all{kPeer};
  all.insert(all.end(), args.begin(), args.end());
  auto out = run_python(all);
  EXPECT_TRUE(out.has_value()) << "srp_peer.py failed";
  return out.value_or("");
}

// Returns the string member of a JSON object, or an empty string when the text is no object, the
// key is absent or its value is not a string. A gap in the peer's answer therefore shows up as a
// failed comparison in the test.
std::string member(const std::string& json_text, std::string_view key) {
  const json::Value v = testing::parse_json(json_text);
  const json::Value* m = v.is_object() ? v.as_object().find(key) : nullptr;
  return m && m->is_string() ? m->as_string() : std::string();
}

TEST(SrpPasswordInput, MatchesAnIndependentDerivation) {
  const std::string identity = "alice@example.com";
  for (const std::uint32_t version : {1u, 2u}) {
    SCOPED_TRACE(version);
    // The e-mail has outer white space and capitals, while the peer is handed the normal form, so
    // the results agree only if the client normalises it. The password holds a space and a colon,
    // the character that separates the parts in version 1, and must go in untouched.
    const auto p = srp_derive_password("  Alice@Example.COM\t", "Pw d:1", kLooseSecretKey, kSalt, version);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->view(), peer({"password-input", std::to_string(version), identity, "Pw d:1",
                               std::string(kLooseSecretKey), hex(kSalt)}));
  }
  // Shows the version 1 layout in full: e-mail, password and secret key joined by colons. The
  // e-mail is trimmed and lowered, the secret key loses its space and is raised to upper case, and
  // the password keeps its outer spaces.
  EXPECT_EQ(srp_kdf_v1(" Alice@Example.COM ", " pw ", "abcde fghjk").view(), "alice@example.com: pw :ABCDEFGHJK");
  // Non-ASCII letters and inner spaces of the e-mail stay as typed.
  EXPECT_EQ(srp_kdf_v1("\xC3\x89lise \xC3\xA9@X.org\xE3\x80\x80", "p", "k").view(), "\xC3\x89lise \xC3\xA9@x.org:p:K");
}

// Failures must come back as errors with a fixed text, never as a password derived by some
// fallback.
TEST(SrpPasswordInput, RefusesWhatItCannotDerive) {
  // The direct neighbours of the two supported versions, 1 and 2.
  for (const std::uint32_t version : {0u, 3u}) {
    const auto p = srp_derive_password("a@b", "p", "k", kSalt, version);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "Unsupported SRP KDF version: " + std::to_string(version));
  }
  // Seven bytes, with the rest of the call acceptable to version 2, so the length of the salt is
  // what the refusal is about.
  const crypto::Bytes short_salt(7, 1);
  const auto p = srp_derive_password("a@b", "p", "k", short_salt, 2);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "SRP KDF failed: salt is too short");
  // Version 1 takes any salt, an empty one included.
  EXPECT_TRUE(srp_compute_verifier("a@b", "p", "k", {}, 1));
}

// Splits the check in two: the peer receives the password input already derived, so this compares
// the verifier arithmetic alone, while the derivation has its own test above.
TEST(SrpVerifier, MatchesAnIndependentComputation) {
  for (const std::uint32_t version : {1u, 2u}) {
    SCOPED_TRACE(version);
    const auto v = srp_compute_verifier("Bob@Example.com", "correct horse", kLooseSecretKey, kSalt, version);
    ASSERT_TRUE(v) << v.error().message();
    // The e-mail is given in normal form here and in mixed case to srp_compute_verifier; both must
    // lead to the same verifier.
    const auto p = srp_derive_password("bob@example.com", "correct horse", kLooseSecretKey, kSalt, version);
    ASSERT_TRUE(p);
    EXPECT_EQ(*v, peer({"verifier", "bob@example.com", std::string(p->view()), hex(kSalt)}));
    // A second run must give the same text. A verifier that varied between runs could not be
    // compared with the peer's.
    EXPECT_EQ(*v, *srp_compute_verifier("Bob@Example.com", "correct horse", kLooseSecretKey, kSalt, version));
  }
}

// Plays a whole login: the client draws its ephemeral pair, the peer answers with B and both
// proofs, and the client has to arrive at the same M1 and accept M2. A wrong password then goes
// through the same steps.
TEST(SrpExchange, ProofsAgreeWithAnIndependentServer) {
  const std::string identity = "carol@example.com";
  // The server's ephemeral secret is fixed, while the client's is drawn anew in each round, so the
  // agreement does not hang on one chosen client value.
  const std::string b_secret = "0f11842317358bb9c675b99302314276cfd986e37240d1b1c1a83aa72cbbb6ce";
  for (const std::uint32_t version : {1u, 2u}) {
    SCOPED_TRACE(version);
    const SrpClientHandshake hs = srp_client_start();
    const auto p = srp_derive_password(identity, "s3cret!", kLooseSecretKey, kSalt, version);
    ASSERT_TRUE(p);
    const std::string server =
        peer({"server", identity, std::string(p->view()), hex(kSalt), hs.client_public_a, b_secret});
    const std::string salt_b64 = crypto::base64_encode(kSalt);

    // The e-mail as typed reaches the same identity.
    const auto proofs = srp_process_reply(" Carol@EXAMPLE.com ", "s3cret!", kLooseSecretKey, hs.client_secret_a.view(),
                                          member(server, "B"), salt_b64, version);
    ASSERT_TRUE(proofs) << proofs.error().message();
    // M1 is compared with the one the peer computed for itself, not with a stored vector, as it
    // depends on the client's fresh secret.
    EXPECT_EQ(crypto::base64_encode(proofs->client_proof_m1), member(server, "M1"));
    EXPECT_TRUE(srp_verify_server_proof(*proofs, member(server, "M2")));
    EXPECT_EQ(proofs->session_key.span().size(), 32u);

    // A wrong password is no error at this stage: the client cannot tell by itself and still
    // computes proofs. The mistake shows in an M1 that differs from the server's and in the
    // refusal of the server's M2.
    const auto wrong = srp_process_reply(identity, "s3cret?", kLooseSecretKey, hs.client_secret_a.view(),
                                         member(server, "B"), salt_b64, version);
    ASSERT_TRUE(wrong);
    EXPECT_NE(crypto::base64_encode(wrong->client_proof_m1), member(server, "M1"));
    const auto refused = srp_verify_server_proof(*wrong, member(server, "M2"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Server proof invalid: BadRecordMac { peer: \"server\" }");
  }
}

TEST(SrpExchange, ClientStartDrawsFreshSecrets) {
  // Two generators with the same seed must give the same A and another seed a different one, which
  // shows that the random source passed in is really used.
  SeededRandom a(1), b(1), c(2);
  const SrpClientHandshake h1 = srp_client_start(a), h2 = srp_client_start(b), h3 = srp_client_start(c);
  EXPECT_EQ(h1.client_public_a, h2.client_public_a);
  EXPECT_NE(h1.client_public_a, h3.client_public_a);
  // The secret is handed on as text, so 64 counts characters and not raw bytes.
  EXPECT_EQ(h1.client_secret_a.size(), 64u);
  // Without an argument the default source is used, and two calls in a row must not repeat a
  // secret.
  EXPECT_NE(srp_client_start().client_secret_a, srp_client_start().client_secret_a);
}

// Several inputs are bad at once in the early rows, and the text returned tells which check came
// first. Callers see these texts, so moving a check changes what is reported.
TEST(SrpExchange, RefusalsComeInTheOrderOfTheChecks) {
  const SrpClientHandshake hs = srp_client_start();
  const std::string salt = crypto::base64_encode(kSalt);
  const std::string b_ok = crypto::base64_encode(crypto::Bytes(256, 7));
  // The modulus itself serves as a bad B below: it is congruent to zero, and SRP-6a requires the
  // client to stop on such a value, since it would take the password out of the shared secret.
  const auto n = build_srp_group().modulus_bytes();
  struct Case {
    std::string secret, b, salt;
    std::uint32_t version;
    std::string text;
  };
  const std::string bad_b = "SRP process_reply failed: IllegalParameter { name: \"b_pub\" }";
  // Each of the first four rows mends the leading fault of the row before and leaves the later
  // ones, giving the order secret, B, salt, version. The last three have a good salt and version,
  // so the value of B is all that is left to refuse: zero, the modulus, and a number of 257 bytes.
  const std::vector<Case> cases = {
      {"!!!!", "%%%%", "$$$$", 9, "Invalid ephemeral secret: Invalid byte 33, offset 0."},
      {std::string(hs.client_secret_a.view()), "QQ=", "$$$$", 9, "Invalid server public: Invalid padding"},
      {std::string(hs.client_secret_a.view()), b_ok, "QQ", 9, "Invalid SRP salt: Invalid padding"},
      {std::string(hs.client_secret_a.view()), b_ok, salt, 9, "Unsupported SRP KDF version: 9"},
      {std::string(hs.client_secret_a.view()), crypto::base64_encode(crypto::Bytes{0}), salt, 1, bad_b},
      {std::string(hs.client_secret_a.view()), crypto::base64_encode(n), salt, 1, bad_b},
      {std::string(hs.client_secret_a.view()), crypto::base64_encode(crypto::Bytes(257, 1)), salt, 1, bad_b},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    const auto r = srp_process_reply("a@b", "p", "k", tc.secret, tc.b, tc.salt, tc.version);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.text);
  }
  // A B sent with a leading zero byte is still a group element.
  EXPECT_TRUE(srp_process_reply("a@b", "p", "k", hs.client_secret_a.view(), crypto::base64_encode(crypto::Bytes{0, 5}),
                                salt, 1));
}

// The client's own expected_m2 stands in for the server's answer, so no peer is needed and the
// proof can be altered by single bytes.
TEST(SrpExchange, ServerProofMustBeExactly32EqualBytes) {
  const SrpClientHandshake hs = srp_client_start();
  const auto proofs = srp_process_reply("a@b", "p", "k", hs.client_secret_a.view(),
                                        crypto::base64_encode(crypto::Bytes(200, 3)), crypto::base64_encode(kSalt), 1);
  ASSERT_TRUE(proofs);
  const std::string m2 = crypto::base64_encode(proofs->expected_m2);
  EXPECT_TRUE(srp_verify_server_proof(*proofs, m2));
  // The right proof with a zero byte added, and below it the proof without its last byte. A
  // comparison over only the shorter of the two lengths would accept both, so the length has to be
  // checked as well.
  crypto::Bytes longer(proofs->expected_m2.begin(), proofs->expected_m2.end());
  longer.push_back(0);
  crypto::Bytes shorter(proofs->expected_m2.begin(), proofs->expected_m2.end() - 1);
  for (const crypto::Bytes& b : {longer, shorter}) {
    const auto r = srp_verify_server_proof(*proofs, crypto::base64_encode(b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Server proof invalid: BadRecordMac { peer: \"server\" }");
  }
  // Text that does not decode gets its own message, apart from a proof that decodes but does not
  // match. The offending byte 32 is the space, at offset 3 after the three letters of "not".
  const auto r = srp_verify_server_proof(*proofs, "not base64");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid M2: Invalid byte 32, offset 3.");
}

TEST(SrpGroupTest, IsTheRfc5054Group) {
  const auto n = build_srp_group().modulus_bytes();
  // The modulus is compared in full with the peer's, because a single wrong digit would leave a
  // client that agrees with itself but with no server.
  EXPECT_EQ(hex(n), peer({"modulus"}));
}

}  // namespace
}  // namespace pemberdax::cloud
