#include "connections.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pemberdax::bridge {

namespace {

using Clock = std::chrono::steady_clock;

// Polls for `events` until `until`; false on time-out or error.
bool await(int fd, short events, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (n > 0) return true;
    if (n == 0) continue;  // the clock decides, not poll's rounding
    if (errno != EINTR) return false;
  }
}

void address_text(const sockaddr_storage& a, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

}  // namespace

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
  if (jobs_.size() <= idle_) {
    wake_.notify_one();
  } else if (threads_.size() < max_threads_) {
    threads_.emplace_back([this] { work(); });
  }
}

void ConnectionThreads::work() {
  std::unique_lock lock(mutex_);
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
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    shutdown_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& t : threads) t.join();
}

// ---- one request's stream ----

bool RequestStream::wait_for_client(short events, Clock::time_point until) const {
  pollfd p{fd_, events, 0};
  if (::poll(&p, 1, 0) > 0) return true;
  if (!serving_) return await(fd_, events, until);
  table_.blocked(ticket_);
  const bool ready = await(fd_, events, until);
  table_.serving(ticket_);
  return ready;
}

void RequestStream::head_read() {
  serving_ = true;
  table_.serving(ticket_);
}

bool RequestStream::is_readable() const {
  if (begin_ < end_ || wait_for_client(POLLIN, deadline_)) return true;
  timed_out_ = true;
  return false;
}

bool RequestStream::is_writable() const { return wait_for_client(POLLOUT, Clock::now() + write_limit_); }

ssize_t RequestStream::read(char* ptr, size_t size) {
  if (begin_ == end_) {
    if (!wait_for_client(POLLIN, deadline_)) {
      timed_out_ = true;
      return -1;
    }
    ssize_t n;
    do {
      n = ::recv(fd_, buffer_, sizeof buffer_, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return n;
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
  const std::size_t k = std::min(size, end_ - begin_);
  std::memcpy(ptr, buffer_ + begin_, k);
  begin_ += k;
  return static_cast<ssize_t>(k);
}

ssize_t RequestStream::write(const char* ptr, size_t size) {
  if (!is_writable()) return -1;
  ssize_t n;
  do {
    n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

void RequestStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) address_text(a, ip, port);
}

void RequestStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) address_text(a, ip, port);
}

bool wait_readable(int fd, std::chrono::milliseconds limit) { return await(fd, POLLIN, Clock::now() + limit); }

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
  for (std::size_t n = 0; n < limits.max_requests && !table.closing(); ++n) {
    if (n > 0) table.waiting(*ticket);  // the first waits since it came
    if (!wait_readable(fd, limits.idle)) break;
    // Still in the queue while its head comes; serving once it is whole,
    // and back in the queue whenever it waits on the client.
    RequestStream stream(fd, Clock::now() + limits.request, limits.write, table, *ticket);
    bool closed = false;
    if (!serve(stream, n + 1 == limits.max_requests, closed) || closed) break;
    // A request that did not arrive in time was refused; its sender gets
    // no second one on this connection.
    if (stream.timed_out()) break;
  }
  table.leave(*ticket);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace pemberdax::bridge
