// The host started and stopped in this process as an App: serving on port 0,
// a stop with a request in flight, and start-ups that must fail cleanly.
#include "host/app/app.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/reader.h>
#include <json/writer.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/app/settings.h"
#include "host/auth/users.h"
#include "tests/host/host_process.h"

namespace tarn::host {
namespace {

using host_test::TempDir;

// The settings of the command line `args` in `data_dir`, with cheap
// password hashes, no login delay and any free port.
Settings SettingsFor(const std::string& data_dir, std::vector<std::string> args = {}) {
  // The parser takes an argv shaped like the one main gets, so a program name fills index 0 and
  // the options follow it.
  std::vector<std::string> all = {"tarn-host"};
  for (const std::string& arg : host_test::TestHostArgs(data_dir)) all.push_back(arg);
  all.insert(all.end(), {"--port", "0", "--access-log", "off"});
  // The caller's arguments come last so that they can replace a default given above. The
  // failing-port case below relies on this: it adds its own --port after this 0 and expects that
  // port to be tried.
  all.insert(all.end(), args.begin(), args.end());
  std::vector<const char*> argv;
  // argv points into the strings of `all`, so `all` must be complete before this loop. A later
  // insertion could move the strings and leave the pointers dangling.
  for (const std::string& arg : all) argv.push_back(arg.c_str());
  Result<CommandLine> parsed = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
  EXPECT_TRUE(parsed.ok()) << parsed.status().ToString();
  // A function that returns a value cannot use ASSERT, so a failed parse is recorded above and
  // default settings let the caller go on.
  return parsed.ok() ? parsed->settings : Settings();
}

void AddUser(const Settings& s, const std::string& name, const std::string& password) {
  Result<std::unique_ptr<UserStore>> users = UserStore::Open(s.host_database, HashCost::kMinimum);
  ASSERT_TRUE(users.ok()) << users.status().ToString();
  Status added = (*users)->AddUser(name, password);
  ASSERT_TRUE(added.ok()) << added.ToString();
}

std::string CallBody(const std::string& api, int version, const std::string& method) {
  Json::Value body(Json::objectValue);
  body["api"] = api;
  body["version"] = version;
  body["method"] = method;
  return Json::writeString(Json::StreamWriterBuilder(), body);
}

// An App with the test module and one user, started; token_ is a session.
class StartedApp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Retention on, so that both background threads run.
    settings_ =
        SettingsFor(data_.path(), {"--module", TEST_MODULE_GOOD, "--token-retention", "3600"});
    AddUser(settings_, "ann", "ann-password-1");
    // The App is built here, not as a plain member, because its settings depend on the temporary
    // folder. The user is added first so that the login below finds it.
    app_.emplace(settings_);
    Status started = app_->Start();
    ASSERT_TRUE(started.ok()) << started.ToString();
    // The settings ask for port 0, so the real port is known once Start has succeeded.
    ASSERT_GT(app_->port(), 0);
    httplib::Client client("127.0.0.1", app_->port());
    auto login =
        client.Post("/webapi/auth/login", R"({"username":"ann","password":"ann-password-1"})",
                    "application/json");
    ASSERT_TRUE(login && login->status == 200);
    Json::Value reply;
    std::istringstream in(login->body);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &reply, nullptr));
    token_ = reply["data"]["token"].asString();
    ASSERT_FALSE(token_.empty());
  }

  httplib::Headers Bearer() const { return {{"Authorization", "Bearer " + token_}}; }

  TempDir data_;
  Settings settings_;
  // Declared after data_ and therefore destroyed before it: the App is gone while its temporary
  // folder object still exists. Being optional also lets a test destroy the App early.
  std::optional<App> app_;
  std::string token_;
};

