// Three hosts on one PostgreSQL database behind nginx as a round-robin load
// balancer, all on loopback: sessions and linked accounts are shared, a
// logout is seen everywhere at once, a token replaced or deleted on one host
// is the next read on another (which keeps the records it read, and trusts
// none while it hears no changes), concurrent saves from different hosts
// leave one consistent record, and a host stopped under traffic loses no
// acknowledged save while the others keep serving.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <libpq-fe.h>

#include "tests/host/host_process.h"
#include "tests/pg/pg_server.h"
#include "tests/support/eventually.h"

namespace tarn::pg_test {
namespace {

using host_test::HostProcess;
using host_test::RunHost;
using host_test::RunResult;
using host_test::TempDir;

constexpr const char* kToken = "TARN.SocialAccount.Token";
// StartHost writes these into the networks file with a loop bound of 4, so a change in their
// number must be made there too. Link and Sandbox name the first.
constexpr const char* kNetworks[] = {"sandbox", "sandbox-2", "sandbox-3", "sandbox-4"};
// Tests index hosts_ up to 2, so fewer than three hosts would read past the end.
constexpr int kHosts = 3;

// The two fields belong together: the concurrency test tells a mixed-up record by an id stored
// with the other account's token.
struct Account {
  const char* social_id;
  const char* access_token;
};
constexpr Account kAlice{"sb-alice", "sandbox-demo-token-alice"};
constexpr Account kBob{"sb-bob", "sandbox-demo-token-bob"};

// nginx in front of `ports`, round robin, as a child that dies with the test.
class Balancer {
 public:
  // Writes a configuration whose writable paths lie in dir_, starts nginx on it and polls until
  // something answers. A failed start is not reported here; callers must look at ready().
  explicit Balancer(const std::vector<int>& ports) {
    ::chmod(dir_.path().c_str(), 0755);  // nginx workers run unprivileged
    port_ = FreePort();
    std::ofstream conf(dir_.path() + "/nginx.conf");
    conf << "worker_processes 2;\npid " << dir_.path() << "/nginx.pid;\nerror_log " << dir_.path()
         << "/error.log;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf << "  " << temp << "_temp_path " << dir_.path() << "/" << temp << ";\n";
    }
    conf << "  upstream hosts {\n";
    // max_fails=0 keeps nginx from marking a host as down, so a stopped host still gets its turn;
    // when the connection is refused, nginx hands the request to the next host.
    for (int port : ports) conf << "    server 127.0.0.1:" << port << " max_fails=0;\n";
    conf << "  }\n  server {\n    listen 127.0.0.1:" << port_
         << ";\n    location / { proxy_pass http://hosts; proxy_set_header Host $host; }\n  }\n}\n";
    conf.close();
    pid_ = ::fork();
    // In the child, "daemon off" keeps nginx in the foreground, so pid_ is the master process that
    // the destructor signals and reaps. execlp returns only on failure, and _exit then leaves
    // without running the test program's exit handlers.
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::string conf_path = dir_.path() + "/nginx.conf";
      ::execlp("nginx", "nginx", "-p", dir_.path().c_str(), "-c", conf_path.c_str(), "-g",
               "daemon off;", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    httplib::Client client("127.0.0.1", port_);
    // At most 100 tries 50 ms apart, about 5 seconds of waiting. The result is true for any HTTP
    // reply, whatever its status, which is enough to show that nginx listens.
    for (int i = 0; i < 100 && !ready_; ++i) {
      ready_ = static_cast<bool>(client.Get("/"));
      if (!ready_) ::usleep(50 * 1000);
    }
  }
  // SIGQUIT lets nginx finish open requests, and the wait ends before dir_ is destroyed. The guard
  // matters after a failed fork: kill with pid -1 would signal every process the user may reach.
  ~Balancer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  bool ready() const { return ready_; }

