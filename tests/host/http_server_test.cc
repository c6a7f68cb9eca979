// The HTTP server on its own, with handlers of the test's: connections go to
// the loops in turn; a client that stops reading its reply is dropped at the
// write deadline, while one that reads gets all of it; clients served on the pool meanwhile idle
// connections are swept at their deadline; a request served inline that
// takes long does not hold up its loop; replies without content carry no
// length; pipelined requests wait while too many reply bytes wait for
// their clients, and large bodies while others hold their room; a head
// refused before its body is answered without it; at the connection limit
// the oldest idle connections make room; a deferred request is served on
// its loop once its handler lets it go on, and one that says it will wait
// leaves its loop to another thread at once.
#include "host/http/http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/before_wait.h"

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

// A server of two loops whose handler notes the loop thread of each path,
// running until it goes, and the client connections opened on it.
class TwoLoops {
 public:
  TwoLoops() : server_(Options(), handler_) {
    const Result<int> port = server_.Bind();
    port_ = port.ok() ? *port : 0;
    thread_ = std::thread([this] { EXPECT_TRUE(server_.Run().ok()); });
  }
  ~TwoLoops() {
    for (const int fd : open_) {
      if (fd >= 0) close(fd);
    }
    server_.Stop();
    thread_.join();
  }
  TwoLoops(const TwoLoops&) = delete;
  TwoLoops& operator=(const TwoLoops&) = delete;

  // Connects and asks for `path` once; false when it was not answered.
  bool Ask(const std::string& path) {
    open_.push_back(Connect(port_));
    return AskOnce(open_.back(), path);
  }
  // Closes the `index`th connection Ask opened.
  void Leave(size_t index) {
    close(open_[index]);
    open_[index] = -1;
  }
  std::thread::id ThreadOf(const std::string& path) { return handler_.ThreadOf(path); }
  Server& server() { return server_; }

 private:
  static ServerOptions Options() {
    ServerOptions options;
    options.loop_threads = 2;
    return options;
  }

  LoopThreads handler_;
  Server server_;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> open_;
};

// Connections that come one at a time go to the loops in turn.
TEST(HttpServer, ConnectionsTakeTheLoopsInTurn) {
  TwoLoops loops;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(loops.Ask("/" + std::to_string(i))) << i;
  EXPECT_NE(loops.ThreadOf("/0"), loops.ThreadOf("/1"));
  for (int i = 2; i < 6; ++i) {
    EXPECT_EQ(loops.ThreadOf("/" + std::to_string(i)), loops.ThreadOf("/" + std::to_string(i % 2)))
        << i;
  }
}

