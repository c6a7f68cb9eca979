// The host's HTTP/1.1 server: a listening socket, an accepting thread, and
// a fixed pool of worker threads, each serving one connection at a time
// with blocking reads and writes, every request on it in turn.
//
// A request costs the worker one read (more only when the request arrives
// in pieces) and one write of the whole reply. Requests on a connection are
// served in order, pipelined ones too. A connection is closed after its
// `keep_alive_requests`th request, after `keep_alive_timeout` idle seconds,
// when a request is not read in full within `read_timeout` seconds of its
// first byte, and, so that no connection waits while idle ones hold every
// worker, after each reply while more accepted connections wait than there
// are idle workers.
#ifndef TARN_HOST_HTTP_SERVER_H_
#define TARN_HOST_HTTP_SERVER_H_

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>

#include "host/http.h"

namespace tarn::host::http {

// What the server calls for each request; on the worker thread that read
// it, so thread-local state set in Serve is there again in Done.
class Handler {
 public:
  virtual ~Handler() = default;
  // Fills in the reply to a request read in full. A HEAD request's reply
  // body is dropped by the server.
  virtual void Serve(const Request& request, Response& response) = 0;
  // Fills in the reply to a request refused before it was read in full:
  // `response.status` is already set (400, 413, 431, 501 or 505), and
  // `request` holds what was parsed, if anything. The connection is then
  // closed.
  virtual void Refuse(const Request& request, Response& response) = 0;
  // Called once the reply to a request served or refused has been written,
  // or failed to be.
  virtual void Done(const Request& request, const Response& response) = 0;
};

struct ServerOptions {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: any free port
  int threads = 16;
  int keep_alive_requests = 100;
  int keep_alive_timeout = 5;  // seconds
  int read_timeout = 10;       // seconds
  int write_timeout = 10;      // seconds
  size_t max_body_bytes = 1 << 20;
  size_t max_head_bytes = 16 << 10;
};

// Not copyable. `handler` must outlive the server.
class Server {
 public:
  Server(ServerOptions options, Handler& handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. Returns the port, or -1 with `*error` set.
  int Bind(std::string* error);
  // Serves until Stop(); requests being served then finish and are
  // answered before it returns. False when it was not bound.
  bool Run();
  // Safe from any thread (and a signal watcher), once Bind has succeeded.
  void Stop();

  // Workers serving a connection now.
  int busy_workers() const { return busy_.load(std::memory_order_relaxed); }

 private:
  class Connection;

  void Work();
  void Serve(int fd, std::string remote_addr);
  // More connections wait than there are idle workers to take them.
  bool Crowded() const {
    return waiting_.load(std::memory_order_relaxed) >
           static_cast<size_t>(options_.threads - busy_.load(std::memory_order_relaxed));
  }
  bool Register(int fd);
  void Unregister(int fd);

  const ServerOptions options_;
  Handler& handler_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> busy_{0};

  // Accepted connections waiting for a worker.
  std::mutex queue_mutex_;
  std::condition_variable queue_ready_;
  std::deque<std::pair<int, std::string>> queue_;
  std::atomic<size_t> waiting_{0};

  // Connections being served, so that Stop can end their reads.
  std::mutex open_mutex_;
  std::set<int> open_;
};

}  // namespace tarn::host::http

#endif  // TARN_HOST_HTTP_SERVER_H_
