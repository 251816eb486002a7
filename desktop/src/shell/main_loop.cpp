// The main loop's side of the shell: work posted to it from any thread,
// and the serial workers that run the page's commands off it.

#include "web_shell.hpp"

namespace pemberdax::shell {
namespace {

struct Posted {
  std::function<void()> fn;
};

gboolean run_posted(gpointer data) {
  static_cast<Posted*>(data)->fn();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

}  // namespace

void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted{std::move(fn)}, free_posted);
}

void drain_main_loop() {
  // Bounded: a source that is always ready must not hold the end for ever.
  for (int i = 0; i < 10000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

// ---- SerialWorker ----

SerialWorker::SerialWorker() {
  thread_ = OwnedStackThread([this] {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) break;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
    finished_ = true;
    finished_wake_.notify_all();
  });
}

SerialWorker::~SerialWorker() { stop(); }

void SerialWorker::stop(const std::function<void()>& while_waiting) {
  if (!thread_.joinable()) return;
  std::unique_lock lock(mutex_);
  stopping_ = true;
  jobs_.clear();
  wake_.notify_all();
  while (!finished_) {
    if (!while_waiting) {
      finished_wake_.wait(lock, [this] { return finished_; });
      break;
    }
    lock.unlock();
    while_waiting();
    lock.lock();
    finished_wake_.wait_for(lock, std::chrono::milliseconds(5), [this] { return finished_; });
  }
  lock.unlock();
  thread_.join();
}

void SerialWorker::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

}  // namespace pemberdax::shell
