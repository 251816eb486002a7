/*
 * Shared fixtures for the audit tests: a random source that replays chosen words, a fixed present
 * moment and a builder for logins. The defaults matter, because a login built here is live and
 * recent, and tests switch on single findings by changing one field.
 */
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/model/records.hpp"
#include "pemberdax/testing/clock.hpp"
#include "pemberdax/testing/random.hpp"

namespace pemberdax::audit::testing {

using pemberdax::SeededRandom;
using pemberdax::testing::FixedClock;

// Hands out exactly the 32-bit little-endian words it was given.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::initializer_list<std::uint32_t> words) : words_(words) {}
  void fill(std::span<std::uint8_t> out) override {
    for (std::size_t i = 0; i < out.size(); i += 4) {
      // Each started group of four bytes takes one word, and an exhausted script yields zeros
      // instead of failing. Tests check remaining() to see how many words were used.
      const std::uint32_t w = words_.empty() ? 0 : words_.front();
      if (!words_.empty()) words_.pop_front();
      // The lowest byte goes first, so 0x01020304 is written as 04 03 02 01. A fill of 6 bytes
      // uses two words and drops the upper half of the second.
      for (std::size_t k = 0; k < 4 && i + k < out.size(); ++k) out[i + k] = static_cast<std::uint8_t>(w >> (8 * k));
    }
  }
  std::size_t remaining() const { return words_.size(); }

 private:
  std::deque<std::uint32_t> words_;
};

inline constexpr DateTime kNow{1'717'200'000, 0};  // 2024-06-01T00:00:00Z
inline constexpr std::int64_t kDay = 86'400;

inline model::VaultEntry login(std::string id, std::string name, std::optional<std::string> password,
                               std::optional<std::string> url = std::nullopt,
                               std::optional<std::string> totp = std::nullopt) {
  model::VaultEntry e;
  e.id = std::move(id);
  e.vault_id = "personal";
  e.name = std::move(name);
  e.password = std::move(password);
  e.url = std::move(url);
  e.totp_secret = std::move(totp);
  e.category = "Login";
  // One day old, so the login isn't stale unless a test sets an older time.
  e.updated_at = DateTime{kNow.seconds - kDay, 0};
  return e;
}

}  // namespace pemberdax::audit::testing
