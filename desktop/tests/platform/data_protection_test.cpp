/*
 * Checks that KeyFileDataProtection creates its key file on the first seal, and that a blob opens
 * only with that key file and the same entropy. The tests seal inside a temporary folder, then
 * alter one thing, such as the entropy, a byte, the key or the file's mode, and expect an error
 * back. An outside script confirms the cipher, and a race between threads confirms that first
 * seals settle on one key.
 */
#include "pemberdax/platform/data_protection.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include "pemberdax/testing/files.hpp"
#include "pemberdax/testing/process.hpp"

namespace pemberdax::platform {
namespace {

namespace fs = std::filesystem;
using pemberdax::testing::TempDir;

constexpr std::string_view kEntropy = "pemberdax-device-secret-key-v1";

// The key sits two folders deep in a fresh temporary folder, so the first seal has to create the
// folders as well as the key. tmp is declared before sealing because the path function reads it.
class Sealing : public ::testing::Test {
 protected:
  fs::path key_path() const { return tmp.path() / "a" / "b" / "sealing.key"; }
  TempDir tmp{"pdx-sealing"};
  KeyFileDataProtection sealing{[this] { return key_path(); }};
};

TEST_F(Sealing, RoundTripAndAnIndependentChaCha20Poly1305) {
  // Ends in a two-byte UTF-8 letter, so that bytes above 0x7f make the round trip too.
  const std::string plain = "A3-ABCDEF-GHIJKL\xc3\xa9";
  const crypto::Bytes blob = *sealing.seal(crypto::as_bytes(plain), kEntropy);
  EXPECT_EQ(crypto::as_text(blob).find("A3-ABCDEF"), std::string::npos);
  EXPECT_EQ(crypto::as_text(*sealing.unseal(blob, kEntropy)), plain);

  struct stat st {};
  ASSERT_EQ(::stat(key_path().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the key is for its owner alone.
  // ChaCha20-Poly1305 takes a 256-bit key, hence 32 bytes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(key_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const fs::path blob_file = tmp.path() / "blob";
  std::ofstream(blob_file, std::ios::binary) << crypto::as_text(blob);
  // A second implementation opens the blob from the key file and the entropy alone, so a mistake
  // made alike in seal and unseal would still show.
  const auto opened = pemberdax::testing::run_python(
      {pemberdax::testing::data_path("unseal.py"), key_path().string(), blob_file.string(), std::string(kEntropy)});
  ASSERT_TRUE(opened);
  std::string hex;
  // The loop variable is unsigned so that 0xc3 prints as "c3"; as a signed char it would be
  // negative and print with a minus sign.
  for (unsigned char c : plain) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(*opened, hex);

  // Two seals of one text differ (fresh nonce).
  EXPECT_NE(*sealing.seal(crypto::as_bytes(plain), kEntropy), blob);
}

TEST_F(Sealing, WrongEntropyChangedBytesOrAnotherKeyFail) {
  const crypto::Bytes blob = *sealing.seal(crypto::as_bytes("secret"), kEntropy);
  const auto wrong_entropy = sealing.unseal(blob, "pemberdax-device-secret-key-v2");
  ASSERT_FALSE(wrong_entropy);
  EXPECT_EQ(wrong_entropy.error().message(), "CryptUnprotectData failed");
  // Flips the lowest bit of one byte at a time, so no position in the blob may go unchecked by
  // unseal.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    crypto::Bytes changed = blob;
    changed[i] ^= 0x01;
    EXPECT_FALSE(sealing.unseal(changed, kEntropy)) << i;
  }
  // A blob cut short and an empty one must come back as errors too.
  EXPECT_FALSE(sealing.unseal(crypto::Bytes(blob.begin(), blob.begin() + 28), kEntropy));
  EXPECT_FALSE(sealing.unseal({}, kEntropy));

  // Every user folder makes its own key: nothing is built into the program.
  TempDir other("pdx-sealing-other");
  KeyFileDataProtection elsewhere([&] { return other.path() / "sealing.key"; });
  // No key file exists in this folder yet; the seal on the next line makes one, so that the two
  // keys can be compared.
  EXPECT_FALSE(elsewhere.unseal(blob, kEntropy));
  ASSERT_TRUE(elsewhere.seal(crypto::as_bytes("x"), kEntropy));
  EXPECT_NE(pemberdax::testing::read_file(other.path() / "sealing.key"), pemberdax::testing::read_file(key_path()));
}

TEST_F(Sealing, KeyFileOthersCouldReadIsRefused) {
  const crypto::Bytes blob = *sealing.seal(crypto::as_bytes("secret"), kEntropy);
  // Mode 0640: one extra read bit for the group is enough for both directions to refuse the key.
  fs::permissions(key_path(), fs::perms::group_read | fs::perms::owner_read | fs::perms::owner_write);
  const auto refused = sealing.unseal(blob, kEntropy);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "CryptUnprotectData failed");
  const auto no_seal = sealing.seal(crypto::as_bytes("x"), kEntropy);
  ASSERT_FALSE(no_seal);
  EXPECT_EQ(no_seal.error().message(), "CryptProtectData failed");
  // The key is not replaced behind the user's back.
  fs::permissions(key_path(), fs::perms::owner_read | fs::perms::owner_write);
  // The old blob opens again, which it could not do if the refused seal had written a new key.
  EXPECT_TRUE(sealing.unseal(blob, kEntropy));

  // Without its key file a blob stays sealed.
  fs::remove(key_path());
  EXPECT_FALSE(sealing.unseal(blob, kEntropy));
}

// Processes and threads that seal for the first time at once must agree on
// one key; a key replaced by a later writer would leave earlier blobs
// unreadable.
TEST_F(Sealing, FirstSealsRacingForTheKeyAgreeOnOne) {
  constexpr int kThreads = 8;
  // Sized before the threads start, so each writes its own element and no lock is needed.
  std::vector<crypto::Bytes> blobs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // Each thread has its own object, as separate processes would, so they can agree only
      // through the key file.
      KeyFileDataProtection own([this] { return key_path(); });
      blobs[static_cast<std::size_t>(i)] = *own.seal(crypto::as_bytes(std::to_string(i)), kEntropy);
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i)
    EXPECT_EQ(crypto::as_text(*sealing.unseal(blobs[static_cast<std::size_t>(i)], kEntropy)), std::to_string(i));
  // One entry in the folder: the threads that lost the race left no temporary files behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(key_path().parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace pemberdax::platform
