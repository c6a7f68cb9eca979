// The host's HTTP/1.1 server: connections on an event loop (Boost.Asio with
// Boost.Beast reading HTTP), blocking work on a bounded pool of
// worker threads (worker_pool.h).
//
// A connection costs memory only, never a thread: the loop threads wait on
// every socket at once. The library parses requests (keep-alive, pipelined
// requests, chunked bodies); http_read.h adds the host's own strictness. A
// reply (status line, the handler's headers, Content-Length, Connection,
// body) goes out in one send; the worker that served a request writes its
// reply itself and waits for the next request, so the loop is woken only
// by the client. Requests on a connection are served in order, one
// at a time. A connection is closed after `keep_alive_timeout` idle seconds,
// when a request's head has not arrived `header_timeout` seconds after its
// first byte, when its body has not arrived `body_timeout` seconds after
// the head, after its `keep_alive_requests`th request, and when a reply
// cannot be written within `write_timeout`. Deadlines are not timers: a
// connection writes its deadline down, and each loop looks over its
// connections every 100 ms, so a deadline is kept to within that.
//
// Limits (each counted in ConnectionStats):
// - Connections: at most `max_connections`, or as many as the descriptor
//   limit leaves room for once the host has opened everything else (the
//   limit less the descriptors open at Run, less a reserve for the stores,
//   the workers' outgoing calls and the logs). At the limit the server
//   stops accepting (clients wait in the listen queue, not in memory) and
//   closes the connections that have waited longest for their next
//   request, a few at a time, each loop its own oldest first, so that new
//   clients are served; it says so on standard error at most every 10 s.
//   Accepting that fails for want of descriptors (EMFILE, ENFILE) is
//   counted, sheds idle connections the same way and is tried again after
//   a close or 50 ms, never in a busy loop.
// - Replies to clients that do not read: a connection holds at most one
//   reply (its next request is read once its reply is in the kernel's
//   hands) and at most `max_head_bytes` + 4 KiB of what the client sent
//   ahead; the request's body and the handler's reply are let go before the
//   reply waits. Past `max_waiting_reply_bytes` of replies waiting for their
//   clients across the server, a connection whose next request came before
//   its client took the reply (pipelined) does not start that request until
//   the total falls back under it, unless the client has shown that it
//   reads (a reply of its waited and was then taken). Nothing read is
//   dropped and replies keep their order; clients that read are not held
//   up by those that do not.
// - Request bodies: a body over 64 KiB is read only while the large bodies
//   being read or served across the server leave it room within
//   `max_reading_body_bytes`; until then its connection waits, reading
//   nothing more (the kernel's buffers and TCP hold the client back), and
//   its room is made only as its bytes arrive. A parked connection goes on
//   when either total falls (at once, or at its loop's next sweep), and is
//   closed once it has waited `write_timeout` (for replies) or
//   `body_timeout` (for a body's room).
//
// The handler says which requests are cheap enough to serve on the loop
// (health, metrics); every other request goes to the pool. When the pool's
// queue is full the request is refused at once with 503.
#ifndef TARN_HOST_HTTP_HTTP_SERVER_H_
#define TARN_HOST_HTTP_HTTP_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/status.h"
#include "host/http/http.h"

