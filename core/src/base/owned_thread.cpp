/*
 * Runs a function on a pthread whose stack is mapped here, so the stack can be wiped and unmapped
 * once the thread has ended. One heap-held State carries the body, stop source, mapping and thread
 * handle; start() fills it and the new thread reaches it through a raw pointer. Destroying State
 * wipes and unmaps the stack, so it has to follow pthread_join, as in join(). The destructor and
 * move assignment request a stop and then block in join(), so a body that ignores its token holds
 * them up.
 */
#include "pemberdax/base/owned_thread.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "pemberdax/base/secret.hpp"

namespace pemberdax {

struct OwnedStackThread::State {
  std::function<void(std::stop_token)> body;
  std::stop_source stop;
  void* mapping = nullptr;
  std::size_t mapped = 0;
  pthread_t thread{};

  ~State() {
    // Null when mmap failed in start(). Later failures there also end here, through the local
    // unique_ptr, so no throw needs its own cleanup.
    if (mapping == nullptr) return;
    wipe_touched();
    ::munmap(mapping, mapped);
  }

  // Only the pages the thread touched are resident; zeroing the rest would
  // fault in the whole reserve for nothing.
  void wipe_touched() noexcept {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t pages = mapped / page;
    std::vector<unsigned char> resident(pages);
    // mincore sets the low bit of a page's byte when the page is resident. If the call fails,
    // every page above the guard is wiped.
    const bool known = ::mincore(mapping, mapped, resident.data()) == 0;
    auto* base = static_cast<unsigned char*>(mapping);
    // The lowest page is the guard, never writable.
    for (std::size_t i = 1; i < pages; ++i) {
      if (!known || (resident[i] & 1) != 0) secure_wipe(base + i * page, page);
    }
  }
};

namespace {

void* run_body(void* arg) {
  auto* state = static_cast<OwnedStackThread::State*>(arg);
  state->body(state->stop.get_token());
  // What the body captured goes while the thread still runs.
  state->body = nullptr;
  return nullptr;
}

[[noreturn]] void fail_with(int code, const char* what) {
  throw std::system_error(code, std::generic_category(), what);
}

}  // namespace

void OwnedStackThread::Drop::operator()(State* state) const noexcept { delete state; }

void OwnedStackThread::start(std::function<void(std::stop_token)> body) {
  auto state = std::make_unique<State>();
  state->body = std::move(body);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  state->mapped = kStackBytes + page;
  void* m = ::mmap(nullptr, state->mapped, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (m == MAP_FAILED) fail_with(errno, "no stack for a thread");
  state->mapping = m;
  // A guard page below the stack turns an overflow into a fault.
  if (::mprotect(m, page, PROT_NONE) != 0) fail_with(errno, "no guard page for a thread's stack");
  (void)::madvise(m, state->mapped, MADV_DONTDUMP);

  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) fail_with(rc, "no thread attributes");
  // The stack starts one page into the mapping, leaving the PROT_NONE page just below its lowest
  // address.
  int rc = ::pthread_attr_setstack(&attr, static_cast<char*>(m) + page, kStackBytes);
  if (rc == 0) rc = ::pthread_create(&state->thread, &attr, &run_body, state.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) fail_with(rc, "failed to start a thread");
  // Only ownership moves; State keeps its address, so the pointer given to run_body stays valid.
  state_.reset(state.release());
}

void OwnedStackThread::join() {
  if (!state_) fail_with(EINVAL, "no thread to join");
  if (::pthread_equal(::pthread_self(), state_->thread)) fail_with(EDEADLK, "a thread cannot join itself");
  ::pthread_join(state_->thread, nullptr);
  state_.reset();  // wipes and unmaps the stack
}

void OwnedStackThread::request_stop() noexcept {
  if (state_) state_->stop.request_stop();
}

std::stop_token OwnedStackThread::get_stop_token() const noexcept {
  return state_ ? state_->stop.get_token() : std::stop_token{};
}

OwnedStackThread::~OwnedStackThread() {
  if (!state_) return;
  request_stop();
  join();
}

OwnedStackThread::OwnedStackThread(OwnedStackThread&& other) noexcept = default;

OwnedStackThread& OwnedStackThread::operator=(OwnedStackThread&& other) noexcept {
  if (this != &other) {
    if (state_) {
      request_stop();
      join();
    }
    // The old thread has been joined by now, so replacing state_ takes no stack from a running
    // thread.
    state_ = std::move(other.state_);
  }
  return *this;
}

}  // namespace pemberdax