TEST_F(StartedApp, ServesACallAndStops) {
  httplib::Client client("127.0.0.1", app_->port());
  auto reply =
      client.Post("/webapi/entry", Bearer(), CallBody("Test.Echo", 1, "echo"), "application/json");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->body.find(R"("success":true)"), std::string::npos) << reply->body;
  // Kept before Stop, because the late client below needs the number once the App has stopped.
  const int port = app_->port();
  app_->Stop();
  EXPECT_TRUE(app_->Wait().ok());
  app_->Stop();  // a second stop does nothing
  httplib::Client late("127.0.0.1", port);
  EXPECT_FALSE(late.Get("/healthz")) << "still serving after Stop";
  EXPECT_FALSE(app_->Start().ok()) << "an App starts once";
}

TEST_F(StartedApp, StopConcurrentWithARequestLetsItFinish) {
  httplib::Client client("127.0.0.1", app_->port());
  client.set_read_timeout(30, 0);
  // Written by the caller thread and read here after join, so it needs no lock. The same holds for
  // `waited` below.
  std::optional<httplib::Result> slow;
  std::thread caller([&] {
    slow = client.Post("/webapi/entry", Bearer(), CallBody("Test.Faulty", 1, "slow"),
                       "application/json");
  });
  // Starts as a failure, so the check at the end can pass only with the result that Wait itself
  // returned.
  Status waited = Status::Failed("Wait did not return");
  std::thread waiter([&] { waited = app_->Wait(); });
  // Gives the request time to reach the slow handler. If Stop came first, the client might find
  // nothing listening and the test would not cover a request in flight.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  app_->Stop();
  caller.join();
  waiter.join();
  EXPECT_TRUE(waited.ok()) << waited.ToString();
  ASSERT_TRUE(slow.has_value() && *slow);
  EXPECT_EQ((*slow)->status, 200);
  EXPECT_EQ((*slow)->body, R"({"data":"slow reply","success":true})");
}

TEST_F(StartedApp, DestructorStopsWhileServing) {
  httplib::Client client("127.0.0.1", app_->port());
  ASSERT_TRUE(client.Get("/healthz"));
  // Destroys the App with neither Stop nor Wait called before; the test passes if the destructor
  // returns without a crash or a hang.
  app_.reset();
}

TEST(AppStart, StopsRightAfterStartingBeforeServingHasBegun) {
  TempDir data;
  // The rounds share one data folder, so a later App also has to open what the earlier one left
  // behind.
  for (int round = 0; round < 3; ++round) {
    App app(SettingsFor(data.path(), {"--module", TEST_MODULE_GOOD}));
    ASSERT_TRUE(app.Start().ok());
    app.Stop();
    EXPECT_TRUE(app.Wait().ok());
  }
}

TEST(AppStart, FailsWithAClearStatusAndLeavesNothingOpen) {
  TempDir data;
  // A path below a regular file cannot be created or opened, whatever rights the test runs with,
  // so the first three cases fail dependably.
  const std::string file = data.path() + "/a-file";
  std::ofstream(file) << "not a folder";
  // A port taken by another listener.
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `address` is still zero, so bind lets the system choose a free one. getsockname
  // then writes the chosen port back into `address`, which is why `length` is passed by pointer
  // there.
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  struct Case {
    std::vector<std::string> args;
    std::string message;  // a part of the Status's message
  };
  const std::vector<Case> cases = {
      {{"--data-dir", file + "/data"}, "cannot create data folder"},
      {{"--host-db", file + "/host.db"}, "host.db"},
      {{"--token-db", file + "/tokens.db"}, "tokens.db"},
      {{"--module", data.path() + "/missing.so"}, "missing.so"},
      {{"--port", port}, "cannot listen on 127.0.0.1:" + port},
  };
  for (const Case& c : cases) {
    App app(SettingsFor(data.path(), c.args));
    Status started = app.Start();
    EXPECT_FALSE(started.ok()) << c.args[0];
    EXPECT_NE(started.message().find(c.message), std::string::npos) << started.ToString();
    // A failed Start leaves port() at 0, even in the last case, where a definite port was asked
    // for.
    EXPECT_EQ(app.port(), 0);
    EXPECT_TRUE(app.Wait().ok()) << "nothing was serving";
  }
  // Closed after the loop, since the port must stay taken while the last case tries to listen on
  // it.
  close(taken);
}

}  // namespace
}  // namespace tarn::host