 private:
  TempDir dir_;
  bool ready_ = false;
  pid_t pid_ = -1;
  int port_ = 0;
};

// One request to `port`: the HTTP status (0 when none came) and the body.
int Post(int port, const std::string& path, const Json::Value& body, const std::string& token,
         Json::Value* reply) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  httplib::Headers headers;
  if (!token.empty()) headers = host_test::Bearer(token);
  auto result =
      client.Post(path.c_str(), headers, Json::writeString(Json::StreamWriterBuilder(), body),
                  "application/json");
  // Without an answer *reply keeps its former content, so callers look at the status before the
  // body.
  if (!result) return 0;
  *reply = Json::Value();
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  reader->parse(result->body.data(), result->body.data() + result->body.size(), reply, nullptr);
  return result->status;
}

// Wraps params in the envelope of /webapi/entry, fixed to version 1 of the token API; a call to
// another API builds its own, as the status test does.
Json::Value Entry(const char* method, const Json::Value& params) {
  Json::Value body(Json::objectValue);
  body["api"] = kToken;
  body["version"] = 1;
  body["method"] = method;
  body["params"] = params;
  return body;
}

Json::Value Link(const Account& account, const std::string& refresh) {
  Json::Value params(Json::objectValue);
  params["social_type"] = "sandbox";
  params["social_id"] = account.social_id;
  params["access_token"] = account.access_token;
  params["refresh_token"] = refresh;
  return params;
}

Json::Value Sandbox() {
  Json::Value params(Json::objectValue);
  params["social_type"] = "sandbox";
  return params;
}

// Saves through `port`; true when acknowledged.
bool Save(int port, const std::string& session, const Account& account,
          const std::string& refresh) {
  Json::Value reply;
  return Post(port, "/webapi/entry", Entry("set", Link(account, refresh)), session, &reply) ==
             200 &&
         reply["success"].asBool();
}

// The stored record read through `port`, or null.
Json::Value Read(int port, const std::string& session) {
  // Null covers a refused session and an unsuccessful call as well as empty data; to see a refusal
  // itself, use RefusedWithinASecond.
  Json::Value reply;
  if (Post(port, "/webapi/entry", Entry("get", Sandbox()), session, &reply) != 200 ||
      !reply["success"].asBool()) {
    return Json::Value();
  }
  return reply["data"];
}

// True when `session` is refused (401) by `port` within a second.
bool RefusedWithinASecond(int port, const std::string& session) {
  Json::Value reply;
  return test_support::Eventually(
      [&] { return Post(port, "/webapi/entry", Entry("get", Sandbox()), session, &reply) == 401; },
      std::chrono::seconds(1));
}

// Runs `sql` on `uri` as the test server's superuser; its first value, or
// "" (with a test failure) when it failed.
std::string Sql(const std::string& uri, const std::string& sql) {
  // A failed connection needs no check of its own: the status of its PQexec result falls into the
  // failure branch below. The value is copied out before PQclear, which frees the memory
  // PQgetvalue points into.
  PGconn* c = PQconnectdb(uri.c_str());
  PGresult* r = PQexec(c, sql.c_str());
  std::string value;
  const ExecStatusType status = PQresultStatus(r);
  if (status == PGRES_TUPLES_OK && PQntuples(r) > 0) value = PQgetvalue(r, 0, 0);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    ADD_FAILURE() << sql << ": " << PQerrorMessage(c);
  }
  PQclear(r);
  PQfinish(c);
  return value;
}

