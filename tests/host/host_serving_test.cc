// The host's serving core end to end: slow and idle connections are closed
// at their deadlines without holding anyone up, a full worker queue is
// answered "busy" at once while health stays up, and requests over their
// limits are refused before the module (or, for a login, before the body
// is even read); at the descriptor limit the oldest idle connections make
// room for new clients.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/host_process.h"

namespace tarn::host_test {
namespace {

using Clock = std::chrono::steady_clock;

std::string CallBody(const std::string& method, const Json::Value& params) {
  Json::Value body(Json::objectValue);
  body["api"] = method == "slow" ? "Test.Faulty" : "Test.Echo";
  body["version"] = 1;
  body["method"] = method;
  body["params"] = params;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, body);
}

// A loopback connection driven byte by byte.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  bool Send(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Reads what has arrived within `wait`; false once the host has closed.
  bool Read(std::chrono::milliseconds wait, std::string* got) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    got->append(buffer, static_cast<size_t>(n));
    return true;
  }

  // Sends `trickle` one byte every 100 ms, over and over, until the host
  // closes the connection or `limit` has passed. True when it closed.
  bool TrickleUntilClosed(const std::string& trickle, std::chrono::seconds limit,
                          std::string* got) {
    const Clock::time_point end = Clock::now() + limit;
    for (size_t i = 0; Clock::now() < end; ++i) {
      if (!trickle.empty() && !Send(trickle.substr(i % trickle.size(), 1))) return true;
      if (!Read(std::chrono::milliseconds(100), got)) return true;
    }
    return false;
  }

 private:
  int fd_;
  bool connected_ = false;
};

class HostServing : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> extra) {
    AddUser(data_.path(), "alice", "alice-password-1");
    std::vector<std::string> args = TestHostArgs(data_.path());
    args.insert(args.end(), {"--module", TEST_MODULE_GOOD});
    args.insert(args.end(), extra.begin(), extra.end());
    host_ = std::make_unique<HostProcess>(args);
    ASSERT_TRUE(host_->running()) << host_->log();
    token_ = host_->Login("alice", "alice-password-1");
    ASSERT_FALSE(token_.empty());
  }

  void ExpectServing() {
    Json::Value reply;
    EXPECT_EQ(host_->Get("/healthz", {}, &reply), 200);
    EXPECT_EQ(host_->Post("/webapi/entry", CallBody("echo", Json::Value(Json::objectValue)),
                          Bearer(token_), &reply),
              200);
  }

  TempDir data_;
  std::unique_ptr<HostProcess> host_;
  std::string token_;
};

// A deadline runs from the first byte of the head (or of the body), not from
// the last byte read: a client that keeps sending a byte at a time is closed
// all the same. The limit each case is given is far past its deadline.
TEST_F(HostServing, SlowAndIdleConnectionsAreClosedAtTheirDeadlines) {
  ASSERT_NO_FATAL_FAILURE(
      Start({"--header-timeout", "1", "--body-timeout", "1", "--keep-alive-timeout", "1"}));
  const std::string auth = "Authorization: Bearer " + token_ + "\r\n";
  struct Case {
    const char* name;
    std::string first;    // sent at once
    std::string trickle;  // then a byte at a time
    bool answered;        // a reply comes before the close
  } cases[] = {
      {"idle from the start", "", "", false},
      {"idle after a reply", "GET /healthz HTTP/1.1\r\n\r\n", "", true},
      {"head trickled", "GET /healthz HTTP/1.1\r\n", "X-Slow: 1\r\n", false},
      {"body trickled", "POST /webapi/entry HTTP/1.1\r\n" + auth + "Content-Length: 100000\r\n\r\n",
       " ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(host_->port());
    ASSERT_TRUE(connection.connected());
    if (!c.first.empty()) {
      ASSERT_TRUE(connection.Send(c.first));
    }
    std::string got;
    EXPECT_TRUE(connection.TrickleUntilClosed(c.trickle, std::chrono::seconds(6), &got));
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0) == 0, c.answered) << got;
  }
  ExpectServing();
}

