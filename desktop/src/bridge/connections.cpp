#include "connections.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace pemberdax::bridge {

using Clock = std::chrono::steady_clock;

// ---- the table ----

std::optional<ConnectionTable::Ticket> ConnectionTable::enter(int fd, Clock::time_point since, bool* made_room) {
  std::lock_guard lock(mutex_);
  if (made_room) *made_room = false;
  if (closing_) return std::nullopt;
  const auto live = std::count_if(held_.begin(), held_.end(), [](const HeldConnection& c) { return !c.evicted; });
  if (static_cast<std::size_t>(live) >= max_) {
    auto oldest = held_.end();
    for (auto it = held_.begin(); it != held_.end(); ++it)
      if (!it->serving && !it->evicted && (oldest == held_.end() || it->waiting_since < oldest->waiting_since))
        oldest = it;
    if (oldest == held_.end()) return std::nullopt;
    // The newcomer itself may have waited longest (a thread took it late):
    // then it is the one to go.
    if (since < oldest->waiting_since) return std::nullopt;
    // Its thread wakes, finds the end of the connection and leaves.
    ::shutdown(oldest->fd, SHUT_RDWR);
    oldest->evicted = true;
    if (made_room) *made_room = true;
  }
  held_.push_front(HeldConnection{fd, false, false, since});
  return held_.begin();
}

void ConnectionTable::waiting(Ticket t) {
  std::lock_guard lock(mutex_);
  t->serving = false;
  t->waiting_since = Clock::now();
}

void ConnectionTable::blocked(Ticket t) {
  std::lock_guard lock(mutex_);
  t->serving = false;
}

void ConnectionTable::serving(Ticket t) {
  std::lock_guard lock(mutex_);
  t->serving = true;
}

void ConnectionTable::leave(Ticket t) {
  std::lock_guard lock(mutex_);
  held_.erase(t);
}

void ConnectionTable::close_all() {
  std::lock_guard lock(mutex_);
  closing_ = true;
  for (const HeldConnection& c : held_) ::shutdown(c.fd, SHUT_RDWR);
}

bool ConnectionTable::closing() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

std::size_t ConnectionTable::held() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

// ---- the threads ----

// Ordinary: the maker only starts the connection threads, whose stacks are owned.
ConnectionThreads::ConnectionThreads(std::size_t max_threads)
    : max_threads_(max_threads), maker_([this] { make_threads(); }) {}

ConnectionThreads::~ConnectionThreads() { shutdown(); }

namespace {
// When the job this thread runs was queued: the moment its connection was
// accepted.
thread_local std::optional<Clock::time_point> current_job_queued;
}  // namespace

Clock::time_point ConnectionThreads::queued_at() { return current_job_queued.value_or(Clock::now()); }

void ConnectionThreads::enqueue(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(Job{std::move(fn), Clock::now()});
  // Each idle thread takes one job; a job beyond them needs a new thread.
  if (jobs_.size() <= idle_)
    wake_.notify_one();
  else
    needed_.notify_one();
}

void ConnectionThreads::make_threads() {
  std::unique_lock lock(mutex_);
  for (;;) {
    needed_.wait(lock,
                 [&] { return shutdown_ || (jobs_.size() > idle_ + starting_ && threads_.size() < max_threads_); });
    if (shutdown_) return;
    ++starting_;
    // Made outside the lock: a burst makes hundreds, and the workers must
    // take queued connections meanwhile. Only this thread adds threads.
    lock.unlock();
    OwnedStackThread t([this] { work(); });
    lock.lock();
    threads_.push_back(std::move(t));
  }
}

void ConnectionThreads::work() {
  std::unique_lock lock(mutex_);
  --starting_;
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
    --idle_;
    if (jobs_.empty()) return;  // shutting down with nothing left
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    current_job_queued = job.queued;
    job.run();
    job.run = nullptr;
    current_job_queued.reset();
    lock.lock();
  }
}

void ConnectionThreads::shutdown() {
  {
    std::lock_guard lock(mutex_);
    shutdown_ = true;
  }
  needed_.notify_all();
  // No thread is made after this.
  if (maker_.joinable()) maker_.join();
  std::vector<OwnedStackThread> threads;
  {
    std::lock_guard lock(mutex_);
    // Connections queued before any thread was made still get one, which
    // closes them.
    if (threads_.empty() && !jobs_.empty()) {
      ++starting_;
      threads_.emplace_back([this] { work(); });
    }
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (OwnedStackThread& t : threads) t.join();
}

bool wait_readable(int fd, std::chrono::milliseconds limit) { return await_socket(fd, POLLIN, Clock::now() + limit); }

// ---- a connection's life ----

void hold_connection(int fd, ConnectionTable& table, const ConnectionLimits& limits, const ServeOne& serve) {
  // Waiting since it was accepted, not since a thread took it: threads take
  // connections a little out of order, and a flood of idle ones must not
  // overtake the client that came after them.
  bool made_room = false;
  auto ticket = table.enter(fd, ConnectionThreads::queued_at(), &made_room);
  if (!ticket) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    if (limits.on_entered) limits.on_entered(false, false);
    return;
  }
  if (limits.on_entered) limits.on_entered(true, made_room);
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  if (limits.send_buffer > 0) {
    const int bytes = static_cast<int>(std::min<std::size_t>(limits.send_buffer, 1u << 30));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
  for (std::size_t n = 0; n < limits.max_requests && !table.closing(); ++n) {
    if (n > 0) table.waiting(*ticket);  // the first waits since it came
    if (!wait_readable(fd, limits.idle)) break;
    // Still in the queue while its head comes; serving once it is whole,
    // and back in the queue whenever it waits on the client.
    bool serving = false;
    WipedStream::Options options;
    options.read_deadline = Clock::now() + limits.request;
    options.write_limit = limits.write;
    options.on_wait = [&](bool waiting) {
      if (!serving) return;
      if (waiting)
        table.blocked(*ticket);
      else
        table.serving(*ticket);
    };
    WipedStream stream(fd, std::move(options));
    const auto head_read = [&] {
      serving = true;
      table.serving(*ticket);
    };
    bool closed = false;
    if (!serve(stream, head_read, n + 1 == limits.max_requests, closed) || closed) break;
    // A request that did not arrive in time was refused; its sender gets
    // no second one on this connection.
    if (stream.timed_out()) break;
  }
  table.leave(*ticket);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace pemberdax::bridge
