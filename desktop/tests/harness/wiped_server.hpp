#pragma once

// The harness's HTTP server reads requests as the program wipes what it
// reads: through a buffer of its own that is zeroed as each request is
// done, and with the stack the library read the body on zeroed after it.
// The library's own stream keeps the head and the first body bytes of every
// request in a heap block it frees as it is, so a page's arguments (a
// master password, a vault to save) stayed behind.

#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "pemberdax/base/secret.hpp"

namespace pemberdax::harness {

inline bool wait_for(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

template <class Call>
ssize_t retrying(Call call) {
  ssize_t n;
  do {
    n = call();
  } while (n < 0 && errno == EINTR);
  return n;
}

class WipedStream final : public httplib::Stream {
 public:
  WipedStream(int fd, std::chrono::milliseconds read_limit, std::chrono::milliseconds write_limit)
      : fd_(fd), read_limit_(read_limit), write_limit_(write_limit) {}
  ~WipedStream() override { secure_wipe(buffer_, sizeof buffer_); }
  WipedStream(const WipedStream&) = delete;
  WipedStream& operator=(const WipedStream&) = delete;

  bool is_readable() const override { return begin_ < end_ || wait_for(fd_, POLLIN, read_limit_); }
  bool is_writable() const override { return wait_for(fd_, POLLOUT, write_limit_); }
  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      if (!wait_for(fd_, POLLIN, read_limit_)) return -1;
      const ssize_t n = retrying([&] { return ::recv(fd_, buffer_, sizeof buffer_, 0); });
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t k = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_ + begin_, k);
    begin_ += k;
    return static_cast<ssize_t>(k);
  }
  ssize_t write(const char* ptr, size_t size) override {
    return is_writable() ? retrying([&] { return ::send(fd_, ptr, size, MSG_NOSIGNAL); }) : -1;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return fd_; }

  // Zeroes what the request before has used; bytes of a request behind it
  // stay for its turn.
  void forget_read() noexcept { secure_wipe(buffer_, begin_); }
  bool has_buffered() const noexcept { return begin_ < end_; }

 private:
  int fd_;
  std::chrono::milliseconds read_limit_;
  std::chrono::milliseconds write_limit_;
  char buffer_[4096];
  std::size_t begin_ = 0, end_ = 0;
};

class WipedServer final : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    const auto read_limit = std::chrono::duration_cast<milliseconds>(seconds(read_timeout_sec_)) +
                            std::chrono::duration_cast<milliseconds>(std::chrono::microseconds(read_timeout_usec_));
    const auto write_limit = std::chrono::duration_cast<milliseconds>(seconds(write_timeout_sec_)) +
                             std::chrono::duration_cast<milliseconds>(std::chrono::microseconds(write_timeout_usec_));
    const auto idle = std::chrono::duration_cast<milliseconds>(seconds(keep_alive_timeout_sec_));
    {
      WipedStream stream(sock, read_limit, write_limit);
      for (std::size_t n = 0; n < keep_alive_max_count_; ++n) {
        if (n > 0 && !stream.has_buffered() && !wait_while_serving(sock, idle)) break;
        bool closed = false;
        const bool more = process_request(stream, n + 1 == keep_alive_max_count_, closed, [](httplib::Request&) {});
        stream.forget_read();
        wipe_stack_below();
        if (!more || closed) break;
      }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  // The next request's first byte, while the server is not stopping.
  bool wait_while_serving(int fd, std::chrono::milliseconds idle) const {
    const auto until = std::chrono::steady_clock::now() + idle;
    while (svr_sock_ != INVALID_SOCKET) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (wait_for(fd, POLLIN, std::min(left, std::chrono::milliseconds(100)))) return true;
    }
    return false;
  }
};

}  // namespace pemberdax::harness
