#pragma once

// What answers cost while they wait for their client. Any local process can
// ask for the vault's listing on many connections and never read it: each
// answer's bytes are held from the moment it is made until it has left, so
// they are counted, and past a bound (per answer, and in all) the answer is
// refused (503) and its connection closed. A whole listing costs several
// times its answer while it is made (the copies it is made from, the text
// as it grows) and holds the vault's lock while it copies: only a few are
// made at once, and a caller past them is refused at once rather than
// queued, so that a burst neither piles up memory nor keeps the lock (and
// /status) waiting. When a burst has drained, the memory the answers took
// is handed back to the system. Internal to the bridge.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace pemberdax::bridge {

inline constexpr std::string_view kAnswersBusy = "the bridge is busy sending answers; try again shortly";

class AnswerBudget {
 public:
  // A body this small is never counted: refusals and statuses always go.
  static constexpr std::size_t kUncounted = 16 * 1024;
  // Once this many bytes were held at once, the budget trims the heap when
  // it has drained. Bytes that come and go a few at a time never add up to
  // it: a steady flow of small answers must not trim (every arena, under
  // its lock) again and again.
  static constexpr std::size_t kTrimAfter = 8 * 1024 * 1024;
  // Whole listings made at once.
  static constexpr int kMakingAtOnce = 2;

  AnswerBudget(std::size_t per_answer, std::size_t in_all) : per_answer_(per_answer), in_all_(in_all) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // Set before serving starts.
  void configure(std::size_t per_answer, std::size_t in_all) {
    per_answer_ = per_answer;
    in_all_ = in_all;
  }

  // The bytes of one answer while it is held; given back when it goes.
  class Hold {
   public:
    Hold() = default;
    Hold(AnswerBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    Hold(Hold&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.budget_ = nullptr; }
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (budget_) budget_->release(bytes_);
    }

   private:
    AnswerBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // None past either bound; a small body always gets an empty hold.
  std::optional<Hold> reserve(std::size_t bytes);
  // The same, shared, for a handler that takes the room before it makes
  // the answer (BridgeReply::room); null past either bound.
  std::shared_ptr<void> reserve_room(std::size_t bytes) {
    auto h = reserve(bytes);
    return h ? std::make_shared<Hold>(std::move(*h)) : nullptr;
  }
  // A place among the whole listings being made, kept until it is made;
  // null when every place is taken.
  std::shared_ptr<void> begin_making();
  std::size_t held() const noexcept { return held_.load(); }
  // How often the heap was trimmed after a burst.
  std::size_t trims() const noexcept { return trims_.load(); }

 private:
  void release(std::size_t bytes) noexcept;

  std::size_t per_answer_;
  std::size_t in_all_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> peak_{0};  // the most held at once since the last trim
  std::atomic<std::size_t> trims_{0};
  std::atomic<int> making_{0};
};

// Blocks as large as an answer are mapped for themselves and unmapped when
// freed, and the connection threads' heaps give back what they free past a
// little. The allocator's own rule raises both bounds after the first large
// block is freed (up to 32 MiB and twice that), after which every thread's
// heap keeps what a burst of answers took: tens of megabytes a thread, which
// trimming does not reach. Set once for the process, before serving.
void keep_large_blocks_off_the_heaps();

}  // namespace pemberdax::bridge
