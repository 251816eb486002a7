// The reply records' declarations (defaults, array forms, names) and the
// small text rules of the client.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pemberdax/base/text.hpp"
#include "pemberdax/cloud/api_records.hpp"
#include "pemberdax/cloud/text.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/http/status.hpp"
#include "pemberdax/model/json.hpp"
#include "test_support.hpp"

namespace pemberdax::cloud {
namespace {

// Boils a decode down to one string, "ok" or the error's kind_text(), so that successes and
// refusals fit the same table and the same comparison. The decoded value is dropped; a test that
// wants its fields has to decode again.
template <class R>
std::string read_error(std::string_view body) {
  // The body is decoded as a whole reply of type R, so R alone decides which keys, array lengths
  // and number types pass.
  auto r = model::api_reply_from_slice<R>(body);
  return r ? std::string("ok") : std::string(r.error().kind_text());
}

// Runs in two halves: a table that compares outcomes and exact error texts, then a few decodes
// whose fields are inspected for the defaults that "ok" alone would not show.
TEST(ReplyRecords, DefaultsArrayFormsAndMessages) {
  // Eight of the nine elements LoginStartResponse has; the one left out is the last, srp_version,
  // which has a default. Rows below cut or extend this text to reach the lengths around it.
  const std::string start8 = "[\"s\",\"B\",\"salt\",\"acc\",\"muk\",[1,2,3],\"wak\",\"wn\"]";
  // Seven of SyncResponse's eight elements, with the revision left out at the end. The KDF
  // parameters are an object here and an array in start8, so both nested forms are read.
  const std::string sync7 = "[\"acc\",\"muk\",\"n\",\"\",{\"m_cost\":1,\"t_cost\":2,\"p_cost\":3},\"wak\",\"wn\"]";
  struct Case {
    std::string name;
    // A std::function, because each row may name a different reply type; the type is fixed inside
    // the lambda and the table sees only the resulting string.
    std::function<std::string()> read;
    std::string expected;
  };
  // Rows that build on start8 or sync7 capture them by reference, which holds because the lambdas
  // run inside this test while both strings are alive. The array of 10 is start8 without its
  // bracket plus two numbers: the ninth element fills srp_version, and the tenth is left over,
  // hence "trailing characters" and not a length error.
  const std::vector<Case> cases = {
      {"login start array of 8", [&] { return read_error<LoginStartResponse>(start8); }, "ok"},
      {"login start array of 7",
       [] { return read_error<LoginStartResponse>("[\"s\",\"B\",\"salt\",\"acc\",\"muk\",[1,2,3],\"wak\"]"); },
       "invalid length 7, expected struct LoginStartResponse with 9 elements"},
      {"login start array of 10",
       [&] { return read_error<LoginStartResponse>(start8.substr(0, start8.size() - 1) + ",2,3]"); },
       "trailing characters"},
      {"login start srp_version null",
       [] { return read_error<LoginStartResponse>("{\"session_id\":\"s\",\"srp_version\":null}"); },
       "invalid type: null, expected u32"},
      {"login start missing keys in field order", [] { return read_error<LoginStartResponse>("{}"); },
       "missing field `session_id`"},
      {"login finish vault_provisioned null",
       [] {
         // A default covers an absent key only. An explicit null is still a value of the wrong
         // type, although the same reply without vault_provisioned decodes further down.
         return read_error<LoginFinishResponse>(
             "{\"token\":\"t\",\"server_proof_m2\":\"m\",\"vault_provisioned\":null}");
       },
       "invalid type: null, expected a boolean"},
      {"pairing status token twice, first null",
       [] { return read_error<PairingStatusResponse>("{\"status\":\"s\",\"token\":null,\"token\":\"t\"}"); },
       "duplicate field `token`"},
      {"login finish Token is not token",
       [] { return read_error<LoginFinishResponse>("{\"Token\":\"t\",\"server_proof_m2\":\"m\"}"); },
       "missing field `token`"},
      {"refresh without refresh_token", [] { return read_error<RefreshResponse>("{\"token\":\"t\"}"); },
       "missing field `refresh_token`"},
      {"refresh with null refresh_token",
       [] { return read_error<RefreshResponse>("{\"token\":\"t\",\"refresh_token\":null}"); },
       "invalid type: null, expected a string"},
      {"capabilities empty array", [] { return read_error<SrpCapabilitiesResponse>("[]"); },
       "invalid length 0, expected struct SrpCapabilitiesResponse with 1 element"},
      {"capabilities -1", [] { return read_error<SrpCapabilitiesResponse>("{\"srp_versions\":[-1]}"); },
       "invalid value: integer `-1`, expected u32"},
      {"capabilities 2.0", [] { return read_error<SrpCapabilitiesResponse>("{\"srp_versions\":[2.0]}"); },
       "invalid type: floating point `2.0`, expected u32"},
      {"sync array of 7", [&] { return read_error<SyncResponse>(sync7); }, "ok"},
      {"sync array of 6", [] { return read_error<SyncResponse>("[\"acc\",\"muk\",\"n\",\"\",[1,2,3],\"wak\"]"); },
       "invalid length 6, expected struct SyncResponse with 8 elements"},
      {"sync revision -1", [&] { return read_error<SyncResponse>(sync7.substr(0, sync7.size() - 1) + ",-1]"); },
       "invalid value: integer `-1`, expected u64"},
      {"pairing create array of 3", [] { return read_error<PairingCreateResponse>("[\"p\",\"q\",5]"); }, "ok"},
      {"pairing create array of 2", [] { return read_error<PairingCreateResponse>("[\"p\",\"q\"]"); },
       "invalid length 2, expected struct PairingCreateResponse with 4 elements"},
      {"pairing create secret null",
       [] {
         // pairing_secret may be missing, as the three-element array form shows, but when the key
         // is present it must hold a string.
         return read_error<PairingCreateResponse>(
             "{\"pairing_id\":\"p\",\"qr_payload\":\"q\",\"expires_at\":1,\"pairing_secret\":null}");
       },
       "invalid type: null, expected a string"},
      {"pairing create expires_at 1.5e12",
       [] {
         // The value is whole, yet its exponent form makes it a floating point number, and those
         // are refused for an integer field. The message prints it expanded, as 1500000000000.0.
         return read_error<PairingCreateResponse>("{\"pairing_id\":\"p\",\"qr_payload\":\"q\",\"expires_at\":1.5e12}");
       },
       "invalid type: floating point `1500000000000.0`, expected i64"},
      {"pairing status array of 3", [] { return read_error<PairingStatusResponse>("[\"s\",null,null]"); },
       "invalid length 3, expected struct PairingStatusResponse with 4 elements"},
      {"pairing status array of 1", [] { return read_error<PairingStatusResponse>("[\"s\"]"); },
       "invalid length 1, expected struct PairingStatusResponse with 4 elements"},
      {"pairing status pending",
       [] { return read_error<PairingStatusResponse>("{\"status\":\"pending\",\"token\":null}"); }, "ok"},
      {"inbox without items", [] { return read_error<ShareInboxPage>("{\"next_cursor\":\"c\"}"); },
       "missing field `items`"},
      {"inbox items null", [] { return read_error<ShareInboxPage>("{\"items\":null}"); },
       "invalid type: null, expected a sequence"},
      {"device list as an object", [] { return read_error<std::vector<DeviceInfo>>("{}"); },
       "invalid type: map, expected a sequence"},
      {"device without trusted_at",
       [] { return read_error<std::vector<DeviceInfo>>("[{\"id\":\"d\",\"name\":\"n\"}]"); },
       "missing field `trusted_at`"},
      {"quota can_upload 1",
       [] { return read_error<AttachmentQuotaResponse>("{\"used_bytes\":1,\"limit_bytes\":2,\"can_upload\":1}"); },
       "invalid type: integer `1`, expected a boolean"},
      {"upload grant array of 4", [] { return read_error<InitAttachmentUploadResponse>("[\"a\",\"k\",\"u\",\"t\"]"); },
       "invalid length 4, expected struct InitAttachmentUploadResponse with 5 elements"},
      {"conflict without message", [] { return read_error<VaultConflictResponse>("{\"current_revision\":7}"); },
       "missing field `message`"},
  };
  // EXPECT and not ASSERT, so one wrong row does not hide the others; the row's name identifies it
  // in the output.
  for (const Case& tc : cases) EXPECT_EQ(tc.read(), tc.expected) << tc.name;

  // Decodes the short array again to look at its values: the omitted srp_version becomes 1, and
  // [1,2,3] fills the KDF parameters by position.
  const auto start = model::api_reply_from_slice<LoginStartResponse>(start8);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->srp_version, 1u);
  EXPECT_EQ(start->kdf_params, (model::KdfParams{1, 2, 3}));
  // Only the two required keys are given. The rest must come out as provisioned, version 1 and no
  // refresh token, so these defaults decide how the client treats a server that does not send
  // those fields.
  const auto fin = model::api_reply_from_slice<LoginFinishResponse>("{\"token\":\"t\",\"server_proof_m2\":\"m\"}");
  ASSERT_TRUE(fin);
  EXPECT_TRUE(fin->vault_provisioned);
  EXPECT_EQ(fin->srp_version, 1u);
  EXPECT_FALSE(fin->refresh_token);
  // The unknown key x carries a nested value that the reader has to skip completely to find the
  // keys after it. The negative expiry shows that the field is signed, and the absent
  // download_token reads as empty text and not as an error.
  const auto grant = model::api_reply_from_slice<InitAttachmentDownloadResponse>(
      "{\"x\":{\"y\":[1,{}]},\"ciphertext_size_bytes\":9,\"download_expires_at\":-5,\"download_url\":\"u\"}");
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->download_token.view(), "");
  EXPECT_EQ(grant->download_expires_at, -5);
  // With the revision missing from the array, the container must end up at server_revision 0, and
  // the second element must arrive as muk_salt.
  const auto sync = model::api_reply_from_slice<SyncResponse>(sync7);
  ASSERT_TRUE(sync);
  const model::EncryptedVaultContainer c = container_from_sync_response(*sync);
  EXPECT_EQ(c.server_revision, 0u);
  EXPECT_EQ(c.muk_salt, "muk");
  EXPECT_TRUE(c.ciphertext.empty());
}

