#include "pemberdax/base/secret.hpp"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace pemberdax {
namespace {

// How many held secrets each page carries.
struct HeldPages {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, std::size_t> count;
};

HeldPages& held_pages() {
  static auto* pages = new HeldPages;  // never destroyed: secrets may die after main
  return *pages;
}

std::uintptr_t page_size() {
  static const auto size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

template <class F>
void for_each_page(const void* p, std::size_t n, F&& f) {
  if (p == nullptr || n == 0) return;
  const std::uintptr_t size = page_size();
  const auto from = reinterpret_cast<std::uintptr_t>(p) & ~(size - 1);
  const auto to = reinterpret_cast<std::uintptr_t>(p) + n;
  for (std::uintptr_t page = from; page < to; page += size) f(page, size);
}

}  // namespace

void hold_secret_pages(const void* p, std::size_t n) noexcept {
  HeldPages& held = held_pages();
  std::lock_guard lock(held.mutex);
  for_each_page(p, n, [&](std::uintptr_t page, std::uintptr_t size) {
    try {
      if (held.count[page]++ != 0) return;
    } catch (...) {
      return;  // out of memory: the page is simply not held
    }
    auto* at = reinterpret_cast<void*>(page);
    (void)::mlock(at, size);
    (void)::madvise(at, size, MADV_DONTDUMP);
  });
}

void release_secret_pages(const void* p, std::size_t n) noexcept {
  HeldPages& held = held_pages();
  std::lock_guard lock(held.mutex);
  for_each_page(p, n, [&](std::uintptr_t page, std::uintptr_t size) {
    const auto it = held.count.find(page);
    if (it == held.count.end() || --it->second != 0) return;
    held.count.erase(it);
    auto* at = reinterpret_cast<void*>(page);
    (void)::munlock(at, size);
    (void)::madvise(at, size, MADV_DODUMP);
  });
}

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
