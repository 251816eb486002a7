#include "pemberdax/base/secret.hpp"

#include <malloc.h>
#include <openssl/crypto.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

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

// Locks [at, at + n) page-aligned, as much of it as the memory-lock limit
// still allows: the whole, else ever smaller pieces.
void lock_what_the_limit_allows(std::byte* at, std::size_t n) {
  const std::size_t page = page_size();
  std::size_t step = n;
  while (n > 0 && step >= page) {
    if (step > n) step = n;
    if (::mlock(at, step) == 0) {
      at += step;
      n -= step;
    } else {
      step = step / 2 / page * page;
    }
  }
}

// The home of small secret blocks: one reserved range, left out of cores
// once, made usable (and locked) a step at a time as it fills, so a block
// costs no system call. Blocks are kept in size classes of 16 bytes; a freed
// block is zeroed and goes on its class's list, kept outside the range so
// that a free block holds nothing but zeros. The pages just before and just
// after the range are never made usable: running off either end faults.
class SecretArena {
 public:
  static constexpr std::size_t kReserve = kSecretAreaBytes;
  static constexpr std::size_t kStep = std::size_t{256} << 10;
  static constexpr std::size_t kClasses = kHeldSecretBlockLimit / kSecretBlockAlign;

  SecretArena() {
    const std::size_t guard = page_size();
    void* at = ::mmap(nullptr, kReserve + 2 * guard, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) return;  // every block takes the held-page path
    (void)::madvise(at, kReserve + 2 * guard, MADV_DONTDUMP);
    base_ = static_cast<std::byte*>(at) + guard;
  }

  bool owns(const void* p) const noexcept {
    const auto* b = static_cast<const std::byte*>(p);
    return base_ != nullptr && b >= base_ && b < base_ + kReserve;
  }

  // A block of `n` bytes (1 to kHeldSecretBlockLimit), or null when the
  // range is full or could not be made usable.
  void* allocate(std::size_t n) {
    const std::size_t c = class_of(n);
    const std::size_t size = (c + 1) * kSecretBlockAlign;
    std::lock_guard lock(mutex_);
    if (base_ == nullptr) return nullptr;
    std::byte* p = nullptr;
    if (!free_[c].empty()) {
      p = static_cast<std::byte*>(free_[c].back());
      free_[c].pop_back();
    } else {
      if (used_ + size > made_ && !grow()) return nullptr;
      // Room on the list for every block of the class, so freeing never allocates.
      if (free_[c].capacity() <= carved_[c]) free_[c].reserve(carved_[c] < 64 ? 64 : carved_[c] * 2);
      p = base_ + used_;
      used_ += size;
      ++carved_[c];
    }
    ASAN_UNPOISON_MEMORY_REGION(p, n);
    return p;
  }

  void release(void* p, std::size_t n) noexcept {
    const std::size_t c = class_of(n);
    secure_wipe(p, n);
    ASAN_POISON_MEMORY_REGION(p, (c + 1) * kSecretBlockAlign);
    std::lock_guard lock(mutex_);
    free_[c].push_back(p);
  }

 private:
  static std::size_t class_of(std::size_t n) noexcept { return n == 0 ? 0 : (n - 1) / kSecretBlockAlign; }

  bool grow() {
    if (made_ + kStep > kReserve) return false;
    std::byte* at = base_ + made_;
    if (::mprotect(at, kStep, PROT_READ | PROT_WRITE) != 0) return false;
    lock_what_the_limit_allows(at, kStep);
    ASAN_POISON_MEMORY_REGION(at, kStep);
    made_ += kStep;
    return true;
  }

  std::mutex mutex_;
  std::byte* base_ = nullptr;  // set once, before any block
  std::size_t made_ = 0;       // bytes made usable, from base_
  std::size_t used_ = 0;       // bytes handed out at least once
  std::array<std::vector<void*>, kClasses> free_;
  std::array<std::size_t, kClasses> carved_{};
};

SecretArena& secret_arena() {
  static auto* arena = new SecretArena;  // never destroyed: secrets may die after main
  return *arena;
}

}  // namespace

void* allocate_secret_block(std::size_t n) {
  // A size past the classes takes the held-page path rather than a class that does not exist.
  if (n <= kHeldSecretBlockLimit) {
    if (void* p = secret_arena().allocate(n)) return p;
  }
  void* p = ::operator new(n);
  hold_secret_pages(p, n);
  return p;
}

void free_secret_block(void* p, std::size_t n) noexcept {
  if (p == nullptr) return;
  if (secret_arena().owns(p)) {
    secret_arena().release(p, n);
    return;
  }
  secure_wipe(p, n);
  release_secret_pages(p, n);
  ::operator delete(p);
}

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kPage = 4096;
constexpr std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }
}  // namespace

void* allocate_large_block(std::size_t n) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer watches heap blocks only.
  return ::operator new(n);
#endif
  // Mapped with room to start on a huge-page boundary; the rest is unmapped.
  const std::size_t size = round_up(n, kPage);
  const std::size_t mapped = size + kHugePage;
  void* at = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(at);
  const std::uintptr_t aligned = round_up(start, kHugePage);
  if (aligned > start) (void)::munmap(at, aligned - start);
  if (const std::uintptr_t end = start + mapped; end > aligned + size)
    (void)::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  auto* block = reinterpret_cast<void*>(aligned);
  (void)::madvise(block, size, MADV_HUGEPAGE);
  (void)::madvise(block, size, MADV_DONTDUMP);
  return block;
}

void advise_huge_pages(void* p, std::size_t n) noexcept {
  if (n < 2 * kHugePage) return;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t from = round_up(start, kHugePage);
  const std::uintptr_t to = (start + n) / kHugePage * kHugePage;
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

void free_large_block(void* p, std::size_t n) noexcept {
  if (p == nullptr) return;
  secure_wipe(p, n);
#if defined(__SANITIZE_ADDRESS__)
  return ::operator delete(p);
#endif
  (void)::munmap(p, round_up(n, kPage));
}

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

void keep_large_blocks_off_the_heaps() noexcept {
  // Fixed thresholds also stop glibc from raising them each time such a
  // block is freed.
  (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  (void)::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

void WipingAppender::grow_to(std::size_t n) {
  std::string bigger;
  bigger.reserve(n);
  advise_huge_pages(bigger.data(), bigger.capacity());
  bigger.assign(s_);
  zeroize_string(s_);
  s_.swap(bigger);
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace pemberdax
