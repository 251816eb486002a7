/*
 * Supplies a fixed time, repeatable random bytes and a ready-made login entry, so breach tests can
 * compare results exactly.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "pemberdax/base/datetime.hpp"
#include "pemberdax/base/random.hpp"
#include "pemberdax/model/records.hpp"
#include "pemberdax/testing/clock.hpp"

namespace pemberdax::breach::testing {

using pemberdax::testing::FixedClock;

// Counts up from a seed: distinct bytes on every call, reproducible.
class CountingRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    // The counter runs on between calls: the first bytes are 7, 38 and 69. As 31 is odd, byte
    // values repeat after 256 steps.
    for (auto& b : out) b = static_cast<std::uint8_t>(next_++ * 31 + 7);
  }

 private:
  std::uint64_t next_ = 0;
};

inline constexpr DateTime kNow{1'717'200'000, 0};

// A live entry with the exact category the breach walk looks for; tests change single fields to
// make it fall out.
inline model::VaultEntry login(std::string id, std::string name, std::optional<std::string> password) {
  model::VaultEntry e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.password = std::move(password);
  e.category = "Login";
  e.updated_at = kNow;
  return e;
}

}  // namespace pemberdax::breach::testing