// Slow connections hold no worker: with one worker, a crowd of them
// leaves every request served at once.
TEST_F(HostServing, SlowConnectionsHoldNoWorker) {
  ASSERT_NO_FATAL_FAILURE(Start({"--threads", "1"}));
  std::vector<std::unique_ptr<RawConnection>> crowd;
  for (int i = 0; i < 50; ++i) {
    crowd.push_back(std::make_unique<RawConnection>(host_->port()));
    ASSERT_TRUE(crowd.back()->Send("POST /webapi/entry HTTP/1.1\r\nContent-Length: 10\r\n"));
  }
  ExpectServing();
}

// One loop, one worker and room for one request in the queue: the first
// slow call is served on the loop's thread until the loop moves on without
// it, the second by the worker, the third waits; a fourth while all are
// taken is answered 503 at once, with Retry-After; health is served on the
// event loop all along, and the taken ones finish.
TEST_F(HostServing, AFullQueueIsAnsweredBusyAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Start({"--loop-threads", "1", "--threads", "1", "--queue-limit", "1"}));
  const std::string slow = CallBody("slow", Json::Value(Json::objectValue));
  std::vector<int> statuses(3, 0);
  std::vector<std::thread> taken;
  for (int i = 0; i < 3; ++i) {
    taken.emplace_back([&, i] {
      Json::Value reply;
      statuses[i] = host_->Post("/webapi/entry", slow, Bearer(token_), &reply);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  httplib::Client client("127.0.0.1", host_->port());
  auto busy = client.Post("/webapi/entry", Bearer(token_), slow, "application/json");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->get_header_value("Retry-After"), "1");
  EXPECT_NE(busy->body.find(R"("code":8015)"), std::string::npos) << busy->body;
  Json::Value health;
  EXPECT_EQ(host_->Get("/healthz", {}, &health), 200);
  for (std::thread& t : taken) t.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));
  ExpectServing();
}

// Past its limit a request gets the too-large error (8008, 413) before the
// module runs; a login body, or any body of a request naming no session,
// past the small limit is refused from its head alone, without the body
// being sent.
TEST_F(HostServing, RequestsOverTheirLimitsAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Start({"--max-json-elements", "100", "--max-login-body-bytes", "256"}));
  Json::Value many(Json::arrayValue);
  for (int i = 0; i < 100; ++i) many.append(i);
  Json::Value too_many(Json::objectValue);
  too_many["data"] = many;
  Json::Value fits(Json::objectValue);
  fits["data"] = Json::Value(Json::arrayValue);
  for (int i = 0; i < 90; ++i) fits["data"].append(i);
  const std::string auth = "Authorization: Bearer " + token_ + "\r\n";
  const std::string login_head =
      "POST /webapi/auth/login HTTP/1.1\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
    const char* contains;
  } cases[] = {
      {"call within the value limit",
       "POST /webapi/entry HTTP/1.1\r\n" + auth + "Connection: close\r\nContent-Length: " +
           std::to_string(CallBody("echo", fits).size()) + "\r\n\r\n" + CallBody("echo", fits),
       "HTTP/1.1 200 OK", R"("success":true)"},
      {"call over the value limit",
       "POST /webapi/entry HTTP/1.1\r\n" + auth + "Connection: close\r\nContent-Length: " +
           std::to_string(CallBody("echo", too_many).size()) + "\r\n\r\n" +
           CallBody("echo", too_many),
       "HTTP/1.1 413", R"("code":8008)"},
      {"login body announced too large, never sent", login_head + "Content-Length: 1048576\r\n\r\n",
       "HTTP/1.1 413", R"("code":8008)"},
      {"call naming no session, body announced large, never sent",
       "POST /webapi/entry HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n", "HTTP/1.1 413",
       R"("code":8008)"},
      {"login body chunked past the limit",
       login_head + "Transfer-Encoding: chunked\r\n\r\n200\r\n" + std::string(0x200, ' ') +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 413", R"("code":8008)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = RawExchange(host_->port(), c.request);
    EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << reply.substr(0, 300);
    EXPECT_NE(reply.find(c.contains), std::string::npos) << reply.substr(0, 300);
  }
  ExpectServing();
}

