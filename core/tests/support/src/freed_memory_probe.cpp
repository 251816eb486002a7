// Replacing the global allocation functions with malloc/free is the point of
// this file; g++ cannot see that they pair up.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "pemberdax/testing/freed_memory.hpp"
#include "pemberdax/testing/sanitizers.hpp"

namespace {

thread_local bool t_armed = false;
thread_local std::string_view t_text;
thread_local std::string_view t_other;
thread_local std::size_t t_blocks_with_text = 0;
thread_local bool t_in_delete = false;
thread_local std::size_t t_c_frees = 0;

bool holds(const void* p, std::size_t n, std::string_view text) noexcept {
  return !text.empty() && memmem(p, n, text.data(), text.size()) != nullptr;
}

void inspect(void* p, std::size_t n) noexcept {
  if (p == nullptr) return;
  if (t_armed && (holds(p, n, t_text) || holds(p, n, t_other))) ++t_blocks_with_text;
  explicit_bzero(p, n);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  inspect(p, p == nullptr ? 0 : malloc_usable_size(p));
  t_in_delete = true;
  std::free(p);
  t_in_delete = false;
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
// The nothrow forms too (std::stable_sort's buffer): every block the
// delete above sees came from malloc.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }

// Under AddressSanitizer the C allocator is the sanitizer's, so free() is
// left alone; elsewhere glibc's own free does the work.
#if !defined(PEMBERDAX_SANITIZED_HEAP)
extern "C" void __libc_free(void* p);
extern "C" void free(void* p) noexcept {
  if (p != nullptr && t_armed && !t_in_delete) ++t_c_frees;
  inspect(p, p == nullptr ? 0 : malloc_usable_size(p));
  __libc_free(p);
}
#endif

namespace pemberdax::testing {

FreedMemoryWatch::FreedMemoryWatch(std::string_view text, std::string_view other) noexcept {
  t_text = text;
  t_other = other;
  t_blocks_with_text = 0;
  t_c_frees = 0;
  t_armed = true;
}

FreedMemoryWatch::~FreedMemoryWatch() { t_armed = false; }

std::size_t FreedMemoryWatch::blocks() const noexcept { return t_blocks_with_text; }
std::size_t FreedMemoryWatch::c_frees() const noexcept { return t_c_frees; }

bool FreedMemoryWatch::sees_c_frees() noexcept {
#if defined(PEMBERDAX_SANITIZED_HEAP)
  return false;
#else
  return true;
#endif
}

}  // namespace pemberdax::testing