class MultiHost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    PgServer& server = SharedServer(&error);
    PG_REQUIRE(server);
    ASSERT_EQ(error, "");
    static int counter = 0;
    uri_ = server.CreateDatabase("hosts" + std::to_string(::getpid()) + "_" +
                                 std::to_string(++counter));
    for (const char* name : {"alice", "bob", "carol", "dave"}) {
      // The password is the name plus "-pw", the rule Login follows too; the minimum hash cost
      // keeps the setup short.
      RunResult added =
          RunHost({"user", "add", name, "--password-stdin", "--host-db", uri_, "--data-dir",
                   dir_.path() + "/cli", "--password-hash-cost", "minimum"},
                  std::string(name) + "-pw\n");
      ASSERT_EQ(added.exit_code, 0) << added.err;
    }
    // The first host makes the shared key; the others read it.
    for (int i = 0; i < kHosts; ++i) {
      StartHost(i);
      ASSERT_TRUE(hosts_[i]->running()) << hosts_[i]->log();
    }
    std::vector<int> ports;
    for (auto& host : hosts_) ports.push_back(host->port());
    balancer_ = std::make_unique<Balancer>(ports);
    ASSERT_TRUE(balancer_->ready()) << "nginx did not start";
  }

  // Appends to hosts_, so calls must come in the order 0, 1, 2 for hosts_[i] to be host i.
  void StartHost(int i) {
    std::vector<std::string> args =
        host_test::TestHostArgs(dir_.path() + "/host" + std::to_string(i));
    // The stream tests false while the file does not exist, so the first host's start writes it
    // and later ones reuse it. The inner stream closes with the block, before the host process
    // starts.
    if (!std::ifstream(dir_.path() + "/networks.json")) {
      // Four offline networks, so that a status batch names several.
      std::ofstream networks(dir_.path() + "/networks.json");
      networks << R"({"networks": [)";
      for (int n = 0; n < 4; ++n) {
        networks << (n ? "," : "") << R"({"social_type": ")" << kNetworks[n]
                 << R"(", "driver": "sandbox"})";
      }
      networks << "]}";
    }
    for (const std::string& arg : {std::string("--host-db"), uri_, std::string("--token-db"), uri_,
                                   std::string("--token-key-file"), dir_.path() + "/token.key",
                                   std::string("--networks-file"), dir_.path() + "/networks.json",
                                   std::string("--db-pool-size"), std::string("4")}) {
      args.push_back(arg);
    }
    hosts_.push_back(std::make_unique<HostProcess>(args));
  }

  std::string Login(int port, const std::string& name) {
    Json::Value body(Json::objectValue);
    body["username"] = name;
    body["password"] = name + "-pw";
    Json::Value reply;
    if (Post(port, "/webapi/auth/login", body, "", &reply) != 200) return "";
    return reply["data"]["token"].asString();
  }

  void TearDown() override {
    // Whatever happened, no host logged the database password or a token.
    for (auto& host : hosts_) {
      // Logs are read while the HostProcess objects still exist. googletest calls TearDown after a
      // failed SetUp too, when hosts_ may be short or empty.
      const std::string log = host->log();
      EXPECT_EQ(log.find(PgServer::kPassword), std::string::npos) << log;
      EXPECT_EQ(log.find(kAlice.access_token), std::string::npos) << log;
    }
  }

  int lb() const { return balancer_->port(); }

  // Members are destroyed in reverse order: the balancer goes first, then the hosts, and the
  // folder with their files last.
  TempDir dir_;
  std::string uri_;
  std::vector<std::unique_ptr<HostProcess>> hosts_;
  std::unique_ptr<Balancer> balancer_;
};

TEST_F(MultiHost, SessionsAndAccountsAreSharedAndALogoutEndsTheSessionEverywhere) {
  const std::string session = Login(lb(), "alice");
  ASSERT_FALSE(session.empty());
  ASSERT_TRUE(Save(hosts_[0]->port(), session, kAlice, "refresh-1"));
  for (int round = 0; round < 2; ++round) {
    for (auto& host : hosts_) {
      Json::Value record = Read(host->port(), session);
      EXPECT_EQ(record["social_id"].asString(), "sb-alice") << "host " << host->port();
      EXPECT_EQ(record["refresh_token"].asString(), "refresh-1");
    }
  }
  // Each of the two nginx workers keeps its own turn, so six requests put at least three on one
  // worker, and those three reach all three hosts.
  for (int i = 0; i < 2 * kHosts; ++i) EXPECT_FALSE(Read(lb(), session).isNull());

  Json::Value reply;
  ASSERT_EQ(Post(hosts_[1]->port(), "/webapi/auth/logout", Json::Value(Json::objectValue), session,
                 &reply),
            200);
  // Every host had the session in use a moment ago, and cached; none
  // accepts it a second later.
  for (auto& host : hosts_) EXPECT_TRUE(RefusedWithinASecond(host->port(), session));
}

TEST_F(MultiHost, AnOperatorPurgeOnTheSharedDatabaseUnlinksOnEveryHost) {
  const std::string session = Login(lb(), "carol");
  ASSERT_FALSE(session.empty());
  ASSERT_TRUE(Save(lb(), session, kAlice, "refresh-p"));
  RunResult purged =
      RunHost({"token", "purge", "--user", "carol", "--network", "sandbox", "--host-db", uri_,
               "--token-db", uri_, "--data-dir", dir_.path() + "/cli"});
  ASSERT_EQ(purged.exit_code, 0) << purged.err;
  EXPECT_EQ(purged.out, "purged 1 token(s) of carol\n");
  for (auto& host : hosts_) EXPECT_TRUE(Read(host->port(), session).isNull());
  // Backups are of SQLite files; on PostgreSQL the host says so, showing no
  // password.
  RunResult backup = RunHost({"backup", dir_.path() + "/copy.db", "--host-db", uri_, "--token-db",
                              uri_, "--data-dir", dir_.path() + "/cli"});
  EXPECT_NE(backup.exit_code, 0);
  EXPECT_NE(backup.err.find("pg_dump"), std::string::npos) << backup.err;
  EXPECT_EQ(backup.err.find(PgServer::kPassword), std::string::npos) << backup.err;
}

