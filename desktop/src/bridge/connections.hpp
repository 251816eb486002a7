#pragma once

// How the bridge holds its connections. Any local process can connect, so
// a client that connects and sends nothing, or sends half a request (head
// or body) and stops, must cost only itself: each connection has a thread
// of its own, waits for its next request only so long, must deliver a
// request whole within a time limit (a byte now and then does not keep it
// open), and the number held at once is capped, the longest-waiting one
// making way for a newcomer. Internal to the bridge.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pemberdax/base/owned_thread.hpp"
#include "pemberdax/bridge/wiped_stream.hpp"

namespace pemberdax::bridge {

struct ConnectionLimits {
  std::chrono::milliseconds idle{5000};      // for the next request's first byte
  std::chrono::milliseconds request{10000};  // for a request's head and body, from its first byte
  std::chrono::milliseconds write{5000};     // for the answer to leave
  std::size_t max_connections = 256;
  std::size_t max_requests = 100;  // on one connection
  std::size_t send_buffer = 0;     // SO_SNDBUF; 0: the system's
  // Told of each new connection once the table has decided on it and the
  // sockets it closed are shut down: admitted (`made_room`: after closing
  // the one that waited longest) or refused.
  std::function<void(bool admitted, bool made_room)> on_entered;
};

struct HeldConnection {
  int fd;
  bool serving = false;
  bool evicted = false;  // shut down to make room; on its way out
  // Since it was accepted or its last request ended: a request trickled in
  // keeps its place in the queue, it does not renew it.
  std::chrono::steady_clock::time_point waiting_since;
};

// The connections held at once. A connection is waiting on its client (for
// its next request, or for more of one: head or body, or for the client to
// take the answer) or serving (its request's head is whole and its thread
// works on it); only a waiting one is closed to make room. A head being
// read is never serving, not even while its thread parses the bytes it
// has: the oldest one must not escape its turn by being busy at the moment
// a newcomer looks.
class ConnectionTable {
 public:
  using Ticket = std::list<HeldConnection>::iterator;

  explicit ConnectionTable(std::size_t max_connections) : max_(max_connections) {}

  // Admits a new connection, waiting. At the cap the one that has waited
  // longest (since it was accepted) is shut down for it (its thread then
  // ends; until it has left, its place counts as free, else a newcomer
  // would close a second one for the same place); with none waiting, when
  // the newcomer waited longer still, or once closing, the newcomer is
  // refused (nullopt). `made_room` tells whether one was shut down.
  std::optional<Ticket> enter(int fd, std::chrono::steady_clock::time_point since, bool* made_room = nullptr);
  // Waiting for its next request, from now.
  void waiting(Ticket t);
  // Waiting on its client within a request; its place stays as it was.
  void blocked(Ticket t);
  void serving(Ticket t);
  // Before the socket is closed: a held socket is shut down only by us.
  void leave(Ticket t);
  // Refuses newcomers and shuts every held socket down, so that each
  // thread ends at once.
  void close_all();
  bool closing() const;
  std::size_t held() const;

 private:
  mutable std::mutex mutex_;
  std::list<HeldConnection> held_;
  std::size_t max_;
  bool closing_ = false;
};

// A thread for every connection: threads are made as connections come and
// kept for the next ones; past `max_threads` connections wait their turn.
// A thread of its own makes them, never the accepting one: in a burst each
// new thread's stack took the accepting thread long enough that a caller
// who came early was accepted only after hundreds of others.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t max_threads);
  ~ConnectionThreads() override;

  void enqueue(std::function<void()> fn) override;
  // When the job the calling thread runs was queued (now, outside a job).
  static std::chrono::steady_clock::time_point queued_at();
  // Runs what is queued, then joins every thread.
  void shutdown() override;

 private:
  void work();
  void make_threads();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable needed_;  // for the maker: more jobs than threads to take them
  struct Job {
    std::function<void()> run;
    std::chrono::steady_clock::time_point queued;
  };
  std::deque<Job> jobs_;
  std::vector<OwnedStackThread> threads_;
  std::size_t idle_ = 0;
  std::size_t starting_ = 0;  // made, not yet waiting for a job
  std::size_t max_threads_;
  bool shutdown_ = false;
  std::thread maker_;  // last: started once the rest is set
};

// Waits for the socket to become readable (data, its end, or a shutdown).
bool wait_readable(int fd, std::chrono::milliseconds limit);

// Reads one request from the stream and answers it (the library's request
// step): `last` asks it to close after answering, it sets `closed` when the
// client asked so, and returns false when the connection is to end.
// It calls `head_read()` once the head is parsed: from there the request
// is served, and waits on the client only within its body or answer.
//
// Each request has a stream of its own: every read waits at most until the
// request's deadline, every write at most the write limit, and while it
// waits on the client the connection may be closed to make room. The body
// is read through it as the head is, so a body sent slowly costs what a
// head sent slowly costs. Bytes read beyond the request are dropped (and
// wiped) with it, so requests pipelined behind another are never answered.
using ServeOne =
    std::function<bool(WipedStream& stream, const std::function<void()>& head_read, bool last, bool& closed)>;

// Serves a new connection until it ends, within the limits, then closes it.
void hold_connection(int fd, ConnectionTable& table, const ConnectionLimits& limits, const ServeOne& serve);

}  // namespace pemberdax::bridge
