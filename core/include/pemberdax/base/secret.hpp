#pragma once

#include <compare>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace pemberdax {

// Overwrites `n` bytes with zeros in a way the optimiser may not drop.
void secure_wipe(void* p, std::size_t n) noexcept;

// Keeps the pages under [p, p + n) in memory (never written to swap) and
// out of core files while any secret held through these calls lives on
// them: pages shared by several secrets are counted, so the last one to go
// releases the page. Where the memory-lock limit is reached the page is only
// left out of cores. Costs system calls on each call: for long-lived
// secrets outside the secret blocks below (the session's vault key).
void hold_secret_pages(const void* p, std::size_t n) noexcept;
void release_secret_pages(const void* p, std::size_t n) noexcept;

// Blocks up to this size are secret blocks: keys, passwords, the Secret Key.
// Larger ones (a decrypted vault) would exhaust the lock limit.
inline constexpr std::size_t kHeldSecretBlockLimit = 512;
inline constexpr std::size_t kSecretBlockAlign = 16;
// The area's size: blocks past it take the held-page path.
inline constexpr std::size_t kSecretAreaBytes = std::size_t{64} << 20;

// A secret block of `n` bytes (at most kHeldSecretBlockLimit, aligned to
// kSecretBlockAlign): from one area left out of cores and locked in memory
// as far as the memory-lock limit allows, both done once when the area
// grows. Once the area is full, a heap block held as above. Throws
// std::bad_alloc as operator new does. Freeing zeroes the block first.
void* allocate_secret_block(std::size_t n);
void free_secret_block(void* p, std::size_t n) noexcept;

// Allocator that zeroes every block before handing it back, so buffers left
// behind when a container grows or dies hold no secret bytes; small blocks
// are secret blocks as above.
template <class T>
struct ZeroizingAllocator {
  using value_type = T;
  ZeroizingAllocator() noexcept = default;
  template <class U>
  ZeroizingAllocator(const ZeroizingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (is_small(n)) return static_cast<T*>(allocate_secret_block(n * sizeof(T)));
    return std::allocator<T>{}.allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (is_small(n)) return free_secret_block(p, n * sizeof(T));
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  friend bool operator==(const ZeroizingAllocator&, const ZeroizingAllocator<U>&) noexcept {
    return true;
  }

 private:
  static constexpr bool is_small(std::size_t n) noexcept {
    return alignof(T) <= kSecretBlockAlign && n <= kHeldSecretBlockLimit / sizeof(T);
  }
};

// A growable text buffer whose every released block is zeroed: for documents
// that hold secrets while they are written (a vault's plaintext JSON).
using WipedText = std::basic_string<char, std::char_traits<char>, ZeroizingAllocator<char>>;

// Text that must not outlive its use: the whole buffer, spare capacity
// included, is zeroed on release. The buffer always lives on the heap (never
// in the small-string area inside the object), so moves and regrowth leave no
// copy behind either.
class SecretString {
 public:
  using Storage = WipedText;

  SecretString() { s_.reserve(kMinCapacity); }
  explicit SecretString(std::string_view text) {
    s_.reserve(text.size() < kMinCapacity ? kMinCapacity : text.size());
    s_.assign(text.data(), text.size());
  }
  SecretString(const SecretString& other) : SecretString(other.view()) {}
  SecretString(SecretString&& other) noexcept : s_(std::move(other.s_)) {}
  SecretString& operator=(const SecretString& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe();
      s_.swap(other.s_);
    }
    return *this;
  }
  ~SecretString() { wipe(); }

  // Zeroes the whole buffer and empties the text; the capacity stays.
  void wipe() noexcept {
    secure_wipe(s_.data(), s_.capacity());
    s_.clear();
  }

  void assign(std::string_view text) {
    wipe();
    reserve(text.size());
    s_.assign(text.data(), text.size());
  }
  void append(std::string_view text) {
    reserve(s_.size() + text.size());
    s_.append(text.data(), text.size());
  }
  // Grows on the heap only, moving the text by hand so the old buffer goes
  // back through the wiping allocator (a moved-from object may be left in
  // the small-string area; this puts it back on the heap).
  void reserve(std::size_t n) {
    if (n < kMinCapacity) n = kMinCapacity;
    if (n <= s_.capacity() && s_.capacity() >= kMinCapacity) return;
    Storage bigger;
    bigger.reserve(n > s_.capacity() ? n * 2 : n);
    bigger.assign(s_.data(), s_.size());
    wipe();
    s_.swap(bigger);
  }

  std::string_view view() const noexcept { return {s_.data(), s_.size()}; }
  const char* data() const noexcept { return s_.data(); }
  char* data() noexcept { return s_.data(); }
  std::size_t size() const noexcept { return s_.size(); }
  std::size_t capacity() const noexcept { return s_.capacity(); }
  bool empty() const noexcept { return s_.empty(); }

  friend bool operator==(const SecretString& a, const SecretString& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const SecretString& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const SecretString& a, const SecretString& b) noexcept {
    return a.view() <=> b.view();
  }

 private:
  // Above the small-string limit of every standard library we build with.
  static constexpr std::size_t kMinCapacity = 32;
  Storage s_;
};

// Growth of a vector of records that leaves no copy behind: moving an
// element keeps a short text's characters inside the old object, so the old
// block is zeroed after its elements are destroyed and before it goes back.
template <class V>
void reserve_wiped(V& v, std::size_t n) {
  if (n <= v.capacity()) return;
  V bigger;
  bigger.reserve(n);
  for (auto& x : v) bigger.push_back(std::move(x));
  v.clear();
  secure_wipe(v.data(), v.capacity() * sizeof(typename V::value_type));
  v.swap(bigger);
}

// emplace_back, growing as the standard vector does, through reserve_wiped.
template <class V, class... A>
typename V::reference emplace_back_wiped(V& v, A&&... a) {
  if (v.size() == v.capacity()) reserve_wiped(v, v.empty() ? 1 : v.size() * 2);
  return v.emplace_back(std::forward<A>(a)...);
}

// Zeroes the stack below the caller, where calls that have returned kept
// what they read in buffers of their own (a library reading a request's
// body): for a thread that goes on to serve others.
inline constexpr std::size_t kStackWipeBytes = 64 * 1024;
void wipe_stack_below() noexcept;

// Zeroes every byte of a plain string's buffer, spare capacity included, and
// empties it, for secrets that arrived in ordinary strings.
void zeroize_string(std::string& s) noexcept;

// Compares two byte strings in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace pemberdax