TEST_F(MultiHost, ConcurrentSavesFromDifferentHostsLeaveOneConsistentRecord) {
  const std::string session = Login(lb(), "bob");
  ASSERT_FALSE(session.empty());
  std::atomic<int> refused{0};
  std::vector<std::thread> savers;
  for (int h = 0; h < kHosts; ++h) {
    // h is copied because the loop changes it while threads run; the rest is captured by
    // reference, which holds because the threads are joined before any of it goes out of scope.
    savers.emplace_back([&, h] {
      for (int i = 0; i < 20; ++i) {
        // Neighbouring hosts save different accounts in the same round: with i at 0, host 0 takes
        // kBob (0 % 2 is 0), host 1 kAlice and host 2 kBob.
        const Account& account = (h + i) % 2 ? kAlice : kBob;
        std::string refresh =
            std::string(account.social_id) + "-" + std::to_string(h) + "-" + std::to_string(i);
        if (!Save(hosts_[h]->port(), session, account, refresh)) ++refused;
      }
    });
  }
  for (std::thread& s : savers) s.join();
  EXPECT_EQ(refused.load(), 0);
  Json::Value first = Read(hosts_[0]->port(), session);
  ASSERT_FALSE(first.isNull());
  const std::string id = first["social_id"].asString();
  EXPECT_EQ(first["access_token"].asString(),
            id == "sb-alice" ? kAlice.access_token : kBob.access_token);
  // rfind from position 0 can match only at the start, so this asks for a prefix: the id sb-alice
  // needs a token such as sb-alice-1-4.
  EXPECT_EQ(first["refresh_token"].asString().rfind(id + "-", 0), 0u) << first;
  for (auto& host : hosts_) EXPECT_EQ(Read(host->port(), session), first);
}