// A new connection goes to the loop holding the fewest: after a loop's
// clients left, the next ones all go to it rather than to the loops in turn
// (which would leave the other loop the busier for good).
TEST(HttpServer, ConnectionsGoToTheLoopWithTheFewest) {
  TwoLoops loops;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(loops.Ask("/" + std::to_string(i))) << i;
  const std::thread::id first = loops.ThreadOf("/0");
  ASSERT_EQ(loops.ThreadOf("/2"), first);
  ASSERT_NE(loops.ThreadOf("/1"), first);
  // The first loop's two clients leave; wait until the server has let go
  // of their connections.
  loops.Leave(0);
  loops.Leave(2);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (loops.server().connection_stats().open > 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(loops.server().connection_stats().open, 2u);
  for (int i = 4; i < 6; ++i) {
    ASSERT_TRUE(loops.Ask("/" + std::to_string(i))) << i;
    EXPECT_EQ(loops.ThreadOf("/" + std::to_string(i)), first) << i;
  }
  // Even again: the next goes to either, the one after to the other.
  ASSERT_TRUE(loops.Ask("/6"));
  ASSERT_TRUE(loops.Ask("/7"));
  EXPECT_NE(loops.ThreadOf("/6"), loops.ThreadOf("/7"));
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

// A server of one loop and `workers` workers on `handler`, running on a
// thread of its own (the loop's own thread) until Stop or it goes.
class OneLoop {
 public:
  OneLoop(Handler& handler, int workers) : server_(Options(workers), handler) {
    const Result<int> port = server_.Bind();
    port_ = port.ok() ? *port : 0;
    thread_ = std::thread([this] { EXPECT_TRUE(server_.Run().ok()); });
  }
  ~OneLoop() { Stop(); }
  OneLoop(const OneLoop&) = delete;
  OneLoop& operator=(const OneLoop&) = delete;

  int port() const { return port_; }
  std::thread::id thread() const { return thread_.get_id(); }
  void Stop() {
    if (!thread_.joinable()) return;
    server_.Stop();
    thread_.join();
  }

 private:
  static ServerOptions Options(int workers) {
    ServerOptions options;
    options.loop_threads = 1;
    options.workers = workers;
    return options;
  }

  Server server_;
  int port_ = 0;
  std::thread thread_;
};

// One loop, serving inline: while one request takes long there, another
// thread runs the loop, so the loop's other clients are served meanwhile
// (on the pool), and the slow one is answered when it is done.
TEST(HttpServerConcurrency, AClientServedInlineForLongLeavesItsLoopToAnotherThread) {
  constexpr auto kSlow = std::chrono::milliseconds(1500);
  FixedReplies handler("ok", /*serve_inline=*/true, kSlow);
  OneLoop server(handler, 2);
  ASSERT_NE(server.port(), 0);

  std::atomic<bool> slow_answered{false};
  std::thread slow([&] {
    const int fd = Connect(server.port());
    slow_answered.store(AskOnce(fd, "/slow"));
    close(fd);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int fd = Connect(server.port());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(AskOnce(fd)) << i;
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(slow_answered.load());
  EXPECT_LT(took, kSlow / 2);
  close(fd);
  slow.join();
  EXPECT_TRUE(slow_answered.load());
}

// Serves every request inline, noting the thread each path was served on.
// Defers /later until the test lets it go on (GoOn), and /never for good
// (the server serves it anyway after a while); /wait says it is about to
// wait (tarn::WillWait) and /slow does not, and each then takes `slow`.
class DeferredReplies : public Handler {
 public:
  explicit DeferredReplies(std::chrono::milliseconds slow = std::chrono::milliseconds(0))
      : slow_(slow) {}
  size_t BodyLimit(const Request&) override { return 0; }
  bool ServeOnLoop(const Request&) override { return false; }
  bool ServeInline(const Request&) override { return true; }
  bool Defer(const Request& request, std::function<void()> go_on) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (request.path == "/later") go_on_ = std::move(go_on);
    return request.path == "/later" || request.path == "/never";
  }
  void Serve(const Request& request, Response& response) override {
    if (request.path == "/wait") tarn::WillWait();
    if (request.path == "/wait" || request.path == "/slow") std::this_thread::sleep_for(slow_);
    std::lock_guard<std::mutex> lock(mutex_);
    threads_[request.path] = std::this_thread::get_id();
    response.body = "ok";
  }
  void Refuse(const Request&, Response&) override {}
  void Done(const Request&, const Response&) override {}
  // Whether /later is deferred now; calls its go_on when `go_on` is set.
  bool Deferred(bool go_on) {
    std::function<void()> call;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!go_on_) return false;
      if (!go_on) return true;
      call = std::move(go_on_);
      go_on_ = nullptr;
    }
    call();
    return true;
  }
  bool Served(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.count(path) > 0;
  }
  std::thread::id ThreadOf(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_[path];
  }

 private:
  const std::chrono::milliseconds slow_;
  std::mutex mutex_;
  std::function<void()> go_on_;
  std::map<std::string, std::thread::id> threads_;
};

// One loop: a deferred request holds no thread and is served inline, on
// the loop's own thread, once its handler lets it go on, from another
// thread; meanwhile the loop serves others. One never let go on is served
// all the same, as are those deferred when the server stops.
TEST(HttpServerConcurrency, ADeferredRequestIsServedOnItsLoopOnceItsHandlerLetsItGoOn) {
  DeferredReplies handler;
  OneLoop server(handler, 1);
  ASSERT_NE(server.port(), 0);
  // Until the handler holds a deferred /later.
  const auto deferred = [&handler] {
    while (!handler.Deferred(/*go_on=*/false)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };

  std::atomic<bool> later_answered{false};
  std::thread later([&] {
    const int fd = Connect(server.port());
    later_answered.store(AskOnce(fd, "/later"));
    close(fd);
  });
  deferred();
  const int fd = Connect(server.port());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(AskOnce(fd, "/now")) << i;
  EXPECT_FALSE(handler.Served("/later"));
  EXPECT_FALSE(later_answered.load());
  ASSERT_TRUE(handler.Deferred(/*go_on=*/true));
  later.join();
  EXPECT_TRUE(later_answered.load());
  EXPECT_EQ(handler.ThreadOf("/later"), server.thread());
  EXPECT_EQ(handler.ThreadOf("/now"), server.thread());

  EXPECT_TRUE(AskOnce(fd, "/never"));
  close(fd);

  std::thread stopped([&] {
    const int other = Connect(server.port());
    EXPECT_TRUE(AskOnce(other, "/later"));
    close(other);
  });
  deferred();
  server.Stop();
  stopped.join();
}

// One loop, serving inline: a request that says it is about to wait has
// the loop run by another thread from then on, and the next request is
// served inline again; one that takes as long without saying so sends
// those that follow it to the pool for a while.
TEST(HttpServerConcurrency, ARequestThatSaysItWillWaitLeavesItsLoopAndInlineServingGoesOn) {
  struct Case {
    const char* path;
    bool next_inline;
  };
  for (const Case& c : {Case{"/wait", true}, Case{"/slow", false}}) {
    DeferredReplies handler(std::chrono::milliseconds(100));
    OneLoop server(handler, 1);
    ASSERT_NE(server.port(), 0);
    const int fd = Connect(server.port());
    ASSERT_TRUE(AskOnce(fd, c.path)) << c.path;
    // Past the stand-in's turn, in which the next request could come.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(AskOnce(fd, "/next")) << c.path;
    EXPECT_EQ(handler.ThreadOf(c.path), server.thread()) << c.path;
    EXPECT_EQ(handler.ThreadOf("/next") == server.thread(), c.next_inline) << c.path;
    close(fd);
  }
}

// Answers each request with its path as the body (or `big` bytes for
// /big, the status named by /status/N), on the pool; notes the paths served.
class PathReplies : public Handler {
 public:
  explicit PathReplies(size_t big = 0) : big_(big) {}
  size_t BodyLimit(const Request&) override { return size_t{1} << 20; }
  bool ServeOnLoop(const Request&) override { return false; }
  void Serve(const Request& request, Response& response) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      served_.push_back(request.path);
    }
    if (request.path.rfind("/status/", 0) == 0) {
      response.status = std::stoi(request.path.substr(8));
      return;
    }
    response.body = request.path == "/big" ? std::string(big_, 'x') : request.path;
  }
  void Refuse(const Request&, Response&) override {}
  void Done(const Request&, const Response&) override {}
  std::vector<std::string> served() {
    std::lock_guard<std::mutex> lock(mutex_);
    return served_;
  }

 private:
  const size_t big_;
  std::mutex mutex_;
  std::vector<std::string> served_;
};