namespace tarn::host::http {

// What the server calls for each request. Serve or Refuse, then Done, run
// one after the other on the same thread, so thread-local state set in one
// is there in the next. Calls for different requests may run at once on
// different threads.
class Handler {
 public:
  virtual ~Handler() = default;
  // On a loop thread, once the head of `head` (no body yet) has arrived:
  // the largest body this request may have. Must not block.
  virtual size_t BodyLimit(const Request& head) = 0;
  // Where a head is checked before its body is read: not at all, on the
  // loop's thread while quick (as ServeInline), or on the worker pool.
  enum class HeadCheck { kNone, kInline, kPool };
  // On a loop thread, once the head of `head` has arrived with a body of
  // `body_bytes` (declared, or the limit for a chunked one) still to read:
  // whether Admit must pass the head first, and where it runs. Must not
  // block.
  virtual HeadCheck ChecksHead(const Request&, size_t /*body_bytes*/) { return HeadCheck::kNone; }
  // Where ChecksHead said, before the body is read: true when the request
  // goes on (`response` is then dropped); false when it is refused on its
  // head alone: `response` holds the reply, Done follows on the same
  // thread, and the connection closes after the reply without reading the
  // body (what the client still sends is drained, as after a refusal).
  virtual bool Admit(const Request&, Response&) { return true; }
  // On a loop thread: true when the request is served there (it must not
  // block: no store, no network), false for the worker pool.
  virtual bool ServeOnLoop(const Request& request) = 0;
  // On a loop thread, for a request not served there: true when it may be
  // served on the loop's thread while it is quick (the server lets another
  // thread run the loop should it take long), false for the worker pool.
  virtual bool ServeInline(const Request&) { return false; }
  // On a loop thread, for a request ServeInline accepted, before it is
  // served: true when it would wait for something if it were served now.
  // The handler then calls `go_on` once, from any thread, when it would
  // wait no more, and the request is served then, inline while the loop
  // may still serve inline, else on the pool; meanwhile no thread is held
  // for it. It is served anyway after a second, or when the server stops.
  // False: it is served now. Must not block.
  virtual bool Defer(const Request&, std::function<void()> /*go_on*/) { return false; }
  // Fills in the reply to a request read in full. A HEAD request's reply
  // body is dropped by the server.
  virtual void Serve(const Request& request, Response& response) = 0;
  // Fills in the reply to a request refused: `response.status` is already
  // set (400, 413, 431, 501 or 505: the request was not read in full and
  // the connection closes after the reply; 503: the pool is busy), and
  // `request` holds what was parsed, if anything.
  virtual void Refuse(const Request& request, Response& response) = 0;
  // After Serve or Refuse, once the reply is complete (it is written next).
  virtual void Done(const Request& request, const Response& response) = 0;
};

struct ServerOptions {
  std::string address = "127.0.0.1";
  int port = 0;              // 0: any free port
  int loop_threads = 1;      // threads running the event loop
  int workers = 4;           // threads of the worker pool
  size_t queue_limit = 256;  // requests waiting for a worker, at most
  int keep_alive_requests = 1000;
  int keep_alive_timeout = 5;  // seconds
  int header_timeout = 10;     // seconds
  int body_timeout = 30;       // seconds
  int write_timeout = 10;      // seconds
  size_t max_body_bytes = 1 << 20;
  size_t max_head_bytes = 16 << 10;
  // Connections open at once; 0: as many as the descriptor limit leaves
  // room for (see above); otherwise the lower of the two.
  size_t max_connections = 0;
  // Bytes of replies waiting for clients that do not read, across the
  // server, before pipelined requests wait.
  size_t max_waiting_reply_bytes = size_t{32} << 20;
  // Bytes of request bodies over 64 KiB being read or served at once,
  // across the server; a head that asks for more waits until there is room
  // (a single body always gets it).
  size_t max_reading_body_bytes = size_t{64} << 20;
};

// What the server's limits did, for metrics and readiness. Counters count
// from the start.
struct ConnectionStats {
  size_t open = 0;                 // connections open now
  size_t limit = 0;                // connections allowed at once (known once Run began)
  uint64_t shed = 0;               // idle connections closed to make room for new clients
  uint64_t accept_failures = 0;    // accepts refused by the system: no descriptors
  size_t waiting_reply_bytes = 0;  // of replies waiting for their clients now
  size_t reading_body_bytes = 0;   // of large request bodies being read or served now
  uint64_t paused = 0;             // requests that waited for either total to fall
  // False while accepting has been impossible for a second or more: at the
  // connection limit with nothing idle to close, or out of descriptors.
  bool accepting = true;
};

// Not copyable. `handler` must outlive the server.
class Server {
 public:
  Server(ServerOptions options, Handler& handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. Returns the bound port, or Unavailable naming the
  // address and the fault.
  Result<int> Bind();
  // Serves until Stop(); requests being served then finish and are
  // answered before it returns. Fails when it was not bound.
  Status Run();
  // Safe from any thread, once Bind has succeeded.
  void Stop();

  // The worker pool: its size, threads running a request now, requests
  // waiting for one. Safe from any thread.
  int workers() const;
  int busy_workers() const;
  size_t queued_requests() const;
  // Safe from any thread.
  ConnectionStats connection_stats() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::host::http

#endif  // TARN_HOST_HTTP_HTTP_SERVER_H_
