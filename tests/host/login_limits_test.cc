// Logins through the real host: guessing is refused with 429 and
// Retry-After per name and client address and released again, the client
// address behind a trusted proxy, and when the session cookie is Secure.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/host_process.h"

namespace tarn::host_test {
namespace {

// Runs the host as a separate process on a fresh data directory, sends it logins over HTTP and
// checks the status, headers and body that come back. Start() joins the shared test arguments, a
// limit of three attempts and the flags of the case, and must come before Login(), which asks the
// process for its port. The settings test at the end only runs hosts that must fail to start.
constexpr const char* kPassword = "alice-login-password";

struct Answer {
  int status = 0;
  std::string retry_after;
  std::string cookie;  // Set-Cookie
  std::string body;
};

class LoginLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override { AddUser(data_.path(), "alice", kPassword); }

  void Start(const std::vector<std::string>& extra) {
    std::vector<std::string> args = TestHostArgs(data_.path());
    args.insert(args.end(), {"--login-attempts", "3"});
    args.insert(args.end(), extra.begin(), extra.end());
    // The new process is constructed before the assignment destroys the old one. A loop that
    // restarts the host therefore calls Stop() first, so that two hosts never share the data
    // directory.
    host_ = std::make_unique<HostProcess>(args);
    ASSERT_TRUE(host_->running()) << host_->log();
  }

  Answer Login(const std::string& name, const std::string& password,
               const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", host_->port());
    // The name and password are pasted into the JSON unescaped, so a test must not use quotes or
    // backslashes in them.
    auto result = client.Post("/webapi/auth/login", headers,
                              R"({"username":")" + name + R"(","password":")" + password + "\"}",
                              "application/json");
    if (!result) return {};
    return Answer{result->status, result->get_header_value("Retry-After"),
                  result->get_header_value("Set-Cookie"), result->body};
  }

  TempDir data_;
  std::unique_ptr<HostProcess> host_;
};

TEST_F(LoginLimitsTest, GuessingIsRefusedUntilTheWaitPassesAndSuccessClearsTheCount) {
  Start({});
  // A success clears what failed before it.
  EXPECT_EQ(Login("alice", "wrong-1").status, 401);
  // Two failures are one short of the limit. If the login below did not clear them, the first
  // wrong try of the loop would be the third failure and the second would get 429 instead of 401.
  EXPECT_EQ(Login("alice", "wrong-2").status, 401);
  EXPECT_EQ(Login("alice", kPassword).status, 200);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Login("alice", "wrong").status, 401) << i;

  // Now even the right password waits, and is told how long.
  Answer refused = Login("alice", kPassword);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.retry_after, "1");
  EXPECT_NE(refused.body.find("\"code\":8016"), std::string::npos) << refused.body;
  // Another name from the same client is not held.
  EXPECT_EQ(Login("bob", "wrong").status, 401);

  // The first wait is one second and 100 ms are margin; the refused try above must not have
  // lengthened it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(Login("alice", kPassword).status, 200);
}

TEST_F(LoginLimitsTest, TheDelayOfAFailedLoginHoldsNoWorker) {
  // One worker; a failed login answered after a long delay.
  Start({"--threads", "1", "--login-delay-ms", "1500"});
  const std::string session = host_->Login("alice", kPassword);
  ASSERT_FALSE(session.empty());
  std::atomic<bool> answered{false};
  std::thread failing([&] {
    EXPECT_EQ(Login("alice", "wrong").status, 401);
    answered = true;
  });
  // Once the failed login has been checked (a cheap hash in tests), the
  // worker is free while its reply waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Json::Value reply;
  // Sent about 300 ms into a delay of 1500 ms: if the only worker slept through it, this call
  // would return after the failed login, with answered already true.
  EXPECT_EQ(host_->Get("/webapi/auth/session", Bearer(session), &reply), 200);
  EXPECT_FALSE(answered) << "the session call waited for the failed login's delay";
  failing.join();
}

TEST_F(LoginLimitsTest, ClientsBehindATrustedProxyAreCountedApart) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool apart;  // is the second forwarded client counted on its own?
  };
  const Case cases[] = {
      {"trusted proxy", {"--trusted-proxies", "127.0.0.1"}, true},
      {"untrusted peer's header is ignored", {"--trusted-proxies", "192.0.2.1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(c.args);
    const httplib::Headers guesser = {{"X-Forwarded-For", "203.0.113.7"}};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Login("alice", "wrong", guesser).status, 401);
    EXPECT_EQ(Login("alice", kPassword, guesser).status, 429);
    EXPECT_EQ(Login("alice", kPassword, {{"X-Forwarded-For", "203.0.113.8"}}).status,
              c.apart ? 200 : 429);
    host_->Stop();
  }
}

TEST_F(LoginLimitsTest, TheSessionCookieIsSecureWhenTheClientCameOverHttps) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    httplib::Headers headers;
    bool secure;
  };
  const httplib::Headers https = {{"X-Forwarded-Proto", "https"}};
  // The test itself speaks plain HTTP in each case, so Secure can only come from a trusted header
  // or the public address.
  const Case cases[] = {
      {"plain http", {}, {}, false},
      {"untrusted peer says https", {}, https, false},
      {"trusted proxy says https", {"--trusted-proxies", "127.0.0.1"}, https, true},
      {"trusted proxy without the header", {"--trusted-proxies", "127.0.0.1"}, {}, false},
      {"public https address", {"--public-url", "https://tarn.example.org"}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Start(c.args);
    Answer login = Login("alice", kPassword, c.headers);
    EXPECT_EQ(login.status, 200);
    EXPECT_EQ(login.cookie.rfind("tarn_session=", 0), 0u) << login.cookie;
    EXPECT_EQ(login.cookie.find("; Secure") != std::string::npos, c.secure) << login.cookie;
    host_->Stop();
  }
}

TEST(LoginLimitsSettings, BadProxyAndPublicAddressesAreRefusedAtStart) {
  TempDir data;
  for (std::vector<std::string> bad :
       {std::vector<std::string>{"--trusted-proxies", "proxy.example.org"},
        std::vector<std::string>{"--public-url", "tarn.example.org"}}) {
    std::vector<std::string> args = TestHostArgs(data.path());
    args.insert(args.end(), bad.begin(), bad.end());
    RunResult result = RunHost(args);
    EXPECT_NE(result.exit_code, 0) << bad[0];
    // bad[0] is the flag: the message must say which setting was refused, not only that the start
    // failed.
    EXPECT_NE(result.err.find(bad[0]), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace tarn::host_test