// A server running on a thread of its own for the life of the object.
class Running {
 public:
  Running(ServerOptions options, Handler& handler) : server_(options, handler) {
    const Result<int> port = server_.Bind();
    if (port.ok()) port_ = *port;
    thread_ = std::thread([this] { EXPECT_TRUE(server_.Run().ok()); });
  }
  ~Running() {
    server_.Stop();
    thread_.join();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  int port() const { return port_; }
  Server& server() { return server_; }

 private:
  Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Polls `done` until it holds, for at most 5 s.
template <class Condition>
bool Eventually(Condition done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool SendAll(int fd, const std::string& bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads replies from `fd` until `count` have come whole or 20 s have
// passed; returns each one's body (per its Content-Length, none without).
std::vector<std::string> ReadReplies(int fd, size_t count, std::string* heads = nullptr) {
  std::vector<std::string> bodies;
  std::string got;
  size_t at = 0;
  char buffer[65536];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (bodies.size() < count && std::chrono::steady_clock::now() < until) {
    const size_t head_end = got.find("\r\n\r\n", at);
    if (head_end != std::string::npos) {
      const std::string head = got.substr(at, head_end + 4 - at);
      const size_t length_at = head.find("Content-Length: ");
      const size_t length =
          length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 16));
      if (got.size() >= head_end + 4 + length) {
        if (heads != nullptr) heads->append(head);
        bodies.push_back(got.substr(head_end + 4, length));
        at = head_end + 4 + length;
        continue;
      }
    }
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return bodies;
}

// A 304, a 204 and a 1xx carry no Content-Length (a 304's would have to be
// the length of what it stands for); other replies carry theirs, empty ones
// too.
TEST(HttpServer, RepliesWithoutContentCarryNoLength) {
  PathReplies handler;
  Running running(ServerOptions{}, handler);
  ASSERT_GT(running.port(), 0);
  const struct {
    int status;
    bool length;
  } cases[] = {{304, false}, {204, false}, {200, true}, {404, true}};
  const int fd = Connect(running.port());
  std::string request;
  for (const auto& c : cases)
    request += "GET /status/" + std::to_string(c.status) + " HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(SendAll(fd, request));
  std::string heads;
  ASSERT_EQ(ReadReplies(fd, std::size(cases), &heads).size(), std::size(cases)) << heads;
  size_t at = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const size_t end = heads.find("\r\n\r\n", at);
    const std::string head = heads.substr(at, end - at);
    at = end + 4;
    EXPECT_EQ(head.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << head;
    EXPECT_EQ(head.find("Content-Length") != std::string::npos, c.length) << head;
  }
  close(fd);
}

// While one client leaves a reply larger than the kernel's buffers unread,
// the replies waiting are past their bound: another client's pipelined
// requests are not started after the first one's reply, and go on, in
// order and all of them, once the first client reads.
TEST(HttpServerConcurrency, PipelinedRequestsWaitWhileRepliesWaitingArePastTheirBound) {
  constexpr size_t kBig = size_t{16} << 20;
  PathReplies handler(kBig);
  ServerOptions options;
  options.workers = 2;
  options.write_timeout = 60;
  options.max_waiting_reply_bytes = size_t{1} << 20;
  Running running(options, handler);
  ASSERT_GT(running.port(), 0);
  const auto stats = [&] { return running.server().connection_stats(); };

  const int reader = Connect(running.port());
  ASSERT_TRUE(SendAll(reader, "GET /big HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(
      Eventually([&] { return stats().waiting_reply_bytes > options.max_waiting_reply_bytes; }));
  // Past kBig less what the kernel holds, never more than the reply.
  EXPECT_LE(stats().waiting_reply_bytes, kBig);

  const int pipeliner = Connect(running.port());
  ASSERT_TRUE(SendAll(pipeliner,
                      "GET /p/1 HTTP/1.1\r\n\r\nGET /p/2 HTTP/1.1\r\n\r\n"
                      "GET /p/3 HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(ReadReplies(pipeliner, 1), std::vector<std::string>{"/p/1"});
  ASSERT_TRUE(Eventually([&] { return stats().paused >= 1; }));
  EXPECT_EQ(handler.served(), (std::vector<std::string>{"/big", "/p/1"}));

  ASSERT_EQ(ReadReplies(reader, 1), std::vector<std::string>{std::string(kBig, 'x')});
  EXPECT_EQ(ReadReplies(pipeliner, 2), (std::vector<std::string>{"/p/2", "/p/3"}));
  EXPECT_EQ(stats().waiting_reply_bytes, 0u);
  close(reader);
  close(pipeliner);
}

// A large body is read only while the large bodies being read leave it
// room: one arriving while another holds the room waits, then both are
// served.
TEST(HttpServerConcurrency, ALargeBodyWaitsForRoomAmongTheBodiesBeingRead) {
  PathReplies handler;
  ServerOptions options;
  options.max_reading_body_bytes = size_t{128} << 10;
  Running running(options, handler);
  ASSERT_GT(running.port(), 0);
  const auto stats = [&] { return running.server().connection_stats(); };
  const std::string body(size_t{100} << 10, 'b');
  const auto head = [&](const char* path) {
    return std::string("POST ") + path +
           " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  };

  const int first = Connect(running.port());
  ASSERT_TRUE(SendAll(first, head("/first") + body.substr(0, 1000)));
  ASSERT_TRUE(Eventually([&] { return stats().reading_body_bytes == body.size(); }));
  const int second = Connect(running.port());
  ASSERT_TRUE(SendAll(second, head("/second") + body));
  ASSERT_TRUE(Eventually([&] { return stats().paused >= 1; }));
  EXPECT_EQ(stats().reading_body_bytes, body.size());
  EXPECT_TRUE(handler.served().empty());

  ASSERT_TRUE(SendAll(first, body.substr(1000)));
  EXPECT_EQ(ReadReplies(first, 1), std::vector<std::string>{"/first"});
  EXPECT_EQ(ReadReplies(second, 1), std::vector<std::string>{"/second"});
  EXPECT_EQ(stats().reading_body_bytes, 0u);
  close(first);
  close(second);
}

// Checks the heads of /checked/... before their bodies are read, inline or
// on the pool: /checked/refuse is refused on its head.
class CheckedHeads : public PathReplies {
 public:
  explicit CheckedHeads(HeadCheck where) : where_(where) {}
  HeadCheck ChecksHead(const Request& head, size_t) override {
    return head.path.rfind("/checked/", 0) == 0 ? where_ : HeadCheck::kNone;
  }
  bool Admit(const Request& head, Response& response) override {
    if (head.path != "/checked/refuse") return true;
    response.status = 401;
    response.body = "refused";
    return false;
  }

 private:
  const HeadCheck where_;
};

// A head refused before its body is answered while the client has sent
// only the head, and its body takes no room; one admitted is read and served.
TEST(HttpServerConcurrency, AHeadRefusedBeforeItsBodyIsAnsweredWithoutIt) {
  for (const Handler::HeadCheck where : {Handler::HeadCheck::kInline, Handler::HeadCheck::kPool}) {
    CheckedHeads handler(where);
    ServerOptions options;
    options.workers = 2;
    Running running(options, handler);
    ASSERT_GT(running.port(), 0);
    const std::string body(size_t{100} << 10, 'b');
    const auto head = [&](const char* path) {
      return std::string("POST ") + path +
             " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    };

    const int refused = Connect(running.port());
    ASSERT_TRUE(SendAll(refused, head("/checked/refuse")));
    std::string heads;
    EXPECT_EQ(ReadReplies(refused, 1, &heads), std::vector<std::string>{"refused"});
    EXPECT_EQ(heads.rfind("HTTP/1.1 401 ", 0), 0u) << heads;
    EXPECT_NE(heads.find("Connection: close"), std::string::npos) << heads;
    EXPECT_EQ(running.server().connection_stats().reading_body_bytes, 0u);
    close(refused);

    const int admitted = Connect(running.port());
    ASSERT_TRUE(SendAll(admitted, head("/checked/ok") + body));
    EXPECT_EQ(ReadReplies(admitted, 1), std::vector<std::string>{"/checked/ok"});
    close(admitted);
    EXPECT_EQ(handler.served(), std::vector<std::string>{"/checked/ok"});
  }
}

// At the connection limit the connections that have waited longest for a
// request are closed to make room: a new client is served, and the closes
// are counted.
TEST(HttpServerConcurrency, AtTheConnectionLimitTheOldestIdleConnectionsMakeRoom) {
  PathReplies handler;
  ServerOptions options;
  options.loop_threads = 2;
  options.keep_alive_timeout = 60;
  options.max_connections = 8;
  Running running(options, handler);
  ASSERT_GT(running.port(), 0);
  std::vector<int> idle;
  for (int i = 0; i < 24; ++i) idle.push_back(Connect(running.port()));
  const int fresh = Connect(running.port());
  ASSERT_TRUE(SendAll(fresh, "GET /fresh HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(ReadReplies(fresh, 1), std::vector<std::string>{"/fresh"});
  const ConnectionStats stats = running.server().connection_stats();
  EXPECT_EQ(stats.limit, 8u);
  EXPECT_LE(stats.open, 8u);
  EXPECT_GE(stats.shed, 17u);
  // The first to come had waited longest: it was closed, with nothing sent.
  pollfd ready{idle.front(), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 5000), 1);
  char byte;
  EXPECT_EQ(recv(idle.front(), &byte, 1, MSG_DONTWAIT), 0);
  for (const int fd : idle) close(fd);
  close(fresh);
}

}  // namespace
}  // namespace tarn::host::http