TEST(TextRules, PercentEncoding) {
  // Letters, digits and the marks - . _ ~ are the unreserved set of RFC 3986 and must pass through
  // unchanged.
  EXPECT_EQ(percent_encode_component("Az09-._~"), "Az09-._~");
  // A space becomes %20, not the plus sign of form encoding, and a slash is escaped so that a
  // value cannot split into two path segments.
  EXPECT_EQ(percent_encode_component("x y/z"), "x%20y%2Fz");
  // Escaping works on bytes, not characters: the one letter é is two bytes in UTF-8 and gives two
  // escapes, with upper-case hex digits.
  EXPECT_EQ(percent_encode_component("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(percent_encode_component("a@b+c=d&e?f#g:h"), "a%40b%2Bc%3Dd%26e%3Ff%23g%3Ah");
  EXPECT_EQ(percent_encode_component(""), "");
}

// Hex lets ill-formed bytes travel as a command-line argument and keeps them readable in a failure
// message.
std::string hex_of(std::string_view s) { return crypto::hex_lower(crypto::as_bytes(s)); }

// Python's decoder replaces the maximal subparts of ill-formed sequences,
// as Unicode recommends.
TEST(TextRules, LossyUtf8AgreesWithPython) {
  // Covers sequences cut short, stray continuation bytes, overlong forms, a surrogate and values
  // above U+10FFFF. How many replacement characters appear is the point: the truncated E2 82 gives
  // one, while the surrogate ED A0 80 gives three, since A0 cannot follow ED and each byte then
  // stands alone.
  const std::vector<std::string> inputs = {
      "plain",
      "\xFF",
      "\xC3",
      "a\xC3(b",
      "\xE2\x82",
      "\xE2\x82\xAC",
      "\xF0\x9F\x98",
      "\xF0\x9F\x98\x80",
      "\xED\xA0\x80",
      "\xC0\xAF",
      "\xF4\x90\x80\x80",
      "\xE0\x80\xAF",
      "\x80\x80",
      "\xF8\x88\x80\x80\x80",
  };
  for (const std::string& in : inputs) {
    // The script decodes the hex argument, replaces what is ill-formed and prints the result as
    // hex again. The empty end argument suppresses the newline, which would otherwise break the
    // comparison.
    const auto py = testing::run_python(
        {"-c", "import sys; print(bytes.fromhex(sys.argv[1]).decode('utf-8','replace').encode().hex(), end='')",
         hex_of(in)});
    // Has to be fatal, because the next line dereferences the output.
    ASSERT_TRUE(py.has_value());
    EXPECT_EQ(hex_of(utf8_lossy(in)), *py) << hex_of(in);
  }
}

TEST(TextRules, TrimmingAndStatusTexts) {
  // U+3000, U+00A0 and U+2028 count as white space at the ends beside the ASCII kinds, while the
  // space between a and b stays.
  EXPECT_EQ(trim_unicode("\xE3\x80\x80 \t a b \xC2\xA0\xE2\x80\xA8"), "a b");
  // The literal is split because a hex escape takes every hex digit that follows; written in one
  // piece, the letter a would become part of the escape.
  EXPECT_EQ(trim_unicode("\xE2\x80\x8B"
                         "a"),
            "\xE2\x80\x8B"
            "a");  // U+200B is no white space
  // A byte that is not valid UTF-8 is kept as content, and trimming still removes the space after
  // it.
  EXPECT_EQ(trim_unicode("\xFF "), "\xFF");
  EXPECT_EQ(trim_unicode("   "), "");
  // Only ASCII letters are lowered: the capital É at the start keeps its bytes C3 89 while V and
  // X.ORG change.
  EXPECT_EQ(normalize_account_email(" \xC3\x89Ve@X.ORG\n").view(), "\xC3\x89ve@x.org");
  EXPECT_EQ(http::status_text(401), "401 Unauthorized");
  // A code without a known reason phrase still prints its number, followed by a fixed placeholder;
  // 418 below is treated the same way.
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
  EXPECT_EQ(http::status_text(418), "418 <unknown status code>");
}

// The current pair and its retired pairs both count as held. The first pair holds p1 and the
// retired p0; the second holds p2 and the retired p1, so the two overlap in p1 only.
TEST(TextRules, KeyPairMatching) {
  const model::UserKeyPair first{"p1", "s1", true, {{"p0", "s0", true}}};
  const model::UserKeyPair second{"p2", "s2", true, {{"p1", "s1", true}}};
  EXPECT_TRUE(matches_key_pair(first, std::nullopt, "p1", "s1"));
  EXPECT_TRUE(matches_key_pair(first, std::nullopt, "p0", "s0"));
  // Both halves must belong to the same pair: p1 and s0 are each known, but not together.
  EXPECT_FALSE(matches_key_pair(first, std::nullopt, "p1", "s0"));
  // Given a second key pair, a match that it holds too no longer counts, even if it holds it as a
  // retired key. That rules out p1, while p0, unknown to the second, still matches on the next
  // line.
  EXPECT_FALSE(matches_key_pair(first, second, "p1", "s1"));
  EXPECT_TRUE(matches_key_pair(first, second, "p0", "s0"));
  // Keys are compared whole; p2x merely begins like the current key p2.
  EXPECT_FALSE(matches_key_pair(second, first, "p2x", "s2"));
}

}  // namespace
}  // namespace pemberdax::cloud
