#pragma once

#include <algorithm>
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

// Blocks from this size up (a vault's plaintext, its view, a save's
// argument) are mappings of their own: on huge pages where the system gives
// them (one fault for 2 MiB in place of 512, which dominated a large save on
// a busy machine), out of core files, and back to the system the moment they
// are freed, whatever the heap's thresholds. Freeing zeroes the block first.
// Throws std::bad_alloc as operator new does.
inline constexpr std::size_t kLargeSecretBlockBytes = std::size_t{1} << 20;
void* allocate_large_block(std::size_t n);
void free_large_block(void* p, std::size_t n) noexcept;
// For a large buffer of another allocator about to be written through (a
// sealed reply, a base64 text): asks for huge pages under [p, p + n) where
// whole ones fit. Nothing for a small one.
void advise_huge_pages(void* p, std::size_t n) noexcept;

// Allocator that zeroes every block before handing it back, so buffers left
// behind when a container grows or dies hold no secret bytes; small blocks
// are secret blocks and large ones large blocks, as above.
template <class T>
struct ZeroizingAllocator {
  using value_type = T;
  ZeroizingAllocator() noexcept = default;
  template <class U>
  ZeroizingAllocator(const ZeroizingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (is_small(n)) return static_cast<T*>(allocate_secret_block(n * sizeof(T)));
    if (is_large(n)) return static_cast<T*>(allocate_large_block(n * sizeof(T)));
    return std::allocator<T>{}.allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (is_small(n)) return free_secret_block(p, n * sizeof(T));
    if (is_large(n)) return free_large_block(p, n * sizeof(T));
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
  static constexpr bool is_large(std::size_t n) noexcept {
    return alignof(T) <= alignof(std::max_align_t) && n >= kLargeSecretBlockBytes / sizeof(T);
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
  // Appending grows the buffer to twice its size at least, as a string does.
  void append(std::string_view text) {
    const std::size_t n = s_.size() + text.size();
    if (n > s_.capacity()) reserve(n < 2 * s_.capacity() ? 2 * s_.capacity() : n);
    s_.append(text.data(), text.size());
  }
  // Room for `n` bytes, no more: grows on the heap only, moving the text by
  // hand so the old buffer goes back through the wiping allocator (a
  // moved-from object may be left in the small-string area; this puts it
  // back on the heap).
  void reserve(std::size_t n) {
    if (n < kMinCapacity) n = kMinCapacity;
    if (n <= s_.capacity() && s_.capacity() >= kMinCapacity) return;
    Storage bigger;
    bigger.reserve(n);
    bigger.assign(s_.data(), s_.size());
    wipe();
    s_.swap(bigger);
  }
  // The text made `n` bytes long and written by `op(char* data, size)`,
  // which returns the length it wrote (as std::string::resize_and_overwrite,
  // whose `size` may be more than `n` with g++ 12's library), in a buffer of
  // exactly that room: for a secret deciphered in place.
  template <class Op>
  void resize_and_overwrite(std::size_t n, Op op) {
    reserve(n);
    s_.resize_and_overwrite(n, std::move(op));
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

// Appends to a plain std::string the way a WipedText grows: every buffer it
// leaves behind when it grows is zeroed first. For text that must end in a
// std::string (a command's reply) and holds secrets while it is written;
// the string's owner wipes what it finally holds.
class WipingAppender {
 public:
  explicit WipingAppender(std::string& s) noexcept : s_(s) {}
  void push_back(char c) {
    room(1);
    s_.push_back(c);
  }
  WipingAppender& operator+=(char c) {
    push_back(c);
    return *this;
  }
  WipingAppender& operator+=(std::string_view text) { return append(text.data(), text.size()); }
  WipingAppender& operator+=(const char* text) { return *this += std::string_view(text); }
  WipingAppender& append(const char* p, std::size_t n) {
    room(n);
    s_.append(p, n);
    return *this;
  }
  WipingAppender& append(const char* first, const char* last) {
    return append(first, static_cast<std::size_t>(last - first));
  }
  WipingAppender& append(std::size_t n, char c) {
    room(n);
    s_.append(n, c);
    return *this;
  }
  template <class Op>
  void resize_and_overwrite(std::size_t n, Op op) {
    if (n > s_.size()) room(n - s_.size());
    s_.resize_and_overwrite(n, std::move(op));
  }
  void reserve(std::size_t n) {
    if (n > s_.capacity()) grow_to(n);
  }
  std::size_t size() const noexcept { return s_.size(); }

 private:
  void room(std::size_t n) {
    if (s_.size() + n > s_.capacity()) grow_to(std::max(s_.size() + n, 2 * s_.capacity()));
  }
  void grow_to(std::size_t n);
  std::string& s_;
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

// The desktop program's heap rule, from its start (its bridge sets the
// same when it starts serving): blocks from 256 KiB up are mapped for
// themselves and unmapped when freed, and a heap gives back what it frees
// past 1 MiB at its top, instead of both bounds rising to the largest block
// freed so far and every thread's heap keeping a vault's worth of blocks.
// Called once, before the program's threads.
void keep_large_blocks_off_the_heaps() noexcept;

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
