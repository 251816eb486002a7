#include "answers.hpp"

#include <malloc.h>

#include <mutex>

#include "pemberdax/base/secret.hpp"

namespace pemberdax::bridge {

std::optional<AnswerBudget::Hold> AnswerBudget::reserve(std::size_t bytes) {
  if (bytes <= kUncounted) return Hold{};
  if (bytes > per_answer_) return std::nullopt;
  std::size_t held = held_.load();
  do {
    if (held + bytes > in_all_) return std::nullopt;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  std::size_t peak = peak_.load();
  while (peak < held + bytes && !peak_.compare_exchange_weak(peak, held + bytes)) {
  }
  return Hold{this, bytes};
}

std::shared_ptr<void> AnswerBudget::begin_making() {
  int now = making_.load();
  do {
    if (now >= kMakingAtOnce) return nullptr;
  } while (!making_.compare_exchange_weak(now, now + 1));
  return std::shared_ptr<void>(this, [](AnswerBudget* b) { b->making_.fetch_sub(1); });
}

void AnswerBudget::release(std::size_t bytes) noexcept {
  const std::size_t left = held_.fetch_sub(bytes) - bytes;
  // The heap keeps what a burst freed (every connection thread has an arena
  // of its own): once the answers have gone, give it back. One thread does.
  if (left == 0 && peak_.load() >= kTrimAfter && peak_.exchange(0) >= kTrimAfter) {
    ::malloc_trim(0);
    ++trims_;
  }
}

void keep_large_blocks_off_the_heaps() {
  static std::once_flag once;
  std::call_once(once, [] { pemberdax::keep_large_blocks_off_the_heaps(); });
}

}  // namespace pemberdax::bridge
