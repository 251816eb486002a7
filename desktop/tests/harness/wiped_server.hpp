#pragma once

// The harness's HTTP server reads requests as the program wipes what it
// reads: through the bridge's wiped stream, zeroed as each request is
// done, and with the stack the library read the body on zeroed after it.

#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "pemberdax/base/secret.hpp"
#include "pemberdax/bridge/wiped_stream.hpp"

namespace pemberdax::harness {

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
    bridge::WipedStream::Options options;
    options.read_limit = read_limit;
    options.write_limit = write_limit;
    {
      bridge::WipedStream stream(sock, std::move(options));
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
      const auto slice = std::min(left, std::chrono::milliseconds(100));
      if (bridge::await_socket(fd, POLLIN, std::chrono::steady_clock::now() + slice)) return true;
    }
    return false;
  }
};

}  // namespace pemberdax::harness
