// Three hosts reaching PostgreSQL through PgBouncer in transaction pooling
// mode, which hands each server connection to whichever client starts the
// next transaction: users are added, the schema is migrated, every method of
// the module is served, one refresh serves calls on every host, and a logout
// is seen everywhere through a LISTEN that goes around the pooler.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "tests/host/host_process.h"
#include "tests/pg/pg_server.h"
#include "tests/service/stand_in_network.h"
#include "tests/support/eventually.h"

namespace tarn::pg_test {
namespace {

using host_test::HostProcess;
using host_test::TempDir;
using testing::StandInNetwork;

// Each test gets its own database, a pooler child in front of it, two users and kHosts host
// processes that share one token key and one networks file. Host and token stores go through the
// pooled URI, while the hosts' listeners and the test's own queries use the direct one. Setup runs
// in that order, because the pooler needs the database, and the users are added through the pooler
// before a host starts. The tests then write through one host and read through another, so an
// expected answer depends on state that crossed between processes. Teardown searches each host's
// log for the database password and for prepared statement errors.
constexpr int kHosts = 3;
constexpr const char* kBouncer = "/usr/sbin/pgbouncer";

// PgBouncer in transaction mode in front of `database` on `server`, on a
// loopback port of its own, as a child that dies with the test. Few server
// connections, so that clients keep getting each other's.
class Bouncer {
 public:
  // Failure is not thrown: an early return or a child that never answers leaves ready_ false,
  // which the fixture asserts on together with the log.
  Bouncer(const PgServer& server, const std::string& database) {
    // Run as root, it runs as postgres, which writes its log here.
    if (::geteuid() == 0) {
      // The folder must change owner before the start, since the pooler gives up root and then
      // creates its log there. Returning here leaves pid_ at -1, so there is no child to stop.
      const passwd* pw = ::getpwnam("postgres");
      if (pw == nullptr || ::chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
    }
    port_ = FreePort();
    // One quoted user and password pair per line is the format of auth_file. With the password in
    // plain text, PgBouncer can both check clients and log in to the server by SCRAM.
    std::ofstream(dir_.path() + "/users.txt")
        << '"' << PgServer::kUser << "\" \"" << PgServer::kPassword << "\"\n";
    std::ofstream ini(dir_.path() + "/pgbouncer.ini");
    // The pool size counts per pair of user and database. All clients here use the same pair, so
    // the three hosts together share at most four pooled server connections.
    ini << "[databases]\n"
        << database << " = host=127.0.0.1 port=" << server.port() << " dbname=" << database
        << "\n[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = " << port_
        << "\nunix_socket_dir =\nauth_type = scram-sha-256\nauth_file = " << dir_.path()
        << "/users.txt\npool_mode = transaction\ndefault_pool_size = 4\nmax_client_conn = 500\n"
        << "logfile = " << dir_.path() << "/pgbouncer.log\n";
    // Closing flushes the text before the fork, so the child reads a complete file. The users file
    // was a temporary stream, already closed at the end of its statement.
    ini.close();
    ::chmod((dir_.path() + "/users.txt").c_str(), 0644);
    // The child leaves this block only by exec or by _exit, which skips the exit handlers and
    // stream buffers it copied from the test. A failed exec shows up in the parent only as a ping
    // that never succeeds.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // It logs to its file too.
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      const std::string conf = dir_.path() + "/pgbouncer.ini";
      if (::geteuid() == 0) {
        ::execl(kBouncer, kBouncer, "-u", "postgres", conf.c_str(), static_cast<char*>(nullptr));
      } else {
        ::execl(kBouncer, kBouncer, conf.c_str(), static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    // PQping reports whether the server accepts connections and needs no valid login, so user and
    // password are left out.
    const std::string ping = "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + database;
    // At most 100 tries with 50 ms between them, so about five seconds of sleeping before the
    // pooler counts as not started.
    for (int i = 0; i < 100 && !ready_; ++i) {
      ready_ = PQping(ping.c_str()) == PQPING_OK;
      if (!ready_) ::usleep(50 * 1000);
    }
  }
  // The wait returns once the child is gone, so dir_ is removed after the last write to the log.
  // The guard matters because kill with -1 would signal every process this user may signal.
  ~Bouncer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  std::string Uri(const std::string& database) const {
    return "postgresql://" + std::string(PgServer::kUser) + ":" + PgServer::kPassword +
           "@127.0.0.1:" + std::to_string(port_) + "/" + database;
  }
  // Gives an empty string when the log cannot be opened, for example when the pooler never
  // started.
  std::string log() const {
    std::ifstream in(dir_.path() + "/pgbouncer.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// An empty list still gives a JSON object rather than null, and a name given twice keeps its last
// value.
Json::Value Params(std::initializer_list<std::pair<const char*, Json::Value>> members) {
  Json::Value params(Json::objectValue);
  for (const auto& [name, value] : members) params[name] = value;
  return params;
}

class Pooler : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, so the tests may index hosts_ up to kHosts - 1
  // without checking.
  void SetUp() override {
    std::string error;
    PgServer& server = SharedServer(&error);
    PG_REQUIRE(server);
    ASSERT_EQ(error, "");
    // Only the exact value "true" of CI turns a missing binary into a failure; elsewhere the test
    // is skipped.
    if (::access(kBouncer, X_OK) != 0) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") FAIL() << "PgBouncer is required in CI";
      GTEST_SKIP() << "PgBouncer is not installed; install it with scripts/install-deps";
    }
    static int counter = 0;
    // The process id and the counter keep names apart between test processes and between tests in
    // one process: process 4242 uses pooled4242_1, then pooled4242_2.
    database_ = "pooled" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    direct_ = server.CreateDatabase(database_);
    bouncer_ = std::make_unique<Bouncer>(server, database_);
    ASSERT_TRUE(bouncer_->ready()) << bouncer_->log();
    pooled_ = bouncer_->Uri(database_);
    // The command line migrates the schema and adds the users through the
    // pooler too.
    for (const char* name : {"alice", "bob"}) {
      host_test::AddUser(dir_.path() + "/cli", name, std::string(name) + "-pw",
                         {"--host-db", pooled_, "--db-transaction-pooler", "on"});
    }
    std::ofstream(dir_.path() + "/client.secret") << StandInNetwork::kClientSecret << "\n";
    Json::Value root(Json::objectValue), sandbox(Json::objectValue);
    sandbox["social_type"] = "sandbox";
    sandbox["driver"] = "sandbox";
    root["networks"].append(sandbox);
    // The secret is named without a folder and lies beside networks.json. The last argument is the
    // network's total timeout in milliseconds.
    root["networks"].append(network_.NetworkBlock("stand-in", "client.secret", 5000));
    std::ofstream(dir_.path() + "/networks.json")
        << Json::writeString(Json::StreamWriterBuilder(), root);
    for (int h = 0; h < kHosts; ++h) {
      std::vector<std::string> args =
          host_test::TestHostArgs(dir_.path() + "/host" + std::to_string(h));
      // The literals are wrapped because a braced list in a range for needs elements of one type.
      // The listen URI is the direct one, since a LISTEN belongs to one server session and
      // transaction pooling does not keep a client on one.
      for (const std::string& arg :
           {std::string("--host-db"), pooled_, std::string("--token-db"), pooled_,
            std::string("--db-transaction-pooler"), std::string("on"),
            std::string("--db-listen-uri"), direct_, std::string("--token-key-file"),
            dir_.path() + "/token.key", std::string("--networks-file"),
            dir_.path() + "/networks.json", std::string("--db-pool-size"), std::string("4")}) {
        args.push_back(arg);
      }
      hosts_.push_back(std::make_unique<HostProcess>(args));
      ASSERT_TRUE(hosts_.back()->running()) << hosts_.back()->log();
    }
  }

  // This also runs after a failed SetUp, and then checks just the hosts that were started.
  void TearDown() override {
    for (auto& host : hosts_) {
      const std::string log = host->log();
      EXPECT_EQ(log.find(PgServer::kPassword), std::string::npos) << log;
      // PostgreSQL uses these words when a named statement is missing or already exists, which is
      // what a client meets when its next transaction lands on another server connection.
      EXPECT_EQ(log.find("prepared statement"), std::string::npos) << log;
    }
  }

  // One call through `host`: its data on success, else a test failure.
  Json::Value Served(int host, const std::string& session, const char* api, int version,
                     const char* method, const Json::Value& params) {
    // The checks are EXPECTs because ASSERT cannot be used in a function that returns a value.
    // After a failure the result may be null, and the caller's own checks run on that.
    Json::Value reply;
    const int status = hosts_[host]->Call(session, api, version, method, params, &reply);
    EXPECT_EQ(status, 200) << api << " " << method;
    EXPECT_TRUE(reply["success"].asBool())
        << "host " << host << " " << api << " " << method << ": " << reply.toStyledString();
    return reply["data"];
  }

  // Backends of the test database on the server: the pooler's few and the
  // hosts' listening connections.
  int ServerConnections() {
    // The one subtracted is the connection asking. With four pooled and six listening connections
    // the view has 11 rows and the result is 10.
    return std::atoi(
        SqlValue(direct_,
                 "SELECT count(*) - 1 FROM pg_stat_activity WHERE datname = '" + database_ + "'")
            .c_str());
  }

  // Members are destroyed in reverse order: the hosts stop first, then the network and the pooler
  // they talk to, and this folder with their files goes last.
  TempDir dir_;
  std::string database_;
  std::string direct_;
  std::string pooled_;
  std::unique_ptr<Bouncer> bouncer_;
  StandInNetwork network_;
  std::vector<std::unique_ptr<HostProcess>> hosts_;
};

TEST_F(Pooler, EveryMethodIsServedThroughATransactionPooler) {
  const std::string alice = hosts_[0]->Login("alice", "alice-pw");
  ASSERT_FALSE(alice.empty());
  const Json::Value sandbox = Params({{"social_type", "sandbox"}});
  Served(0, alice, "TARN.SocialAccount.Token", 1, "set",
         Params({{"social_type", "sandbox"},
                 {"social_id", "sb-alice"},
                 {"access_token", "sandbox-demo-token-alice"},
                 {"refresh_token", "r-1"}}));
  Json::Value token = Served(1, alice, "TARN.SocialAccount.Token", 1, "get", sandbox);
  EXPECT_EQ(token["social_id"].asString(), "sb-alice");
  EXPECT_EQ(token["refresh_token"].asString(), "r-1");
  Json::Value batch(Json::objectValue);
  batch["data"].append(Params({{"social_type", "sandbox"}, {"pic_size", "64"}}));
  // The version doubles as the host index, so version 1 is asked of host 1 and version 2 of host
  // 2.
  for (int version : {1, 2}) {
    Json::Value status = Served(version, alice, "TARN.SocialAccount", version, "status", batch);
    EXPECT_TRUE(status["result"][0].isObject()) << status.toStyledString();
    EXPECT_FALSE(status["result"][0].isMember("error")) << status.toStyledString();
  }
  Json::Value friends = Served(2, alice, "TARN.SocialAccount.Friend", 1, "list", sandbox);
  EXPECT_GT(friends["friends"].size(), 0u) << friends.toStyledString();
  Served(0, alice, "TARN.SocialAccount.Message", 1, "send",
         Params({{"social_type", "sandbox"},
                 {"to", "sb-bob"},
                 {"message", "through the pooler"},
                 {"links", "https://example.org/"}}));
  Served(1, alice, "TARN.SocialAccount.Token", 1, "delete", sandbox);
  Json::Value reply;
  // A refused read still answers HTTP 200 with success false, so Served, which expects success,
  // cannot be used here.
  ASSERT_EQ(hosts_[2]->Call(alice, "TARN.SocialAccount.Token", 1, "get", sandbox, &reply), 200);
  EXPECT_FALSE(reply["success"].asBool()) << "the deleted token is still read";
  for (auto& host : hosts_) {
    Json::Value ready;
    EXPECT_EQ(host->Get("/readyz", {}, &ready), 200) << ready.toStyledString();
  }
}

TEST_F(Pooler, OneRefreshServesEveryHostAndALogoutIsSeenEverywhere) {
  const std::string alice = hosts_[0]->Login("alice", "alice-pw");
  ASSERT_FALSE(alice.empty());
  Served(0, alice, "TARN.SocialAccount.Token", 1, "set",
         Params({{"social_type", "stand-in"},
                 {"social_id", "1001"},
                 {"access_token", network_.IssueAccessToken("alice")},
                 {"refresh_token", network_.IssueRefreshToken("alice")}}));
  // The token expires; calls on every host at once renew it once, under the
  // record's refresh lease.
  network_.ExpireTokens("alice");
  // Taken after the expiry and before the first caller starts, so the difference checked below
  // counts only requests made from here on.
  const int before = network_.token_requests();
  std::atomic<int> served{0};
  std::vector<std::thread> callers;
  for (int h = 0; h < kHosts; ++h) {
    for (int i = 0; i < 3; ++i) {
      // The host index is captured by value because the loop changes it while threads run. The
      // rest is captured by reference and outlives the threads, which are joined below.
      callers.emplace_back([&, h] {
        Json::Value reply;
        if (hosts_[h]->Call(alice, "TARN.SocialAccount.Friend", 1, "list",
                            Params({{"social_type", "stand-in"}}), &reply) == 200 &&
            reply["success"].asBool()) {
          ++served;
        }
      });
    }
  }
  // Asked before the join, while calls may still be running. The number depends on timing, so it
  // is printed and not checked.
  std::printf("[ figures ] PostgreSQL connections while %d hosts serve: %d\n", kHosts,
              ServerConnections());
  for (std::thread& c : callers) c.join();
  EXPECT_EQ(served.load(), 3 * kHosts);
  EXPECT_EQ(network_.token_requests(), before + 1);
  EXPECT_EQ(network_.refresh_reuses(), 0);

  // Each host listens on connections of its own, around the pooler: one
  // for ended sessions, one for changed token records.
  EXPECT_EQ(SqlValue(direct_, "SELECT count(*) FROM pg_stat_activity WHERE datname = '" +
                                  database_ + "' AND application_name = 'tarn-listen'"),
            std::to_string(2 * kHosts));
  // A session in use (and cached) on every host, ended on one: refused on
  // the others within a second.
  const std::string bob = hosts_[1]->Login("bob", "bob-pw");
  ASSERT_FALSE(bob.empty());
  Json::Value reply;
  const Json::Value sandbox = Params({{"social_type", "sandbox"}});
  // Bob has linked no account, so only the HTTP status is checked: 200 means the session was
  // accepted, whatever the reply says about the token.
  for (auto& host : hosts_) {
    ASSERT_EQ(host->Call(bob, "TARN.SocialAccount.Token", 1, "get", sandbox, &reply), 200);
  }
  ASSERT_EQ(hosts_[0]->Post("/webapi/auth/logout", "{}", host_test::Bearer(bob), &reply), 200);
  // Starts at 1 because host 0 handled the logout itself; the others have to learn of it.
  for (int h = 1; h < kHosts; ++h) {
    int status = 0;
    test_support::Eventually(
        [&] {
          // The status is kept outside the lambda, so when the second runs out the check below
          // reports the last answer seen.
          status = hosts_[h]->Call(bob, "TARN.SocialAccount.Token", 1, "get", sandbox, &reply);
          return status == 401;
        },
        std::chrono::seconds(1));
    EXPECT_EQ(status, 401) << "host " << h << " still accepts the ended session";
  }
}

}  // namespace
}  // namespace tarn::pg_test
