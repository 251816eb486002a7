// Our formats against an independent peer (interop_peer.py, Python's
// cryptography and argon2): we open what it made, it opens what we made.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "pemberdax/crypto/attachment.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/crypto/sharing.hpp"
#include "pemberdax/crypto/vault_keys.hpp"
#include "pemberdax/crypto/x25519.hpp"
#include "pemberdax/testing/files.hpp"
#include "pemberdax/testing/process.hpp"
#include "pemberdax/testing/random.hpp"
#include "test_support.hpp"

namespace pemberdax::crypto {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;

using Fields = std::map<std::string, std::string>;

// Splits each line at its first '=', so base64 padding stays in the value: "k=QQ==" gives "QQ==".
// Lines without '=' are dropped, a repeated name keeps its last value, and a file that cannot be
// opened gives an empty map, which shows up later when at() throws.
Fields read_fields(const fs::path& p) {
  Fields f;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) f[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return f;
}

// Nothing is escaped, so a name must not hold '=' and neither part may hold a line break. Spaces
// survive, as read_fields does not trim.
void write_fields(const fs::path& p, const Fields& f) {
  std::ofstream out(p);
  for (const auto& [k, v] : f) out << k << '=' << v << '\n';
}

// Stream buffer iterators take raw bytes; formatted reads with >> would skip those that look like
// white space. An unreadable file yields an empty result.
Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The stream closes on return, so the bytes are flushed before a peer process is started to read
// them.
void write_file(const fs::path& p, std::span<const std::uint8_t> b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Each test gets its own fixture, hence its own directory, through which all data passes to and
// from the Python process.
class Interop : public ::testing::Test {
 protected:
  // Must stay above dir, which is initialised from it: members are built in declaration order.
  pemberdax::testing::TempDir temp{"pdx-interop"};
  const fs::path dir = temp.path();
  const std::string script = pemberdax::testing::source_path("core/tests/crypto/interop_peer.py");

  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so a machine without the interpreter
    // reports a skip and not a failure.
    if (!fs::exists(pemberdax::testing::kDebianPython)) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  }
  // Blocks until the script ends, so files written by either side are complete when the other
  // reads them. The quotes keep paths with spaces as single shell arguments; 0 means the script
  // succeeded.
  int peer(std::string_view verb) {
    const std::string cmd = "/usr/bin/python3 '" + script + "' " + std::string(verb) + " '" + dir.string() + "'";
    return std::system(cmd.c_str());
  }
};

// The steps form a chain: password and Secret Key give the account key, which opens the vault and
// yields the sharing pair, whose private half unwraps the share key for the payload. Each link is
// asserted before its result is used.
TEST_F(Interop, WeOpenWhatThePeerMade) {
  ASSERT_EQ(peer("make"), 0);
  const Fields f = read_fields(dir / "peer.txt");

  model::EncryptedVaultContainer c;
  c.muk_salt = f.at("muk_salt");
  c.kdf_params = {static_cast<std::uint32_t>(std::stoul(f.at("m_cost"))),
                  static_cast<std::uint32_t>(std::stoul(f.at("t_cost"))),
                  static_cast<std::uint32_t>(std::stoul(f.at("p_cost")))};
  c.wrap_nonce = f.at("wrap_nonce");
  c.wrapped_account_key = f.at("wrapped_account_key");
  auto key = unlock_account_key(f.at("email"), f.at("password"), f.at("secret_key"), c);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(base64_encode(key->span()), f.at("account_key"));

  auto vault = decrypt_vault_bytes(f.at("vault_ciphertext"), f.at("vault_nonce"), *key);
  ASSERT_TRUE(vault) << vault.error().message();
  EXPECT_EQ(base64_encode(*vault), f.at("vault_plaintext"));

  // The derivation takes no random source, so both halves can be compared with the peer's exactly.
  const SharingKeyPair pair = derive_sharing_keypair(*key);
  EXPECT_EQ(pair.private_key.view(), f.at("sharing_private"));
  EXPECT_EQ(pair.public_key, f.at("sharing_public"));
  auto share =
      unwrap_share_key(pair.private_key.view(), f.at("ephemeral_pub"), f.at("wrapped_key"), f.at("wrapped_key_nonce"));
  ASSERT_TRUE(share) << share.error().message();
  EXPECT_EQ(base64_encode(share->span()), f.at("share_key"));
  auto payload = decrypt_share_payload(f.at("payload_ciphertext"), f.at("payload_nonce"), *share);
  ASSERT_TRUE(payload) << payload.error().message();
  EXPECT_EQ(base64_encode(*payload), f.at("payload_plaintext"));

  const Bytes blob = read_file(dir / "peer_blob.bin"), plain = read_file(dir / "peer_plain.bin");
  auto whole = decrypt_attachment(blob, f.at("attachment_nonce"), f.at("attachment_key"));
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(testing::to_bytes(*whole), plain);
  // The same blob goes through the streaming reader, which is handed the key but no nonce, and
  // must give the same plaintext as the whole-buffer call.
  MemoryReader in(blob);
  Bytes streamed;
  MemoryWriter<Bytes> out(streamed);
  ASSERT_TRUE(decrypt_attachment_file(in, f.at("attachment_key"), out));
  EXPECT_EQ(streamed, plain);
  // This blob has its own nonce but shares the attachment key; its plaintext is the first 100
  // bytes of peer_plain.bin, which therefore has to be at least that long.
  auto v1 = decrypt_attachment(read_file(dir / "peer_v1.bin"), f.at("v1_nonce"), f.at("attachment_key"));
  ASSERT_TRUE(v1) << v1.error().message();
  EXPECT_EQ(testing::to_bytes(*v1), Bytes(plain.begin(), plain.begin() + 100));
}

TEST_F(Interop, ThePeerOpensWhatWeMade) {
  SeededRandom rng(77);
  // The email has leading spaces and capitals, the password a colon, a space and a non-ASCII
  // letter, and the Secret Key is lower case with hyphens. They are written out as typed, so both
  // sides must normalise them alike to reach one key.
  Fields f{{"email", "  Erin@Example.ORG"},
           {"password", "c0rrect: horse \xC3\xA9 staple"},
           {"secret_key", "zyxwv-utsrq-pnmlk-jhgfe-dcba9-87654-32zyx-wvuts"},
           {"m_cost", "64"},
           {"t_cost", "2"},
           {"p_cost", "4"}};
  f["muk_salt"] = generate_muk_salt(rng);
  // Repeats the three cost fields above as numbers; change both together, or the peer derives
  // another key. Argon2 needs memory of at least 8 times the lanes: 8 * 4 = 32, within 64.
  const model::KdfParams params{64, 2, 4};
  const AccountKey account_key = generate_account_key(rng);
  auto muk =
      derive_master_unlock_key(f["email"], f["password"], f["secret_key"], *base64_decode(f["muk_salt"]), params);
  ASSERT_TRUE(muk);
  auto wrapped = *wrap_account_key(account_key, *muk, rng);
  f["wrap_nonce"] = wrapped.wrap_nonce;
  f["wrapped_account_key"] = wrapped.wrapped_account_key;
  f["account_key"] = base64_encode(account_key.span());
  const std::string vault_json = R"({"vaults":[{"id":"personal"}]})";
  auto sealed = *encrypt_vault_bytes(bytes_of(vault_json), account_key, rng);
  f["vault_nonce"] = sealed.nonce;
  f["vault_ciphertext"] = sealed.ciphertext;
  // Plaintexts travel as base64, which keeps arbitrary bytes on one line of the field file.
  f["vault_plaintext"] = base64_encode(vault_json);

  const SharingKeyPair pair = derive_sharing_keypair(account_key);
  f["sharing_private"] = pair.private_key.view();
  f["sharing_public"] = pair.public_key;
  // The share is addressed to this separate key, not to the account's own pair, and its private
  // half is written out so that the peer can unwrap it. Clamping comes first so that the exported
  // bytes are the ones the public key is computed from.
  Key32 recipient = random_block<Key32>(rng);
  x25519_clamp(recipient.span());
  f["recipient_private"] = base64_encode(recipient.span());
  const ShareKey share = generate_share_key(rng);
  auto w = *wrap_share_key(base64_encode(x25519_public_key(recipient.span())), share, rng);
  f["share_key"] = base64_encode(share.span());
  f["ephemeral_pub"] = w.ephemeral_pub;
  f["wrapped_key"] = w.wrapped_key;
  f["wrapped_key_nonce"] = w.wrapped_key_nonce;
  auto payload = *encrypt_share_payload(bytes_of("{\"name\":\"x\"}"), share, rng);
  f["payload_nonce"] = payload.nonce;
  f["payload_ciphertext"] = payload.ciphertext;
  f["payload_plaintext"] = base64_encode(std::string_view("{\"name\":\"x\"}"));

  const AttachmentKey akey = generate_attachment_key(rng);
  // 2500 is not a multiple of the 1000 passed below: two lots leave 500 over.
  const Bytes plain = random_bytes(rng, 2500);
  auto blob = encrypt_attachment_blob(plain, akey, 1000, rng);
  ASSERT_TRUE(blob);
  f["attachment_key"] = encode_attachment_key(akey);
  f["attachment_nonce"] = blob->encryption_nonce;
  write_file(dir / "ours_blob.bin", blob->blob);
  write_file(dir / "ours_plain.bin", plain);
  // Comes after the last field is set and before the peer starts, since the map is written just
  // once.
  write_fields(dir / "ours.txt", f);

  EXPECT_EQ(peer("open"), 0);
}

}  // namespace
}  // namespace pemberdax::crypto