TEST_F(MultiHost, AHostStoppedUnderTrafficLosesNoAcknowledgedSave) {
  const std::vector<std::string> names = {"alice", "bob", "carol", "dave"};
  std::vector<std::string> sessions;
  for (const std::string& name : names) {
    sessions.push_back(Login(lb(), name));
    ASSERT_FALSE(sessions.back().empty());
  }
  std::atomic<bool> stop{false};
  std::atomic<bool> stopped{false};
  std::atomic<int> served_after_stop{0};
  // Each thread writes only its own element and the main thread reads after the joins, so plain
  // ints need no lock.
  std::vector<int> acked(names.size(), -1);  // per user: last acknowledged save
  std::vector<std::thread> clients;
  for (size_t u = 0; u < names.size(); ++u) {
    clients.emplace_back([&, u] {
      for (int i = 0; !stop && i < 100000; ++i) {
        if (Save(lb(), sessions[u], kAlice, "r-" + std::to_string(i))) {
          acked[u] = i;
          // stopped is set after Stop returns, so this counts saves acknowledged once host 1 was
          // gone.
          if (stopped) ++served_after_stop;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(hosts_[1]->Stop(), 0);
  stopped = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  stop = true;
  for (std::thread& c : clients) c.join();
  EXPECT_GT(served_after_stop.load(), 0) << "the other hosts stopped serving";
  for (size_t u = 0; u < names.size(); ++u) {
    ASSERT_GE(acked[u], 0) << names[u];
    // Host 0 kept running, so it can be asked directly. A stored r-17 yields 17 once the two
    // leading characters are cut; one user's saves run one after another, so their numbers rise.
    Json::Value record = Read(hosts_[0]->port(), sessions[u]);
    ASSERT_FALSE(record.isNull()) << names[u];
    // The last acknowledged save, or one after it whose reply the stop cut.
    int stored = std::stoi(record["refresh_token"].asString().substr(2));
    EXPECT_GE(stored, acked[u]) << names[u] << ": an acknowledged save was lost";
  }
}

TEST_F(MultiHost, AUserRemovedFromTheCommandLineIsRefusedOnEveryHostWithinASecond) {
  const std::string session = Login(lb(), "carol");
  ASSERT_FALSE(session.empty());
  Json::Value reply;
  // Each host must have accepted the session first, or the later 401 would not show that a host
  // gives up one it already knew.
  for (auto& host : hosts_) {
    ASSERT_EQ(Post(host->port(), "/webapi/entry", Entry("get", Sandbox()), session, &reply), 200);
  }
  RunResult removed = RunHost({"user", "remove", "carol", "--host-db", uri_, "--token-db", uri_,
                               "--data-dir", dir_.path() + "/cli"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  for (auto& host : hosts_) EXPECT_TRUE(RefusedWithinASecond(host->port(), session));
}

TEST_F(MultiHost, ACachedSessionIsTrustedOnlyWhileItsHostHearsOfEndedSessions) {
  const std::string session = Login(hosts_[0]->port(), "dave");
  ASSERT_FALSE(session.empty());
  ASSERT_TRUE(Save(hosts_[0]->port(), session, kAlice, "refresh-c"));
  ASSERT_FALSE(Read(hosts_[2]->port(), session).isNull());  // cached on host 2
  // A session removed behind the hosts' backs, with the announcement off:
  // host 2 answers from its cache, without asking the database.
  Sql(uri_, "ALTER TABLE sessions DISABLE TRIGGER sessions_ended");
  Sql(uri_, "DELETE FROM sessions");
  EXPECT_FALSE(Read(hosts_[2]->port(), session).isNull());
  // Once its watching connection is lost it trusts nothing it cached.
  Sql(uri_,
      "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
      "WHERE datname = current_database() AND application_name = 'tarn-listen'");
  EXPECT_TRUE(RefusedWithinASecond(hosts_[2]->port(), session));
  Sql(uri_, "ALTER TABLE sessions ENABLE TRIGGER sessions_ended");
}

Json::Value Delete() { return Entry("delete", Sandbox()); }

TEST_F(MultiHost, ATokenReplacedOrDeletedOnOneHostIsNeverReadStaleOnAnother) {
  const std::string session = Login(hosts_[0]->port(), "carol");
  ASSERT_FALSE(session.empty());
  const int writer = hosts_[0]->port();
  const int reader = hosts_[1]->port();
  Json::Value reply;
  for (int round = 0; round < 24; ++round) {
    const Account& account = round % 2 ? kBob : kAlice;
    ASSERT_TRUE(Save(writer, session, account, "refresh-" + std::to_string(round)));
    // The reader's first read once the save was acknowledged is the new
    // record, though it kept the one before.
    Json::Value record = Read(reader, session);
    EXPECT_EQ(record["social_id"].asString(), account.social_id) << "round " << round;
    EXPECT_EQ(record["access_token"].asString(), account.access_token) << "round " << round;
    EXPECT_EQ(Read(reader, session), record) << "round " << round;  // now kept
    if (round % 3 == 2) {
      ASSERT_EQ(Post(writer, "/webapi/entry", Delete(), session, &reply), 200);
      ASSERT_TRUE(reply["success"].asBool()) << reply;
      EXPECT_TRUE(Read(reader, session).isNull()) << "round " << round << ": read after delete";
    }
  }
}

TEST_F(MultiHost, KeptTokenReadsAreNotTrustedWhileTheirHostHearsNoChanges) {
  const std::string session = Login(hosts_[0]->port(), "dave");
  ASSERT_FALSE(session.empty());
  ASSERT_TRUE(Save(hosts_[0]->port(), session, kAlice, "refresh-k"));
  const int reader = hosts_[2]->port();
  ASSERT_EQ(Read(reader, session)["social_id"].asString(), kAlice.social_id);
  // A record changed behind the hosts' backs, with the announcement off:
  // host 2 answers what it kept.
  Sql(uri_, "ALTER TABLE tokens DISABLE TRIGGER tokens_changed");
  Sql(uri_, "UPDATE tokens SET social_id = 'sb-changed'");
  EXPECT_EQ(Read(reader, session)["social_id"].asString(), kAlice.social_id);
  // Its listening connections gone (waited for), it serves nothing it kept,
  // while it listens again and after.
  Sql(uri_,
      "SELECT count(pg_terminate_backend(pid, 10000)) FROM pg_stat_activity "
      "WHERE datname = current_database() AND application_name = 'tarn-listen'");
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  int reads = 0;
  do {
    EXPECT_EQ(Read(reader, session)["social_id"].asString(), "sb-changed") << "read " << reads;
    ++reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < until);
  Sql(uri_, "ALTER TABLE tokens ENABLE TRIGGER tokens_changed");
}

// The statements the hosts ran between two marks in the server's log.
class StatementLog {
 public:
  explicit StatementLog(const std::string& uri) : uri_(uri) {
    // ALTER SYSTEM changes the whole server, not one database, and takes effect with the reload.
    // The two go through separate Sql calls because ALTER SYSTEM cannot run in a transaction
    // block, which several statements in one PQexec would form.
    Sql(uri_, "ALTER SYSTEM SET log_statement = 'all'");
    Sql(uri_, "SELECT pg_reload_conf()");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the reload reaches everyone
  }
  ~StatementLog() {
    // The server is shared with the other tests of the process, so full logging must not outlive
    // this object.
    Sql(uri_, "ALTER SYSTEM RESET log_statement");
    Sql(uri_, "SELECT pg_reload_conf()");
  }
  // Starts counting afresh.
  void Mark() { Sql(uri_, "SELECT 'tarn-mark-" + std::to_string(++marks_) + "'"); }
  // Statements named `prefix`... run since the last mark.
  int Since(const std::string& prefix) {
    std::string error;
    const std::string log = SharedServer(&error).log();
    // The last mark is where counting starts. Without any mark rfind gives npos, the search from
    // there finds nothing, and the result is 0.
    size_t from = log.rfind("tarn-mark-" + std::to_string(marks_));
    int count = 0;
    // The server logs a prepared statement as "execute", its name and its text, so a prefix counts
    // a family: tarn_token_ takes in both tarn_token_find and tarn_token_list.
    for (size_t at = log.find("execute " + prefix, from); at != std::string::npos;
         at = log.find("execute " + prefix, at + 1)) {
      ++count;
    }
    return count;
  }

 private:
  std::string uri_;
  int marks_ = 0;
};

TEST_F(MultiHost, ATokenGetAndAStatusBatchEachReadTheStoreAtMostOnceWithACachedSession) {
  const std::string session = Login(hosts_[0]->port(), "alice");
  ASSERT_FALSE(session.empty());
  Json::Value reply, batch(Json::objectValue);
  batch["data"] = Json::Value(Json::arrayValue);
  for (const char* network : kNetworks) {
    Json::Value params = Link(kAlice, "refresh-s");
    params["social_type"] = network;
    ASSERT_EQ(Post(hosts_[0]->port(), "/webapi/entry", Entry("set", params), session, &reply), 200);
    ASSERT_TRUE(reply["success"].asBool()) << reply;
    Json::Value element(Json::objectValue);
    element["social_type"] = network;
    batch["data"].append(element);
  }
  Json::Value status(Json::objectValue);
  status["api"] = "TARN.SocialAccount";
  status["version"] = 1;
  status["method"] = "status";
  status["params"] = batch;
  ASSERT_FALSE(Read(hosts_[1]->port(), session).isNull());  // the session cached on host 1

  StatementLog statements(uri_);
  statements.Mark();
  ASSERT_FALSE(Read(hosts_[1]->port(), session).isNull());
  ASSERT_EQ(Post(hosts_[1]->port(), "/webapi/entry", status, session, &reply), 200);
  ASSERT_TRUE(reply["success"].asBool()) << reply;
  EXPECT_EQ(reply["data"]["result"].size(), 4u) << reply;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the log written
  EXPECT_EQ(statements.Since("tarn_session"), 0) << "a cached session cost a round trip";
  // Each may be answered from the records host 1 keeps.
  EXPECT_LE(statements.Since("tarn_token_find"), 1) << "Token get";
  EXPECT_LE(statements.Since("tarn_token_list"), 1) << "the status batch";
  EXPECT_EQ(statements.Since("tarn_token_"),
            statements.Since("tarn_token_find") + statements.Since("tarn_token_list"))
      << "no other token statement";
}

}  // namespace
}  // namespace tarn::pg_test
