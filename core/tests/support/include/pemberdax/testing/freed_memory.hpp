#pragma once

// Looks at every heap block freed on this thread while a watch is armed.
// A binary that links pemberdax_freed_memory_probe has its global
// allocation functions routed through malloc/free and, where the C
// allocator is glibc's own, free() itself hooked, so the blocks libcurl
// and OpenSSL give back are seen too. Every block freed, watched or not,
// is cleared after the look: a later allocation that reuses it without
// writing all of it must not count as a leak of its own.

#include <cstddef>
#include <string_view>

namespace pemberdax::testing {

class FreedMemoryWatch {
 public:
  // Looks for `text` and, unless empty, `other` (say one that fits a
  // string's small buffer); both must outlive the watch.
  explicit FreedMemoryWatch(std::string_view text, std::string_view other = {}) noexcept;
  ~FreedMemoryWatch();
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  // Blocks freed since the watch began that held either text.
  std::size_t blocks() const noexcept;
  // Blocks given back through free() itself, not through operator delete.
  std::size_t c_frees() const noexcept;
  // False where the C allocator is AddressSanitizer's: free() is then
  // left alone and only operator delete is looked at.
  static bool sees_c_frees() noexcept;
};

}  // namespace pemberdax::testing
