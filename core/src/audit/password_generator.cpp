#include "pemberdax/audit/password_generator.hpp"

#include <array>
#include <limits>
#include <utility>

namespace pemberdax::audit {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

char pick(RandomSource& random, std::string_view set) {
  return set[uniform_index(random, static_cast<std::uint32_t>(set.size()))];
}

// Holds the pool and the password while they are built; both are wiped on
// the way out, whatever happens.
struct Scratch {
  std::array<char, kMaxPasswordLength> out{};
  ~Scratch() { secure_wipe(out.data(), out.size()); }
};

}  // namespace

Result<SecretString> generate_password(const PasswordOptions& options, RandomSource& random) {
  if (options.length < kMinPasswordLength || options.length > kMaxPasswordLength)
    return fail("Password length must be between 4 and 128 characters", ErrorKind::invalid_input);

  // Classes in their fixed order: lower, upper, digits, symbols.
  std::array<std::string_view, 4> classes{};
  std::size_t class_count = 0;
  if (options.lower) classes[class_count++] = kLowerChars;
  if (options.upper) classes[class_count++] = kUpperChars;
  if (options.num) classes[class_count++] = kDigitChars;
  if (options.sym) classes[class_count++] = kSymbolChars;

  std::uint64_t required;
  if (options.sym) {
    // Saturating, so an absurd minimum reads as "too short", not as a wrap.
    required = saturating_add(class_count - 1, options.min_sym >= 1 ? options.min_sym : 1);
  } else {
    if (class_count == 0) return fail("At least one character class must be enabled", ErrorKind::invalid_input);
    required = class_count;
  }
  if (options.length < required)
    return fail("Password length is too short for the selected options", ErrorKind::invalid_input);

  std::array<char, kLowerChars.size() + kUpperChars.size() + kDigitChars.size() + kSymbolChars.size()> pool_chars{};
  std::size_t pool_size = 0;
  for (std::size_t c = 0; c < class_count; ++c)
    for (char ch : classes[c]) pool_chars[pool_size++] = ch;
  const std::string_view pool(pool_chars.data(), pool_size);

  Scratch scratch;
  const std::size_t length = static_cast<std::size_t>(options.length);
  std::size_t n = 0;
  for (std::size_t c = 0; c < class_count; ++c) scratch.out[n++] = pick(random, classes[c]);
  if (options.sym && options.min_sym >= 1) {
    // min_sym <= length here, so this stays inside the buffer.
    for (std::uint64_t k = 1; k < options.min_sym; ++k) scratch.out[n++] = pick(random, kSymbolChars);
  }
  while (n < length) scratch.out[n++] = pick(random, pool);

  for (std::size_t i = length - 1; i >= 1; --i) {
    const std::size_t j = uniform_index(random, static_cast<std::uint32_t>(i + 1));
    std::swap(scratch.out[i], scratch.out[j]);
  }
  return SecretString(std::string_view(scratch.out.data(), length));
}

}  // namespace pemberdax::audit
