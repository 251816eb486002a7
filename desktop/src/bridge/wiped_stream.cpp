/*
 * Reads and writes a connected socket under time limits, and overwrites its read buffer when
 * destroyed. Bytes between begin_ and end_ are received but not yet handed out; read() serves
 * those first and receives more only when none are left. Each receive or send first waits for the
 * socket, and a read that runs out of time sets timed_out_.
 */
#include "pemberdax/bridge/wiped_stream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "pemberdax/base/secret.hpp"

namespace pemberdax::bridge {

namespace {

using Clock = std::chrono::steady_clock;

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

// True means poll reported something, which may be an error or hang-up; the next recv or send then
// shows which.
bool await_socket(int fd, short events, Clock::time_point until) {
  for (;;) {
    // Rounding up keeps a remainder under a millisecond from ending the wait early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (n > 0) return true;
    if (n == 0) continue;  // the clock decides, not poll's rounding
    if (errno != EINTR) return false;
  }
}

WipedStream::~WipedStream() { secure_wipe(buffer_, sizeof buffer_); }

// Wipes only what read() has handed out; unread bytes stay.
void WipedStream::forget_read() noexcept { secure_wipe(buffer_, begin_); }

// The limit starts afresh at each call, while the deadline is fixed; the earlier one wins.
Clock::time_point WipedStream::read_until() const {
  if (!options_.read_limit) return options_.read_deadline;
  return std::min(options_.read_deadline, Clock::now() + *options_.read_limit);
}

bool WipedStream::wait_for_client(short events, Clock::time_point until) const {
  // A poll without waiting comes first, so on_wait fires only around a real wait.
  pollfd p{fd_, events, 0};
  if (::poll(&p, 1, 0) > 0) return true;
  if (!options_.on_wait) return await_socket(fd_, events, until);
  options_.on_wait(true);
  const bool ready = await_socket(fd_, events, until);
  options_.on_wait(false);
  return ready;
}

bool WipedStream::is_readable() const {
  if (begin_ < end_ || wait_for_client(POLLIN, read_until())) return true;
  timed_out_ = true;
  return false;
}

bool WipedStream::is_writable() const { return wait_for_client(POLLOUT, Clock::now() + options_.write_limit); }

ssize_t WipedStream::read(char* ptr, size_t size) {
  if (begin_ == end_) {
    if (!wait_for_client(POLLIN, read_until())) {
      timed_out_ = true;
      return -1;
    }
    ssize_t n;
    do {
      n = ::recv(fd_, buffer_, sizeof buffer_, 0);
    } while (n < 0 && errno == EINTR);
    // Zero means the peer closed, negative an error. Neither moves the indexes, so the buffer
    // still counts as empty.
    if (n <= 0) return n;
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
  const std::size_t k = std::min(size, end_ - begin_);
  std::memcpy(ptr, buffer_ + begin_, k);
  begin_ += k;
  return static_cast<ssize_t>(k);
}

// May send less than `size`. MSG_NOSIGNAL turns a closed peer into an error return instead of
// SIGPIPE.
ssize_t WipedStream::write(const char* ptr, size_t size) {
  if (!is_writable()) return -1;
  ssize_t n;
  do {
    n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

void WipedStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) address_text(a, ip, port);
}

void WipedStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) address_text(a, ip, port);
}

}  // namespace pemberdax::bridge
