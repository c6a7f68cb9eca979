// One connection of the HTTP server (see the class comment below).
// Included only by the server's own files.
#ifndef TARN_HOST_HTTP_CONNECTION_H_
#define TARN_HOST_HTTP_CONNECTION_H_

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/http/http.h"
#include "host/http/http_read.h"
#include "host/http/server_impl.h"

namespace tarn::host::http {

// What a connection may hold of what its client sent ahead of the request
// being served, beyond the largest head.
inline constexpr size_t kReadAhead = size_t{4} << 10;
// What a drain after a refusal reads at a time.
inline constexpr size_t kDrainRead = size_t{16} << 10;

// One accepted connection: its socket, the bytes read ahead, and the request
// being served. Runs on the thread running its loop; while the request is
// served (by a worker, or inline by the loop's own thread) no operation of
// the connection is pending, so the serving thread may use the request and
// reply alone until it hands the connection back to the loop.
class Server::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  // What a parked connection waits for: room among the replies or the
  // bodies, or its handler to let its request go on (Handler::Defer).
  enum class Waits { kNothing, kReplies, kBodyRoom, kHandler };

  // Counted by the server and by `loop` from here until it is destroyed.
  Connection(Impl& server, Loop& loop, tcp::socket socket, std::string remote_addr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start();

  // On the loop's thread: ends the connection if it is waiting for a
  // request or reading one; one being served or answered finishes first.
  void CancelIfWaiting();

  // On the loop's thread: since when the connection has waited for its
  // next request (Clock ticks), 0 when it is not waiting for one.
  Clock::rep idle_since() const { return idle_since_.load(std::memory_order_relaxed); }
  // On the loop's thread: ends the connection if it is still waiting for
  // its next request; true when it did.
  bool Shed();

  // On the loop's thread, for a parked connection: goes on when the total
  // it waits for has room, ends when the server stops or its wait is over;
  // false while it still has to wait.
  bool ResumeIfRoom(bool all);

  // From any thread, for a connection parked for its handler: it may go on
  // (ResumeIfRoom lets it).
  void MayGoOn() { may_go_on_.store(true); }

  // On the loop's thread, from its sweep: ends what the connection is
  // waiting for once its deadline has passed; the operation's handler then
  // closes it.
  void ExpireAt(Clock::rep now);

 private:
  // What is waited for from now on must be done within `timeout`.
  void ExpiresAfter(Clock::duration timeout);
  void ExpiresNever() { deadline_.store(kNoDeadline, std::memory_order_relaxed); }

  void CancelOperations();

  // Waits for the first byte of the next request, at most the idle time.
  // A request sent before its client took the reply before it (pipelined)
  // waits while the replies waiting across the server are over their
  // limit, unless the client has shown that it reads: a reply of its had
  // to wait and was then taken. Otherwise a reader would wait for the
  // write deadline of those that do not. (On the loop: a worker comes here
  // only with nothing read ahead.)
  void WaitForRequest();

  // Keeps what was read ahead, in a buffer no larger than it, until the
  // total it waits for falls: at most the write deadline for replies (as
  // long as a client is given to take one) and the body deadline for a
  // body's room; then the connection ends.
  void Park(Waits what);

  // The head must be complete within the header deadline from its first byte.
  void ReadHead();

  // `head_bytes`: the size of the head the parser took.
  void OnHead(const beast::error_code& ec, size_t head_bytes);

  bool TakeBodyRoom();
  void GiveBackBodyRoom();

  // Has the handler admit the head before its body is read, where `where`
  // says; the body is read once it is admitted.
  void AdmitHead(Handler::HeadCheck where);
  // On the thread admitting it.
  void Admit();
  // On the loop: the body, or the refusal.
  void OnAdmitted();
  // Reads the body once the bodies being read leave room for it.
  void ReadBodyWhenRoom();

  void ContinueBody();

  void ReadBody();

  // Serves the request read in full: on the loop when the handler says so,
  // else on the pool, or refused at once when the pool's queue is full.
  void Dispatch();

  void ServeHere();

  // On the loop's own thread: serves the request there (Loop::ServeInline)
  // and answers it.
  void ServeInline();

  // Has the pool serve the request, or refuses it with 503 when its queue
  // is full.
  void ServeOnPool();

  // Parks the connection until its handler lets the request go on, when
  // the handler defers it (Handler::Defer); false when it does not.
  bool Defer();

  // The deferred request goes on: served inline while the loop may, else on
  // the pool.
  void GoOn();

  // A request that cannot be read in full is answered, then the connection
  // closes.
  void Refuse(int status);

  void Write();

  // Writes what the socket takes of `out_` without waiting; a socket that
  // has no room is no error.
  size_t WriteNow(beast::error_code& ec);

  // On the loop: the rest of the reply, `out_`, goes out as the client
  // reads it; until then it counts among the replies waiting.
  void WaitForClient();

  // On the worker that served the request, which holds the connection
  // alone: writes the reply itself without blocking and, when all of it
  // went and the connection stays open, waits for the next request from
  // here, so that the loop is not woken to do either. Anything else (a
  // held reply, a reply the socket has no room for, a pipelined request,
  // a closing connection) goes back to the loop.
  void WriteFromWorker();

  template <class Step>
  void PostToLoop(Step step) {
    net::post(socket_.get_executor(),
              [self = shared_from_this(), step = std::move(step)] { step(); });
  }

  // Counts the request and puts the whole reply, head and body, in `out_`
  // for one send. The request and the handler's reply are let go: a reply
  // may wait long for a client that does not read.
  void PrepareReply();

  // Forgets the request just answered; between requests a connection
  // keeps no large reply buffer.
  void Reset();

  void OnWritten(const beast::error_code& ec);

  void Drain();

  void DrainMore();

  // Ends the connection once the last reference goes: the reply is sent,
  // so the peer is told no more follows.
  void Close();

  Impl& server_;
  const ServerOptions& options_;
  Loop& loop_;
  tcp::socket socket_;
  // When what the connection waits for must be done, as Clock ticks;
  // kNoDeadline while nothing is waited for.
  std::atomic<Clock::rep> deadline_{kNoDeadline};
  const std::string remote_addr_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Request request_;
  Response response_;
  std::string out_;  // the reply being written
  // Held while a worker starts the next read, so a stop's cancel from the
  // loop does not meet it half done.
  std::mutex start_mutex_;
  std::optional<net::steady_timer> hold_;  // while a reply waits to be written
  // Since when the connection waits for its next request's first byte (0:
  // it does not); written under start_mutex_ by a worker.
  std::atomic<Clock::rep> idle_since_{0};
  size_t waiting_ = 0;                  // bytes of out_ counted as waiting
  size_t body_bytes_ = 0;               // the room the body being read needs
  size_t body_room_ = 0;                // the room it holds
  Waits waits_for_ = Waits::kNothing;   // while parked
  std::atomic<bool> may_go_on_{false};  // the handler let the deferred request go on
  bool out_of_time_ = false;            // parked past its deadline
  bool reads_ = false;                  // a reply had to wait for the client, which then took it
  bool reading_ = false;                // waiting for or reading a request
  bool keep_alive_ = false;
  bool close_after_ = false;
  bool keep_ = false;
  bool large_ = false;
  bool admitted_ =
      false;  // the handler admitted the head (AdmitHead)  // this request or its reply was large
  int served_ = 0;
  size_t drained_ = 0;
};

}  // namespace tarn::host::http

#endif  // TARN_HOST_HTTP_CONNECTION_H_
