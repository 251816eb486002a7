// Small secret blocks as a copy of a 10,000-entry vault makes them: each
// record's text grown piece by piece in a wiped buffer (as its JSON is
// written for a digest) while the copy's ordinary texts fill the heap
// around it. Ours takes them from the locked area; the peer, in the same run, is
// the former path, where every block's pages were locked, marked and let go
// by system calls of their own. Ratio ours/peer of the wall time, the pairs
// interleaved; figures only.
//
//   secret_blocks_bench [PAIRS]

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "paired.hpp"
#include "pemberdax/base/secret.hpp"

namespace {

using namespace pemberdax;

// The former secret-block path: heap blocks whose pages are held one call
// at a time.
template <class T>
struct PagePerBlockAllocator {
  using value_type = T;
  PagePerBlockAllocator() noexcept = default;
  template <class U>
  PagePerBlockAllocator(const PagePerBlockAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    T* p = std::allocator<T>{}.allocate(n);
    if (n * sizeof(T) <= kHeldSecretBlockLimit) hold_secret_pages(p, n * sizeof(T));
    return p;
  }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    if (n * sizeof(T) <= kHeldSecretBlockLimit) release_secret_pages(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  friend bool operator==(const PagePerBlockAllocator&, const PagePerBlockAllocator<U>&) noexcept {
    return true;
  }
};

constexpr int kEntries = 10'000;

template <template <class> class Alloc>
bool copy_vault() {
  using Text = std::basic_string<char, std::char_traits<char>, Alloc<char>>;
  // The copy's ordinary texts stay on the heap between the secret blocks.
  std::vector<std::string> copy;
  copy.reserve(kEntries * 3);
  std::size_t written = 0;
  char piece[128];
  for (int i = 0; i < kEntries; ++i) {
    copy.emplace_back(piece, static_cast<std::size_t>(std::snprintf(piece, sizeof piece, "Account %d at example", i)));
    copy.emplace_back(piece,
                      static_cast<std::size_t>(std::snprintf(piece, sizeof piece, "https://login%d.example.com/", i)));
    copy.emplace_back(piece, static_cast<std::size_t>(std::snprintf(
                                 piece, sizeof piece, "notes of account %d, kept with it since the first import", i)));
    Text record;
    const auto add = [&](int n) { record.append(piece, static_cast<std::size_t>(n)); };
    add(std::snprintf(piece, sizeof piece, "{\"id\":\"%08x-4e1d-4b7a-9c3e-%012d\",", i * 2654435761u, i));
    record.append("\"name\":\"").append(copy[copy.size() - 3]).append("\",");
    add(std::snprintf(piece, sizeof piece, "\"username\":\"person%d@mail.example\",", i));
    add(std::snprintf(piece, sizeof piece, "\"password\":\"Harbor-lantern-%d-quiet!\",", i));
    record.append("\"url\":\"").append(copy[copy.size() - 2]).append("\",");
    add(std::snprintf(piece, sizeof piece, "\"category\":\"Login\",\"favorite\":false,\"version\":%d}", i));
    written += record.size();
  }
  return written > 0 && copy.size() == kEntries * 3;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pemberdax::bench;
  const int pairs = argc > 1 ? std::atoi(argv[1]) : 15;
  if (pairs < 1) {
    std::fprintf(stderr, "usage: secret_blocks_bench [PAIRS]\n");
    return 2;
  }
  // Warm both: the area's first steps and the heap.
  (void)copy_vault<ZeroizingAllocator>();
  (void)copy_vault<PagePerBlockAllocator>();
  bool failed = false;
  const Pairs p = run_pairs(
      pairs, [] { return seconds_of([] { return copy_vault<ZeroizingAllocator>(); }); },
      [] { return seconds_of([] { return copy_vault<PagePerBlockAllocator>(); }); }, &failed);
  if (failed) {
    std::fprintf(stderr, "secret_blocks_bench: a run failed\n");
    return 1;
  }
  std::printf("%s\n", load_line().c_str());
  std::printf("small secret blocks of a 10,000-entry vault copy, %d pairs\n", pairs);
  std::printf("  ours (locked area)          %s ms\n", spread_text(spread_of(p.ours), 1000).c_str());
  std::printf("  peer (pages held per block) %s ms\n", spread_text(spread_of(p.peer), 1000).c_str());
  std::printf("  ratio ours/peer             %s\n", spread_text(spread_of(p.ratio), 1, 3).c_str());
  return 0;
}
