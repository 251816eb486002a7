#pragma once

// A thread whose stack the program owns. A thread made the usual way leaves
// its stack, unwiped, in the C library's cache when it ends, for the next
// thread to take: what its frames held (a password on its way to a command)
// outlives a lock. This one runs on a mapping of its own, marked to stay out
// of core files, whose touched pages are zeroed and which is unmapped when
// the thread is joined. Like std::jthread: the body may take a stop token,
// and destruction asks it to stop and joins.

#include <functional>
#include <memory>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace pemberdax {

class OwnedStackThread {
 public:
  // The stack each thread reserves (pages are taken only as it grows).
  static constexpr std::size_t kStackBytes = std::size_t{8} << 20;

  OwnedStackThread() noexcept = default;
  // Starts `body` at once; throws std::system_error when no stack or thread
  // can be had, as std::thread does.
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, OwnedStackThread>) explicit OwnedStackThread(F&& body) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      start(std::function<void(std::stop_token)>(std::forward<F>(body)));
    } else {
      start([b = std::forward<F>(body)](std::stop_token) mutable { b(); });
    }
  }
  ~OwnedStackThread();
  OwnedStackThread(OwnedStackThread&& other) noexcept;
  OwnedStackThread& operator=(OwnedStackThread&& other) noexcept;
  OwnedStackThread(const OwnedStackThread&) = delete;
  OwnedStackThread& operator=(const OwnedStackThread&) = delete;

  bool joinable() const noexcept { return state_ != nullptr; }
  // Waits for the body, then wipes and unmaps the stack.
  void join();
  void request_stop() noexcept;
  std::stop_token get_stop_token() const noexcept;

  struct State;  // the thread's body, its stack and its handle

 private:
  struct Drop {
    void operator()(State* state) const noexcept;
  };
  void start(std::function<void(std::stop_token)> body);
  std::unique_ptr<State, Drop> state_;
};

}  // namespace pemberdax
