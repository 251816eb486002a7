#include "pemberdax/base/secret.hpp"

#include <openssl/crypto.h>

namespace pemberdax {

void secure_wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

[[gnu::noinline]] void wipe_stack_below() noexcept {
  char area[kStackWipeBytes];
  OPENSSL_cleanse(area, sizeof area);
  asm volatile("" : : "r"(area) : "memory");
}

void zeroize_string(std::string& s) noexcept {
  // The small-string buffer is part of the capacity, so this covers it too.
  secure_wipe(s.data(), s.capacity());
  s.clear();
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace pemberdax
