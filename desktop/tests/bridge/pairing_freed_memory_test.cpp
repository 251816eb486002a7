// A pairing's poll secret and the token it hands out are kept as secrets:
// from the pairing's start to its collection or expiry, no block the
// pairing frees still holds either in the clear.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "pemberdax/bridge/pairing.hpp"
#include "pemberdax/crypto/encoding.hpp"
#include "pemberdax/testing/freed_memory.hpp"
#include "pemberdax/testing/random.hpp"

namespace pemberdax::bridge {
namespace {

constexpr std::string_view kToken = "TOKEN-4c2a9e71-08d3-4f5b-b6e0-1a7d9c3e5f28";

// The poll secret the pairing will draw from a source with `seed`: the
// pairing id's 16 bytes come first, then the secret's 32.
std::string poll_secret_for(std::uint64_t seed) {
  SeededRandom twin{seed};
  std::array<std::uint8_t, 16> id{};
  std::array<std::uint8_t, 32> secret{};
  twin.fill(id);
  twin.fill(secret);
  return crypto::hex_lower(secret);
}

TEST(PairingFreedMemory, NoPlainCopyOfThePollSecretOrTheTokenIsFreed) {
  ManualMonotonicClock clock;
  PairingMap map{clock};
  SeededRandom random{11};
  const std::string secret = poll_secret_for(11);
  const std::function<SecretString()> token_file = [] { return SecretString(kToken); };
  std::size_t leaked = 0;
  {
    testing::FreedMemoryWatch watch(secret, kToken);
    const auto collected = start_pairing(map, random, "chrome-extension://abc");
    ASSERT_EQ(collected.poll_secret.view(), secret);
    EXPECT_EQ(poll_pairing(map, collected.pairing_id, collected.poll_secret.view()).status, "pending");
    ASSERT_TRUE(approve_pairing(map, collected.pairing_id, token_file));
    EXPECT_EQ(pairing_secrets(map).size(), 2u);
    {
      auto got = poll_pairing(map, collected.pairing_id, collected.poll_secret.view());
      ASSERT_EQ(got.status, "approved");
      EXPECT_EQ(got.token->view(), kToken);
    }
    // One more that nobody collects: the sweep drops it once it is old.
    const auto left = start_pairing(map, random, std::nullopt);
    ASSERT_TRUE(approve_pairing(map, left.pairing_id, token_file));
    clock.advance(kPairingLifetime + std::chrono::seconds(1));
    purge_expired_pairings(map);
    EXPECT_EQ(pairing_count(map), 0u);
    leaked = watch.blocks();
  }
  EXPECT_EQ(leaked, 0u);
}

void free_plain_copy(std::string_view text) {
  std::string copy(text);
  asm volatile("" : : "r"(copy.data()) : "memory");  // the copy is not optimised away
}

// The watch sees a plain copy of either when one is freed.
TEST(PairingFreedMemory, AFreedPlainCopyIsSeen) {
  const std::string secret = poll_secret_for(11);
  std::size_t seen = 0;
  {
    testing::FreedMemoryWatch watch(secret, kToken);
    free_plain_copy(secret);
    free_plain_copy(kToken);
    seen = watch.blocks();
  }
  EXPECT_EQ(seen, 2u);
}

}  // namespace
}  // namespace pemberdax::bridge