// Replies written while the client reads nothing arrive whole and in order:
// a reply larger than the socket takes at once, then a HEAD reply (its
// length, no body) and a small one, all asked for in one pipelined send.
TEST_F(HostServing, PipelinedRepliesArriveWholeWhenTheClientReadsLate) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  Json::Value big(Json::objectValue);
  big["text"] = std::string(900 << 10, 'x');
  const std::string auth = "Authorization: Bearer " + token_ + "\r\n";
  const auto call = [&](const char* method, const std::string& body) {
    return std::string(method) + " /webapi/entry HTTP/1.1\r\n" + auth +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string small = CallBody("echo", Json::Value(Json::objectValue));
  RawConnection connection(host_->port());
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(connection.Send(call("POST", CallBody("echo", big)) +
                              "HEAD /healthz HTTP/1.1\r\n\r\n" + call("POST", small)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string got;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
  // Each reply as (status line, Content-Length, body); HEAD's body is empty.
  std::vector<std::string> bodies;
  size_t at = 0;
  while (bodies.size() < 3 && Clock::now() < end) {
    const size_t head_end = got.find("\r\n\r\n", at);
    if (head_end == std::string::npos) {
      ASSERT_TRUE(connection.Read(std::chrono::milliseconds(100), &got));
      continue;
    }
    const std::string head = got.substr(at, head_end - at);
    ASSERT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    const size_t length_at = head.find("Content-Length: ");
    ASSERT_NE(length_at, std::string::npos) << head;
    const size_t length = std::stoul(head.substr(length_at + 16));
    const size_t body_size = bodies.size() == 1 ? 0 : length;
    if (bodies.size() == 1) {
      EXPECT_GT(length, 0u);
    }
    if (got.size() < head_end + 4 + body_size) {
      ASSERT_TRUE(connection.Read(std::chrono::milliseconds(100), &got));
      continue;
    }
    bodies.push_back(got.substr(head_end + 4, body_size));
    at = head_end + 4 + body_size;
  }
  ASSERT_EQ(bodies.size(), 3u) << got.substr(0, 300);
  EXPECT_NE(bodies[0].find(std::string(900 << 10, 'x')), std::string::npos);
  EXPECT_NE(bodies[2].find(R"("success":true)"), std::string::npos) << bodies[2];
  EXPECT_EQ(got.size(), at) << "bytes after the last reply";
  ExpectServing();
}

// The host limited to 256 descriptors, and a thousand idle keep-alive
// connections (that would each stay a minute): a fresh client's Token get
// is answered all the same, because the oldest idle connections are closed
// to make room, which the host logs and counts.
TEST(HostAtTheDescriptorLimit, ServesAFreshClientByClosingTheOldestIdleConnections) {
  constexpr int kIdle = 1000;
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < kIdle + 200) {
    GTEST_SKIP() << "the descriptor limit is too low for the test: " << own.rlim_max;
  }
  own.rlim_cur = own.rlim_max == RLIM_INFINITY ? kIdle + 200 : own.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);

  TempDir data;
  AddUser(data.path(), "alice", "alice-password-1");
  std::vector<std::string> args = TestHostArgs(data.path());
  args.insert(args.end(), {"--keep-alive-timeout", "60", "--metrics", "on"});
  HostProcess host(args, {"/usr/bin/prlimit", "--nofile=256:256", "--"});
  ASSERT_TRUE(host.running()) << host.log();
  const std::string token = host.Login("alice", "alice-password-1");
  ASSERT_FALSE(token.empty());

  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawConnection>(host.port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  Json::Value params(Json::objectValue);
  params["social_type"] = "sandbox";
  Json::Value reply;
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(host.Call(token, "TARN.SocialAccount.Token", 1, "get", params, &reply), 200);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(reply.isMember("success")) << reply;

  EXPECT_NE(host.log().find("the most the descriptor limit allows"), std::string::npos)
      << host.log();
  const std::string metrics = host.MetricsText();
  const std::string shed = "tarn_connections_shed_total{reason=\"descriptors\"} ";
  const size_t at = metrics.find(shed);
  ASSERT_NE(at, std::string::npos) << metrics;
  EXPECT_GT(std::stod(metrics.substr(at + shed.size())), 0) << metrics.substr(at, 80);
  const std::string limit = "tarn_connections_limit ";
  const size_t limit_at = metrics.find("\n" + limit);
  ASSERT_NE(limit_at, std::string::npos) << metrics;
  EXPECT_LT(std::stod(metrics.substr(limit_at + 1 + limit.size())), 256);
}

}  // namespace
}  // namespace tarn::host_test
