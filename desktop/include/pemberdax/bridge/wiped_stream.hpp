#pragma once

// The socket stream the bridge and the loopback harness read requests
// through. The HTTP library's own stream keeps the head and the first body
// bytes of every request in a heap block it frees as it is, so a request's
// arguments (a master password, a vault to save) stayed behind; this one
// reads through a buffer of its own that is zeroed when the stream ends and
// whenever its owner is done with a request.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace pemberdax::bridge {

// Polls for `events` until `until`; false on time-out or error.
bool await_socket(int fd, short events, std::chrono::steady_clock::time_point until);

class WipedStream final : public httplib::Stream {
 public:
  struct Options {
    // Each read waits at most this long, and not past `read_deadline`
    // (a whole request's deadline, so a byte now and then does not keep a
    // request open).
    std::optional<std::chrono::milliseconds> read_limit;
    std::chrono::steady_clock::time_point read_deadline = std::chrono::steady_clock::time_point::max();
    std::chrono::milliseconds write_limit{5000};
    // Told when a wait on the client begins (true) and ends (false); not
    // told when the socket is ready at once.
    std::function<void(bool waiting)> on_wait;
  };

  WipedStream(int fd, Options options) : fd_(fd), options_(std::move(options)) {}
  ~WipedStream() override;
  WipedStream(const WipedStream&) = delete;
  WipedStream& operator=(const WipedStream&) = delete;

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

  // A read ran into its limit or the deadline.
  bool timed_out() const noexcept { return timed_out_; }
  // Zeroes what has been read; bytes not yet read (a request pipelined
  // behind) stay for their turn.
  void forget_read() noexcept;
  bool has_buffered() const noexcept { return begin_ < end_; }

 private:
  std::chrono::steady_clock::time_point read_until() const;
  // Ready at once, or after a wait the owner is told of; false on
  // time-out or error.
  bool wait_for_client(short events, std::chrono::steady_clock::time_point until) const;

  int fd_;
  Options options_;
  char buffer_[4096];
  std::size_t begin_ = 0, end_ = 0;
  mutable bool timed_out_ = false;
};

}  // namespace pemberdax::bridge
