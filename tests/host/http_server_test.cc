// The HTTP server on its own, with handlers of the test's: connections go to
// the loops in turn; a client that stops reading its reply is dropped at the
// write deadline, while one that reads gets all of it; clients served on the pool meanwhile idle
// connections are swept at their deadline; a request served inline that
// takes long does not hold up its loop.
#include "host/http/http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarn::host::http {
namespace {

// Larger than what the kernel buffers on both sides can hold.
constexpr size_t kReplyBytes = size_t{32} << 20;

// Answers every request with the same body: on the pool, or inline when
// `inline_` is set; a request for /slow takes `slow` first.
class FixedReplies : public Handler {
 public:
  explicit FixedReplies(std::string body, bool serve_inline = false,
                        std::chrono::milliseconds slow = std::chrono::milliseconds(0))
      : body_(std::move(body)), inline_(serve_inline), slow_(slow) {}
  size_t BodyLimit(const Request&) override { return 0; }
  bool ServeOnLoop(const Request&) override { return false; }
  bool ServeInline(const Request&) override { return inline_; }
  void Serve(const Request& request, Response& response) override {
    if (request.path == "/slow") std::this_thread::sleep_for(slow_);
    response.body = body_;
  }
  void Refuse(const Request&, Response&) override {}
  void Done(const Request&, const Response&) override {}

 private:
  const std::string body_;
  const bool inline_;
  const std::chrono::milliseconds slow_;
};

// Answers "ok" on the thread running the loop, and notes which thread that
// was for each path.
class LoopThreads : public Handler {
 public:
  size_t BodyLimit(const Request&) override { return 0; }
  bool ServeOnLoop(const Request&) override { return true; }
  bool ServeInline(const Request&) override { return false; }
  void Serve(const Request& request, Response& response) override {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_[request.path] = std::this_thread::get_id();
    response.body = "ok";
  }
  void Refuse(const Request&, Response&) override {}
  void Done(const Request&, const Response&) override {}
  std::thread::id ThreadOf(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_[path];
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::thread::id> threads_;
};

// A client socket with a small receive buffer, connected to `port`.
int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until the server ends the stream (or resets it), for at most 20 s.
// Returns the bytes read.
size_t ReadUntilClosed(int fd) {
  size_t total = 0;
  char buffer[65536];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 1000) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  return total;
}

TEST(HttpServer, AClientThatStopsReadingIsDroppedAtTheWriteDeadline) {
  FixedReplies handler(std::string(kReplyBytes, 'x'));
  ServerOptions options;
  options.workers = 1;
  options.write_timeout = 1;
  Server server(options, handler);
  const Result<int> port = server.Bind();
  ASSERT_TRUE(port.ok());
  std::thread loop([&server] { ASSERT_TRUE(server.Run().ok()); });

  struct Case {
    const char* name;
    std::chrono::milliseconds pause;  // before the client reads
    bool whole;                       // it gets the whole reply
  } cases[] = {
      {"reads at once", std::chrono::milliseconds(0), true},
      {"reads after the deadline", std::chrono::milliseconds(2500), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = Connect(*port);
    ASSERT_GE(fd, 0);
    const std::string request = "GET / HTTP/1.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::this_thread::sleep_for(c.pause);
    const size_t got = ReadUntilClosed(fd);
    close(fd);
    EXPECT_EQ(got > kReplyBytes, c.whole) << got << " bytes";
  }
  server.Stop();
  loop.join();
}

// Sends one request for `path` on `fd` and reads its reply; true when it
// is a 200 "ok".
bool AskOnce(int fd, const std::string& path = "/") {
  const std::string request = "GET " + path + " HTTP/1.1\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return false;
  }
  std::string reply;
  char buffer[512];
  while (reply.size() < 6 || reply.compare(reply.size() - 6, 6, "\r\n\r\nok") != 0) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 5000) <= 0) return false;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    reply.append(buffer, static_cast<size_t>(n));
  }
  return reply.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
}

// Connections that come one at a time go to the loops in turn.
TEST(HttpServer, ConnectionsTakeTheLoopsInTurn) {
  LoopThreads handler;
  ServerOptions options;
  options.loop_threads = 2;
  Server server(options, handler);
  const Result<int> port = server.Bind();
  ASSERT_TRUE(port.ok());
  std::thread loop([&server] { ASSERT_TRUE(server.Run().ok()); });
  std::vector<int> open;
  for (int i = 0; i < 6; ++i) {
    open.push_back(Connect(*port));
    ASSERT_TRUE(AskOnce(open.back(), "/" + std::to_string(i))) << i;
  }
  EXPECT_NE(handler.ThreadOf("/0"), handler.ThreadOf("/1"));
  for (int i = 2; i < 6; ++i) {
    EXPECT_EQ(handler.ThreadOf("/" + std::to_string(i)),
              handler.ThreadOf("/" + std::to_string(i % 2)))
        << i;
  }
  for (const int fd : open) close(fd);
  server.Stop();
  loop.join();
}

TEST(HttpServerConcurrency, ClientsAreServedWhileIdleConnectionsAreSwept) {
  FixedReplies handler("ok");
  ServerOptions options;
  options.loop_threads = 2;
  options.workers = 3;
  options.keep_alive_requests = 1000000;
  options.keep_alive_timeout = 1;
  Server server(options, handler);
  const Result<int> port = server.Bind();
  ASSERT_TRUE(port.ok());
  std::thread loop([&server] { ASSERT_TRUE(server.Run().ok()); });

  // Connections that never send: each is closed at its idle deadline while
  // the clients below keep the workers and loops busy.
  std::vector<int> idle;
  for (int i = 0; i < 16; ++i) idle.push_back(Connect(*port));
  std::atomic<int> failures{0};
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&] {
      const int fd = Connect(*port);
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1600);
      while (std::chrono::steady_clock::now() < until) {
        if (!AskOnce(fd)) {
          failures.fetch_add(1);
          break;
        }
        served.fetch_add(1);
      }
      close(fd);
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(served.load(), 0);
  for (const int fd : idle) {
    char byte;
    pollfd ready{fd, POLLIN, 0};
    EXPECT_EQ(poll(&ready, 1, 2000), 1);
    EXPECT_EQ(recv(fd, &byte, 1, MSG_DONTWAIT), 0);  // closed, nothing sent
    close(fd);
  }
  server.Stop();
  loop.join();
}

// One loop, serving inline: while one request takes long there, another
// thread runs the loop, so the loop's other clients are served meanwhile
// (on the pool), and the slow one is answered when it is done.
TEST(HttpServerConcurrency, AClientServedInlineForLongLeavesItsLoopToAnotherThread) {
  constexpr auto kSlow = std::chrono::milliseconds(1500);
  FixedReplies handler("ok", /*serve_inline=*/true, kSlow);
  ServerOptions options;
  options.loop_threads = 1;
  options.workers = 2;
  Server server(options, handler);
  const Result<int> port = server.Bind();
  ASSERT_TRUE(port.ok());
  std::thread loop([&server] { ASSERT_TRUE(server.Run().ok()); });

  std::atomic<bool> slow_answered{false};
  std::thread slow([&] {
    const int fd = Connect(*port);
    slow_answered.store(AskOnce(fd, "/slow"));
    close(fd);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int fd = Connect(*port);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(AskOnce(fd)) << i;
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(slow_answered.load());
  EXPECT_LT(took, kSlow / 2);
  close(fd);
  slow.join();
  EXPECT_TRUE(slow_answered.load());
  server.Stop();
  loop.join();
}

}  // namespace
}  // namespace tarn::host::http
