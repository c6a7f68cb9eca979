// Inside the HTTP server of http_server.h: the server's shared state
// (Server::Impl: the listening socket, the accepting and its limits, the
// totals the connections count into, the worker pool), and the clock its
// deadlines are kept on. The event loops are loop.h's, the connections
// connection.h's. Included only by the server's own files.
#ifndef TARN_HOST_HTTP_SERVER_IMPL_H_
#define TARN_HOST_HTTP_SERVER_IMPL_H_

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "host/http/allocator.h"
#include "host/http/http_server.h"
#include "host/http/worker_pool.h"

namespace tarn::host::http {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

// Deadlines and the times they are measured from are Clock ticks.
using Clock = std::chrono::steady_clock;
inline constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::max();
constexpr Clock::rep Ticks(Clock::duration duration) { return duration.count(); }
inline Clock::rep NowTicks() { return Clock::now().time_since_epoch().count(); }

class Server::Impl {
 public:
  class Connection;
  class Loop;

  Impl(ServerOptions options, Handler& handler)
      : options_(std::move(options)),
        handler_(handler),
        loops_(MakeLoops(std::max(options_.loop_threads, 1))),
        acceptor_(FirstLoop()),
        retry_(FirstLoop()),
        watch_(FirstLoop()),
        pool_(options_.workers, options_.queue_limit, TidyForEachWorker()) {}

  Result<int> Bind();
  Status Run();
  void Stop();

  const ServerOptions& options() const { return options_; }
  Handler& handler() { return handler_; }
  WorkerPool& pool() { return pool_; }
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

  // Returns free memory to the system soon. Where each thread holds its
  // own (mimalloc), each gives back what its heap holds free: the pool's
  // threads when they next have no task, each loop in its next turn
  // (request bodies are read there). Otherwise one worker gives back the
  // process's, at most one such task waiting at a time.
  void TrimSoon();

  // Counts the connections open; each counts itself in and out. A close
  // while accepting waits for room lets it go on.
  void Opened() { open_connections_.fetch_add(1, std::memory_order_relaxed); }
  void Closed() {
    const size_t open = open_connections_.fetch_sub(1, std::memory_order_relaxed) - 1;
    if (stopping() || !accept_paused_.load() || open >= limit_.load(std::memory_order_relaxed)) {
      return;
    }
    if (resume_posted_.exchange(true)) return;
    net::post(FirstLoop(), [this] {
      resume_posted_.store(false);
      ResumeAccepting();
    });
  }

  // Replies waiting for their clients, across the server.
  void RepliesWaiting(size_t bytes) { waiting_reply_bytes_.fetch_add(bytes); }
  void RepliesTaken(size_t bytes) {
    waiting_reply_bytes_.fetch_sub(bytes);
    WakeParked();
  }
  // Counts the connections parked on the loops, which a fall in either
  // total wakes.
  void Parked() { parked_.fetch_add(1); }
  void Unparked() { parked_.fetch_sub(1); }
  void WakeParked();
  bool RepliesOverLimit() const {
    return waiting_reply_bytes_.load(std::memory_order_relaxed) > options_.max_waiting_reply_bytes;
  }
  void CountPaused() { paused_requests_.fetch_add(1, std::memory_order_relaxed); }
  // Room for a body of `bytes` among the bodies being read: false when
  // others hold the room (one alone always gets it).
  bool TakeBodyRoom(size_t bytes) {
    size_t reading = reading_body_bytes_.load();
    do {
      if (reading > 0 && reading + bytes > options_.max_reading_body_bytes) return false;
    } while (!reading_body_bytes_.compare_exchange_weak(reading, reading + bytes));
    return true;
  }
  void GiveBackBodyRoom(size_t bytes) {
    reading_body_bytes_.fetch_sub(bytes);
    WakeParked();
  }

  ConnectionStats Stats() const;

 private:
  static std::vector<std::unique_ptr<Loop>> MakeLoops(int count);
  static std::function<void()> TidyForEachWorker() {
    if (!FreeMemoryIsPerThread()) return {};
    return [] { ReturnFreeMemory(); };
  }
  net::io_context& FirstLoop();

  // Waits for the next connection on the first loop, then takes it and
  // those waiting with it.
  void Accept();
  // Takes, without waiting, up to kAcceptBatch connections already waiting.
  // Returns the error that ended it; none when none was waiting.
  beast::error_code AcceptWaiting();
  // Serves an accepted connection on `loop`, the loop in turn, and passes
  // the turn to the next.
  void Adopt(Loop& loop, tcp::socket socket);
  bool AtLimit() const {
    return open_connections_.load(std::memory_order_relaxed) >= limit_.load();
  }
  // On the first loop: stops accepting until a connection closes (or
  // kAcceptRetry has passed), and has the loops close idle connections.
  void PauseAccepting(const char* why);
  void ResumeAccepting();
  // Has each loop close its share of `count` idle connections, oldest first.
  void ShedIdle(size_t count);
  // At most every kLimitLogEvery, a line on standard error.
  void LogLimit(const char* why);
  // The loop the next connection goes to: the one with the fewest
  // connections, the first in turn among equals. By turn alone, the loops
  // whose connections are served fastest would lose them fastest (at the
  // keep-alive limit) and the busiest would gather a third of the new ones
  // each time, until it held most. The turn passes only with a connection,
  // or with two loops every connection that came alone would go to one.
  Loop& LoopInTurn();
  // Moves `socket`, accepted on the first loop's context, to `loop`'s.
  // False, the socket left where it was, when the system would not let go
  // of it.
  bool MoveTo(Loop& loop, tcp::socket& socket);
  void CancelConnections();
  void WatchStop(std::chrono::steady_clock::time_point until);

  const ServerOptions options_;
  Handler& handler_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> trim_pending_{false};  // without per-thread heaps
  bool bound_ = false;
  std::atomic<size_t> open_connections_{0};
  std::vector<std::unique_ptr<Loop>> loops_;
  size_t next_loop_ = 0;  // the loop the next connection goes to
  tcp::acceptor acceptor_;
  net::steady_timer retry_;  // accepting again after running out of descriptors

  // Connections allowed at once; set as Run begins.
  std::atomic<size_t> limit_{std::numeric_limits<size_t>::max()};
  bool accept_pending_ = false;             // the first loop's: an accept is waited for
  std::atomic<bool> accept_paused_{false};  // waiting for room
  std::atomic<bool> resume_posted_{false};
  // Since when accepting has waited for room, without an accept since (0: none).
  std::atomic<Clock::rep> paused_since_{0};
  std::atomic<int> sheds_running_{0};  // loops still closing idle connections
  size_t next_shed_loop_ = 0;          // the first loop's
  Clock::rep logged_at_ = 0;           // the first loop's: the last limit line
  uint64_t unlogged_failures_ = 0;     // the first loop's
  std::atomic<uint64_t> shed_{0};
  std::atomic<uint64_t> accept_failures_{0};
  std::atomic<size_t> waiting_reply_bytes_{0};
  std::atomic<uint64_t> paused_requests_{0};
  std::atomic<size_t> reading_body_bytes_{0};
  std::atomic<size_t> parked_{0};
  net::steady_timer watch_;  // a stop waiting for the last connection
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work_;
  WorkerPool pool_;
};

}  // namespace tarn::host::http

#endif  // TARN_HOST_HTTP_SERVER_IMPL_H_
