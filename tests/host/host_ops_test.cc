// The host run as a service: metrics that a Prometheus parser reads and that
// move with the traffic, health and readiness, request ids, the audit trail,
// operator purges and token retention.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/host/host_process.h"
#include "tests/support/eventually.h"

namespace tarn::host_test {
namespace {

constexpr const char* kToken = "TARN.SocialAccount.Token";
constexpr const char* kAlicePassword = "alice-ops-password";
// The request id test repeats this password inside a raw JSON string, so the two must change
// together.
constexpr const char* kBobPassword = "bob-ops-password";
// The sandbox network accepts this token for `sb-alice`; the audit test shows that another string
// is turned down with a `token_check` failure.
constexpr const char* kAccessToken = "sandbox-demo-token-alice";
constexpr const char* kRefreshToken = "alice-refresh-secret-0451";

// Builds a JSON object from name and value pairs. A name given twice keeps its last value, since
// each assignment overwrites the one before.
Json::Value Params(std::initializer_list<std::pair<const char*, Json::Value>> members) {
  Json::Value params(Json::objectValue);
  for (const auto& [name, value] : members) params[name] = value;
  return params;
}

// The parameters of a `set` call. The refresh token goes along each time, so the searches for
// leaked secrets have a second stored secret to look for.
Json::Value Link(const std::string& access_token, const std::string& social_id = "sb-alice") {
  return Params({{"social_type", "sandbox"},
                 {"social_id", social_id},
                 {"access_token", access_token},
                 {"refresh_token", kRefreshToken}});
}

// Runs `command` in a shell; its standard output, and its exit status.
std::string Shell(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  // A shell that cannot be started gives -1, which the caller's comparison with 0 turns into a
  // failure. Otherwise `status` is the raw wait status from `pclose`, where an exit code of 1
  // reads as 256, so compare it with 0 only.
  if (pipe == nullptr) {
    *status = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  *status = pclose(pipe);
  return out;
}

// Returns the first column of the first row, or -1 when the file does not open, the statement does
// not compile or no row comes back. A missing table therefore cannot pass for a count of 0.
int64_t SqlCount(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  int64_t count = -1;
  // Read-only also means that a wrong path fails here; the default open mode would create an empty
  // database there.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      count = sqlite3_column_int64(stmt, 0);
    }
    // Finalizing a null statement does nothing, so this also holds after a failed prepare. The
    // handle is closed below even when the open failed, because SQLite usually hands one out in
    // that case too.
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return count;
}

// The fixture adds two users to a fresh data folder, and each test starts the host itself, with
// its own flags. Most talk to it over HTTP, run the host's command line on the same folder and
// compare the two views. TearDown then checks for a clean exit and searches the log for secrets.
class HostOps : public ::testing::Test {
 protected:
  // The users are added before a host runs, so the two `user_add` rows come first in the audit
  // trail, alice before bob. The audit test relies on that order.
  void SetUp() override {
    AddUser(data_.path(), "alice", kAlicePassword);
    AddUser(data_.path(), "bob", kBobPassword);
  }

  // Starts a host with metrics on and logs alice in. An ASSERT here leaves only this function, so
  // tests wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = TestHostArgs(data_.path());
    args.insert(args.end(), {"--metrics", "on"});
    args.insert(args.end(), extra.begin(), extra.end());
    // The new process is built before the old one is released by the assignment. A test that
    // restarts the host must therefore stop it first, or two hosts would run on one data folder.
    host_ = std::make_unique<HostProcess>(args);
    ASSERT_TRUE(host_->running()) << host_->log();
    Json::Value login;
    // Each start makes a new session and overwrites the last one, and the login leaves its own row
    // in the audit trail.
    alice_ = host_->Login("alice", kAlicePassword, &login);
    ASSERT_FALSE(alice_.empty());
    alice_uid_ = login["data"]["uid"].asUInt();
  }

  void TearDown() override {
    // A test that runs a host of its own never fills `host_`, and then there is nothing to stop or
    // search here.
    if (host_) {
      const std::string log = host_->log();
      EXPECT_EQ(host_->Stop(), 0) << log;
      for (const std::string& secret : Secrets()) {
        EXPECT_EQ(log.find(secret), std::string::npos) << "the log shows a secret";
      }
    }
  }

  std::vector<std::string> Secrets() const {
    std::vector<std::string> secrets{kAlicePassword, kBobPassword, kAccessToken, kRefreshToken};
    for (const std::string& session : {alice_, bob_}) {
      // A session that was never opened is an empty string, and searching for that succeeds at
      // position 0 of any text. Without this test every search for secrets would report a leak.
      if (!session.empty()) secrets.push_back(session);
    }
    return secrets;
  }

  // Expects HTTP status 200 even for calls that the API refuses: the refusal is in the body, as
  // `success` false. Callers must look at that member themselves.
  Json::Value Call(const std::string& session, const std::string& api, int version,
                   const std::string& method, const Json::Value& params) {
    Json::Value reply;
    EXPECT_EQ(host_->Call(session, api, version, method, params, &reply), 200);
    return reply;
  }

  // The samples of /metrics as the Prometheus parser reads them.
  std::map<std::string, double> Scrape() {
    httplib::Client client("127.0.0.1", host_->port());
    auto res = client.Get("/metrics");
    EXPECT_TRUE(res && res->status == 200);
    if (!res) return {};
    // `rfind` with position 0 is a prefix test, so parameters after the version, such as a
    // character set, are accepted.
    EXPECT_EQ(res->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
    const std::string file = data_.path() + "/metrics.txt";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the parser reads it.
    std::ofstream(file) << res->body;
    int status = 0;
    std::string parsed =
        Shell("/usr/bin/python3 " TARN_METRICS_PARSER " < " + file + " 2>&1", &status);
    EXPECT_EQ(status, 0) << parsed;
    std::map<std::string, double> samples;
    std::istringstream lines(parsed);
    std::string line;
    while (std::getline(lines, line)) {
      // The value follows the last space and all before it is the key, so label values may contain
      // spaces. The line `tarn_worker_threads{} 8` gives the key `tarn_worker_threads{}` and the
      // value 8.
      size_t space = line.rfind(' ');
      if (space != std::string::npos)
        samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
  }

  // The audit rows, as (user, network, action, outcome) texts, and the
  // whole printout.
  std::vector<std::string> Audit(std::vector<std::string> flags, std::string* printout = nullptr) {
    std::vector<std::string> args{"user", "audit", "--json", "--data-dir", data_.path()};
    args.insert(args.end(), flags.begin(), flags.end());
    RunResult result = RunHost(args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    if (printout) *printout = result.out;
    // Rows keep the order of the printout, oldest first, so tests find the newest at the back.
    std::vector<std::string> rows;
    std::istringstream lines(result.out);
    std::string line;
    Json::CharReaderBuilder builder;
    while (std::getline(lines, line)) {
      Json::Value row;
      std::istringstream in(line);
      std::string errors;
      EXPECT_TRUE(Json::parseFromStream(builder, in, &row, &errors)) << line;
      // An empty field still leaves its separator. A login has no network, giving `alice  login
      // success` with two spaces, and a failed login has no user either, giving `  login failure`
      // with two spaces in front.
      rows.push_back(row["user"].asString() + " " + row["network"].asString() + " " +
                     row["action"].asString() + " " + row["outcome"].asString());
    }
    return rows;
  }

  // Declared before `host_` and therefore destroyed after it, so the folder outlives the process
  // object that uses it.
  TempDir data_;
  std::unique_ptr<HostProcess> host_;
  std::string alice_, bob_;
  unsigned int alice_uid_ = 0;
};

TEST_F(HostOps, MetricsParseAndMoveWithTheTraffic) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Keys as `Scrape` returns them: label names in alphabetical order and values without quotes. A
  // key written otherwise would simply read as 0.
  const std::string get_error =
      "tarn_api_requests_total{api=TARN.SocialAccount.Token,method=get,outcome=error}";
  const std::string checks =
      "tarn_service_calls_total{call=check_token,network=sandbox,outcome=success}";
  const std::string saves =
      "tarn_store_operation_duration_seconds_count{operation=save,outcome=success}";
  // The session gauge comes from a look at the store twice a second.
  // A scrape once `metric` is at least `floor` (or the last one, after 2 s).
  auto scrape_once = [&](const std::string& metric, double floor) {
    std::map<std::string, double> got;
    test_support::Eventually(
        [&] {
          got = Scrape();
          // Looking up a missing metric with `[]` adds it with the value 0, so a series that does
          // not exist yet counts as below the floor. The result of the wait is not used; the
          // expectations on the returned samples report a timeout.
          return got[metric] >= floor;
        },
        std::chrono::seconds(2));
    return got;
  };
  std::map<std::string, double> before = scrape_once("tarn_active_sessions{}", 1);
  // `count` is used because `[]` would create the entry. The error series must not exist before
  // the first error.
  EXPECT_EQ(before.count(get_error), 0u);
  EXPECT_GE(before["tarn_active_sessions{}"], 1);
  EXPECT_EQ(before["tarn_worker_threads{}"], 8);
  // The scrape itself is served on the event loop, not by a worker.
  EXPECT_EQ(before["tarn_workers_busy{}"], 0);
  EXPECT_EQ(before["tarn_worker_queue_depth{}"], 0);

  // No account is linked yet, so both gets fail and the error series reaches 2. The `set` after
  // them makes one token check and one save. Together they are three entries with HTTP status 200,
  // since an API error does not change the HTTP status.
  Call(alice_, kToken, 1, "get", Params({{"social_type", "sandbox"}}));
  Call(alice_, kToken, 1, "get", Params({{"social_type", "sandbox"}}));
  ASSERT_TRUE(Call(alice_, kToken, 1, "set", Link(kAccessToken))["success"].asBool());
  // HTTP replies are counted once written, which may be just after the client
  // has read them: give the last count a moment to land.
  std::map<std::string, double> after =
      scrape_once("tarn_http_requests_total{route=/webapi/entry,status=200}", 3);
  EXPECT_EQ(after[get_error], 2);
  // Histogram buckets are cumulative, so the `+Inf` bucket holds every observation and must equal
  // the request count of 2.
  EXPECT_EQ(after["tarn_api_request_duration_seconds_bucket{api=TARN.SocialAccount.Token,le=+Inf,"
                  "method=get,outcome=error}"],
            2);
  EXPECT_EQ(after[checks], 1);
  EXPECT_EQ(after[saves], 1);
  // Only a lower bound is possible, because each scrape is itself a request and their number
  // depends on the waiting.
  EXPECT_GE(after["tarn_http_requests_total{route=/metrics,status=200}"], 1);
  EXPECT_EQ(after["tarn_http_requests_total{route=/webapi/entry,status=200}"], 3);
}

// Runs a host of its own, since `Start` would switch the metrics on. The health check shows that
// the 404 concerns the metrics route and not a host that fails to answer.
TEST_F(HostOps, MetricsAreOffByDefault) {
  std::vector<std::string> args = TestHostArgs(data_.path());
  HostProcess host(args);
  ASSERT_TRUE(host.running()) << host.log();
  Json::Value reply;
  EXPECT_EQ(host.Get("/metrics", {}, &reply), 404);
  EXPECT_EQ(host.Get("/healthz", {}, &reply), 200);
  EXPECT_EQ(host.Stop(), 0);
}

TEST_F(HostOps, RepliesCarryARequestIdThatTheLogAndTheAuditShare) {
  ASSERT_NO_FATAL_FAILURE(Start());
  httplib::Client client("127.0.0.1", host_->port());
  // A health check, a missing file and an API listing: the id must be there whichever way the
  // reply is made, also on an error.
  for (const char* path : {"/healthz", "/no/such/file", "/webapi/apis"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->get_header_value("X-Request-Id").size(), 32u) << path;
  }
  // The id sent holds a space and a quote, which would break up the log line and its fields. It is
  // replaced by a generated one, seen from the length of 32 where the sent text has 5 characters.
  auto unsafe = client.Get("/healthz", {{"X-Request-Id", "a b\"c"}});
  ASSERT_TRUE(unsafe);
  EXPECT_EQ(unsafe->get_header_value("X-Request-Id").size(), 32u);

  auto login =
      client.Post("/webapi/auth/login", {{"X-Request-Id", "trace-42"}},
                  R"({"username":"bob","password":"bob-ops-password"})", "application/json");
  ASSERT_TRUE(login && login->status == 200);
  EXPECT_EQ(login->get_header_value("X-Request-Id"), "trace-42");
  // The access line is written once the reply has gone out.
  for (int i = 0; i < 200 && host_->log().find(" rid=trace-42\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(host_->log().find(" rid=trace-42\n"), std::string::npos) << host_->log();
  std::string printout;
  Audit({"--user", "bob"}, &printout);
  // Searches the raw JSON text, so it depends on `client` following directly after `action` in the
  // printout.
  EXPECT_NE(printout.find(R"("action":"login","client":"127.0.0.1")"), std::string::npos)
      << printout;
  EXPECT_NE(printout.find(R"("request_id":"trace-42")"), std::string::npos) << printout;
}

// A `status` batch succeeds whatever its entries say; its access line tells
// how many entries failed and with which codes.
TEST_F(HostOps, BatchLinesCountTheFailedEntriesAndTheirCodes) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(Call(alice_, kToken, 1, "set", Link(kAccessToken))["success"].asBool());
  // The type is a JSON value and not a string, so that a case can pass the number 5 as a malformed
  // entry.
  auto element = [](const Json::Value& type, const char* pic_size = "64") {
    return Params({{"social_type", type}, {"pic_size", pic_size}});
  };
  // In `batch-mixed` the first of five entries is good and the other four fail, hence `failed=4`.
  // The codes are listed once each in ascending order, so four failures show only `6101,7001`. A
  // batch without failures has nothing after its id.
  const struct {
    const char* rid;
    std::vector<Json::Value> data;
    const char* tail;  // what the line ends with
  } cases[] = {
      {"batch-ok", {element("sandbox"), element("sandbox")}, " rid=batch-ok"},
      {"batch-mixed",
       {element("sandbox"), element("elsewhere"), element(5), element("sandbox", "0"),
        element("unknown")},
       " rid=batch-mixed failed=4 codes=6101,7001"},
      {"batch-failed", {element("elsewhere")}, " rid=batch-failed failed=1 codes=6101"},
  };
  httplib::Client client("127.0.0.1", host_->port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rid);
    Json::Value params(Json::objectValue);
    params["data"] = Json::Value(Json::arrayValue);
    for (const Json::Value& entry : c.data) params["data"].append(entry);
    Json::Value call = Params(
        {{"api", "TARN.SocialAccount"}, {"version", 2}, {"method", "status"}, {"params", params}});
    httplib::Headers headers = Bearer(alice_);
    headers.emplace("X-Request-Id", c.rid);
    Json::StreamWriterBuilder writer;
    auto res =
        client.Post("/webapi/entry", headers, Json::writeString(writer, call), "application/json");
    ASSERT_TRUE(res && res->status == 200);
    // Holds for `batch-failed` too, where the only entry fails.
    EXPECT_NE(res->body.find(R"("success":true)"), std::string::npos) << res->body;
    // The access line is written once the reply has gone out.
    const std::string tail = std::string(c.tail) + "\n";
    // Waits up to 5 seconds. As the tail ends in a newline, ` rid=batch-ok` matches only if no
    // failure count follows it.
    for (int i = 0; i < 500 && host_->log().find(tail) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string log = host_->log();
    const size_t at = log.find(tail);
    ASSERT_NE(at, std::string::npos) << log;
    // Steps back to the start of the line that holds the tail. When the line is the first in the
    // log, `rfind` gives `npos`, and adding 1 wraps round to 0, the right start.
    const size_t begin = log.rfind('\n', at) + 1;
    const std::string whole = log.substr(begin, at + tail.size() - begin);
    // The code is 0 for all three batches, so only the tail tells a failed entry from a good one.
    EXPECT_NE(
        whole.find(" method=status uid=" + std::to_string(alice_uid_) + " status=200 code=0 "),
        std::string::npos)
        << whole;
  }
}

TEST_F(HostOps, ReadinessFollowsTheStore) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Json::Value reply;
  ASSERT_EQ(host_->Get("/readyz", {}, &reply), 200);
  EXPECT_TRUE(reply["ready"].asBool());
  // The stores are looked at twice a second, off the event loop: the
  // answer follows within a moment.
  const auto ready_becomes = [&](int status) {
    // Polls for up to 150 times 20 ms, about 3 seconds, and stops early on the wanted status. The
    // request after the loop returns the status and leaves its body in `reply` for the caller to
    // check.
    for (int i = 0; i < 150 && host_->Get("/readyz", {}, &reply) != status; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return host_->Get("/readyz", {}, &reply);
  };
  const std::string store = data_.path() + "/tokens.db";
  // Only the name goes away and the content stays whole, so renaming it back is a full recovery
  // without a restart.
  std::filesystem::rename(store, store + ".away");
  EXPECT_EQ(ready_becomes(503), 503);
  EXPECT_EQ(reply["reason"].asString(), "the token store does not answer");
  // Health must stay 200 while readiness is 503: the process is alive, though it cannot serve
  // tokens.
  EXPECT_EQ(host_->Get("/healthz", {}, &reply), 200);
  std::filesystem::rename(store + ".away", store);
  EXPECT_EQ(ready_becomes(200), 200);
}

TEST_F(HostOps, AuditRecordsEachActionAndNoSecret) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // This attempt is audited without a user name, so it does not count among alice's rows further
  // down.
  EXPECT_TRUE(host_->Login("alice", "wrong password").empty());
  Json::Value login;
  bob_ = host_->Login("bob", kBobPassword, &login);
  const unsigned int bob_uid = login["data"]["uid"].asUInt();
  // The same call twice gives two different actions: `token_save` for the first link and
  // `token_replace` for the second.
  ASSERT_TRUE(Call(alice_, kToken, 1, "set", Link(kAccessToken))["success"].asBool());
  ASSERT_TRUE(Call(alice_, kToken, 1, "set", Link(kAccessToken))["success"].asBool());
  // The network turns this token down, so the trail gets a failed `token_check` and no save or
  // replace row.
  EXPECT_FALSE(Call(alice_, kToken, 1, "set", Link("not-the-sandbox-token"))["success"].asBool());
  // The first delete writes two rows, the delete and its revocation, which the sandbox does not
  // support. The second finds nothing to delete and writes a single failure row.
  ASSERT_TRUE(
      Call(alice_, kToken, 1, "delete", Params({{"social_type", "sandbox"}}))["success"].asBool());
  EXPECT_FALSE(
      Call(alice_, kToken, 1, "delete", Params({{"social_type", "sandbox"}}))["success"].asBool());
  ASSERT_TRUE(Call(bob_, kToken, 1, "set",
                   Params({{"social_type", "sandbox"},
                           {"social_id", "sb-bob"},
                           {"access_token", "sandbox-demo-token-bob"}}))["success"]
                  .asBool());
  Json::Value reply;
  EXPECT_EQ(host_->Post("/webapi/auth/logout", "", Bearer(alice_), &reply), 200);

  // Removing bob takes his linked account and his sessions with him.
  RunResult removed = RunHost({"user", "remove", "bob", "--data-dir", data_.path()});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed user bob and 1 linked account(s)\n");
  const std::string uid = std::to_string(bob_uid);
  EXPECT_EQ(SqlCount(data_.path() + "/tokens.db", "SELECT count(*) FROM tokens WHERE uid = " + uid),
            0);
  EXPECT_EQ(SqlCount(data_.path() + "/host.db", "SELECT count(*) FROM sessions WHERE uid = " + uid),
            0);
  // Removing a user who is gone fails, yet the attempt is audited and becomes the last row, `bob
  // user_remove failure`.
  RunResult again = RunHost({"user", "remove", "bob", "--data-dir", data_.path()});
  EXPECT_NE(again.exit_code, 0);

  std::string printout;
  EXPECT_EQ(Audit({}, &printout),
            (std::vector<std::string>{
                "alice  user_add success", "bob  user_add success",
                "alice  login success",  // the fixture's login
                "  login failure", "bob  login success", "alice sandbox token_save success",
                "alice sandbox token_replace success", "alice sandbox token_check failure",
                "alice sandbox token_delete success", "alice sandbox token_revoke not_supported",
                "alice sandbox token_delete failure", "bob sandbox token_save success",
                "alice  logout success", "bob sandbox token_purge success",
                "bob sandbox token_revoke not_supported", "bob  user_remove success",
                "bob  user_remove failure"}));
  // Alice's nine rows are her `user_add`, login, save, replace, failed check, delete, revocation,
  // failed delete and logout.
  EXPECT_EQ(Audit({"--user", "alice", "--since", "2000-01-01"}).size(), 9u);
  EXPECT_EQ(Audit({"--since", "2999-01-01"}).size(), 0u);

  // Searches the raw bytes of the database. In WAL mode recent writes may still be in the `-wal`
  // file, so that is read as well; if it does not exist, it adds nothing.
  std::ifstream db(data_.path() + "/host.db", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(db)), std::istreambuf_iterator<char>());
  std::ifstream wal(data_.path() + "/host.db-wal", std::ios::binary);
  bytes.append((std::istreambuf_iterator<char>(wal)), std::istreambuf_iterator<char>());
  // The secrets include both session tokens, so the host database must not hold these in readable
  // form either.
  for (const std::string& secret : Secrets()) {
    EXPECT_EQ(printout.find(secret), std::string::npos) << "the audit shows a secret";
    EXPECT_EQ(bytes.find(secret), std::string::npos) << "the host database holds a secret";
  }
}

TEST_F(HostOps, OperatorsPurgeAUsersTokens) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(Call(alice_, kToken, 1, "set", Link(kAccessToken))["success"].asBool());
  // A network without tokens of this user is no error: the count is 0 and the stored sandbox token
  // stays for the next purge.
  RunResult none = RunHost(
      {"token", "purge", "--user", "alice", "--network", "other", "--data-dir", data_.path()});
  EXPECT_EQ(none.out, "purged 0 token(s) of alice\n") << none.err;
  RunResult purged = RunHost(
      {"token", "purge", "--user", "alice", "--network", "sandbox", "--data-dir", data_.path()});
  ASSERT_EQ(purged.exit_code, 0) << purged.err;
  EXPECT_EQ(purged.out, "purged 1 token(s) of alice\n");
  // The purge ran in another process, and the host that is still running must see its effect at
  // once.
  EXPECT_FALSE(
      Call(alice_, kToken, 1, "get", Params({{"social_type", "sandbox"}}))["success"].asBool());
  EXPECT_NE(RunHost({"token", "purge", "--user", "nobody", "--data-dir", data_.path()}).exit_code,
            0);
  // The unlink's row, then its revocation's (the sandbox has none to make).
  std::vector<std::string> rows = Audit({"--user", "alice"});
  // Guards the index below: with fewer than two rows the unsigned subtraction would wrap round.
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[rows.size() - 2], "alice sandbox token_purge success");
  EXPECT_EQ(rows.back(), "alice sandbox token_revoke not_supported");

  // Without networks the service does not open: the tokens go all the same,
  // unrevoked, and the operator is told so.
  ASSERT_TRUE(Call(alice_, kToken, 1, "set", Link(kAccessToken))["success"].asBool());
  RunResult unrevoked = RunHost({"token", "purge", "--user", "alice", "--data-dir", data_.path(),
                                 "--networks-file", data_.path() + "/no-networks.json"});
  ASSERT_EQ(unrevoked.exit_code, 0) << unrevoked.err;
  EXPECT_EQ(unrevoked.out, "purged 1 token(s) of alice\n");
  EXPECT_NE(unrevoked.err.find("removed but not revoked"), std::string::npos) << unrevoked.err;
  EXPECT_FALSE(
      Call(alice_, kToken, 1, "get", Params({{"social_type", "sandbox"}}))["success"].asBool());
}

TEST_F(HostOps, ExpiredTokensArePurgedAndReportedUnlinked) {
  ASSERT_NO_FATAL_FAILURE(Start({"--token-retention", "sandbox=1", "--retention-interval", "1"}));
  ASSERT_TRUE(Call(alice_, kToken, 1, "set", Link(kAccessToken))["success"].asBool());
  Json::Value entries(Json::arrayValue);
  entries.append(Params({{"social_type", "sandbox"}}));
  // Asks once while the purge may be running. The answer is not checked, since either one is right
  // at this moment.
  Json::Value status = Call(alice_, "TARN.SocialAccount", 1, "status", Params({{"data", entries}}));
  // Right after the save the account may or may not have been purged yet;
  // within a few intervals it must be.
  bool gone = false;
  // Allows up to 100 rounds of 100 ms, about 10 seconds, and ends as soon as the get fails.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone =
        !Call(alice_, kToken, 1, "get", Params({{"social_type", "sandbox"}}))["success"].asBool();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(gone);
  status = Call(alice_, "TARN.SocialAccount", 1, "status", Params({{"data", entries}}));
  // The purged account still has its entry in the result, marked with an error, so a caller gets
  // one answer for the one entry it asked about.
  ASSERT_EQ(status["data"]["result"].size(), 1u);
  EXPECT_TRUE(status["data"]["result"][0].isMember("error")) << status.toStyledString();
  std::string printout;
  std::vector<std::string> rows = Audit({"--user", "alice"}, &printout);
  ASSERT_GE(rows.size(), 2u);
  // The periodic purge knows the user by id only.
  EXPECT_EQ(rows[rows.size() - 2], " sandbox token_purge success");
  // A purge by the host itself has `retention` in place of a client address and an empty request
  // id, as no request caused it. The text depends on the order of the members in the printout.
  EXPECT_NE(printout.find(R"("client":"retention","network":"sandbox","outcome":"success",)"
                          R"("request_id":"","time":)"),
            std::string::npos)
      << printout;
  // The row has no user name, so the uid is what ties it to alice and lets the `--user` filter
  // find it.
  EXPECT_NE(printout.rfind("\"uid\":" + std::to_string(alice_uid_)), std::string::npos);
}

// The lines of a text file.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A key is added, the host restarted on both keys, the tokens re-encrypted
// while it serves; the old key can go only once no token needs it.
TEST_F(HostOps, TokenKeysRotateWhileTheHostServes) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(Call(alice_, kToken, 1, "set", Link(kAccessToken))["success"].asBool());
  const std::string key_file = data_.path() + "/token.key";
  const std::vector<std::string> dir{"--data-dir", data_.path()};
  // Appends the data folder to each command, so that all of them work on the store of the running
  // host.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), dir.begin(), dir.end());
    return RunHost(args);
  };
  RunResult listed = run({"token", "keys"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // A listing line starts with the key's id of 8 characters, followed by a tab. The later checks
  // look for the old key by this id.
  const std::string old_id = listed.out.substr(0, 8);
  EXPECT_EQ(listed.out, old_id + "\t1 token(s)\tnewest: seals new tokens\n");

  RunResult added = run({"token", "keys", "add"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  const std::vector<std::string> keys = Lines(key_file);
  ASSERT_EQ(keys.size(), 2u);  // the raw key, now in hex, and the new one
  // 64 hex digits are a key of 32 bytes. The new key stands on the last line, which is why
  // `keys[1]` is used below.
  ASSERT_EQ(keys[1].size(), 64u);
  // Compares all permission bits, so the rewritten file must be readable and writable by its owner
  // and by nobody else.
  EXPECT_EQ(std::filesystem::status(key_file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The new key alone cannot serve the stored token: the host does not
  // start, naming the key and the way out.
  const std::string new_only = data_.path() + "/new-only.key";
  std::ofstream(new_only) << keys[1] << "\n";
  std::filesystem::permissions(new_only, std::filesystem::perms::owner_read);
  // The listing counts tokens by the key that sealed them, so a key absent from the file still
  // shows up, marked as missing, and the command fails.
  RunResult refused = run({"token", "keys", "--token-key-file", new_only});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.out.find(old_id + "\t1 token(s)\tmissing"), std::string::npos) << refused.out;
  {
    // Uses the same data folder as the host that is running, but with the new key only. The start
    // must be refused before the token is touched.
    std::vector<std::string> args = TestHostArgs(data_.path());
    args.insert(args.end(), {"--token-key-file", new_only});
    HostProcess stopped(args);
    EXPECT_FALSE(stopped.running());
    EXPECT_NE(stopped.log().find("sealed by key " + old_id), std::string::npos) << stopped.log();
    EXPECT_NE(stopped.log().find("token rekey"), std::string::npos);
    EXPECT_NE(stopped.log().find("--token-key-file " + new_only), std::string::npos)
        << stopped.log();
  }
  {
    // A host given the shared store but not its key file makes a key of
    // its own; the refusal says so and names the setting.
    std::vector<std::string> args = TestHostArgs(data_.path() + "/elsewhere");
    args.insert(args.end(), {"--token-db", data_.path() + "/tokens.db"});
    HostProcess stopped(args);
    EXPECT_FALSE(stopped.running());
    EXPECT_NE(stopped.log().find("this start created"), std::string::npos) << stopped.log();
    EXPECT_NE(stopped.log().find("--token-key-file"), std::string::npos);
  }

  // The running host must be stopped before `Start` builds the next one, which then reads the key
  // file with both keys. `Start` also logs alice in again.
  EXPECT_EQ(host_->Stop(), 0);
  ASSERT_NO_FATAL_FAILURE(Start());
  RunResult rekeyed = run({"token", "rekey"});
  ASSERT_EQ(rekeyed.exit_code, 0) << rekeyed.err;
  EXPECT_NE(rekeyed.out.find("re-encrypted 1 token(s) under key "), std::string::npos)
      << rekeyed.out;
  EXPECT_EQ(rekeyed.err, "") << "no progress bar without a terminal";
  // Read through the host that was running during the rekey, so it must open a record now sealed
  // by the new key.
  Json::Value got = Call(alice_, kToken, 1, "get", Params({{"social_type", "sandbox"}}));
  EXPECT_EQ(got["data"]["access_token"], kAccessToken);
  // The second run finds nothing left under the old key, so repeating the command does no harm.
  EXPECT_EQ(run({"token", "rekey"}).out.find("re-encrypted 0 token(s)"), 0u);

  EXPECT_EQ(host_->Stop(), 0);
  host_.reset();
  // Replaces the file with both keys by the one with the new key only. That the host now starts
  // and returns the token shows that nothing needs the old key any more.
  std::filesystem::rename(new_only, key_file);
  ASSERT_NO_FATAL_FAILURE(Start());
  got = Call(alice_, kToken, 1, "get", Params({{"social_type", "sandbox"}}));
  EXPECT_EQ(got["data"]["access_token"], kAccessToken);
}

// Returns the first column of the first row as text, or an empty string on a failure, no row or a
// NULL. NULL is tested for because a `std::string` must not be built from a null pointer.
std::string SqlText(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  std::string text;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
      text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return text;
}

TEST_F(HostOps, BackupUnderWriteLoadRestoresEveryAcknowledgedSave) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // This record must exist before the writer starts, because each insert copies its `key_id` from
  // the table.
  ASSERT_TRUE(Call(alice_, kToken, 1, "set", Link(kAccessToken))["success"].asBool());
  // A second writer saves records as fast as it can, each in its own
  // transaction, and counts those acknowledged. They name the key in use,
  // as the service's own records do.
  const std::string store = data_.path() + "/tokens.db";
  std::atomic<int> acknowledged{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
    // Waits up to 10 seconds for a lock held by the host or the backup, where the insert would
    // otherwise fail at once as busy.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO tokens (uid, social_type, social_id, access_token, "
                                 "refresh_token, stored_at, key_id) VALUES (?1, 'sandbox', 'x', "
                                 "x'00', x'00', 0, (SELECT key_id FROM tokens LIMIT 1))",
                                 -1, &insert, nullptr),
              SQLITE_OK);
    // The uids run on without gaps from 100001, well away from real users, so a range of uids
    // stands for a number of saves.
    for (int i = 1; !stop.load() && i < 100000; ++i) {
      sqlite3_bind_int64(insert, 1, 100000 + i);
      if (sqlite3_step(insert) != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(db);
      sqlite3_reset(insert);
      // Stored only after `sqlite3_step` has returned. Without an open transaction each insert
      // commits by itself, so a reader of this number sees saves that are already in the store.
      acknowledged.store(i);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
  });
  while (acknowledged.load() < 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Read before the backup starts, so all these saves must be in the copy. Later ones may or may
  // not be, and the check below leaves them out.
  const int before = acknowledged.load();
  const std::string copy = data_.path() + "/backup.db";
  RunResult backup = RunHost({"backup", copy, "--data-dir", data_.path()});
  // Read before the writer is told to stop, so the difference from `before` is progress made while
  // the backup ran.
  const int after = acknowledged.load();
  stop.store(true);
  writer.join();
  ASSERT_EQ(backup.exit_code, 0) << backup.err;
  EXPECT_GT(after, before) << "the writer was not held up by the backup";

  // Restored into a fresh data folder with the key, the copy is whole and
  // serves alice's token.
  TempDir restored;
  // The key is copied by hand because the restore is given only the copy and the target folder,
  // and the tokens cannot be read without it.
  std::filesystem::copy_file(data_.path() + "/token.key", restored.path() + "/token.key");
  RunResult restore = RunHost({"restore", copy, "--data-dir", restored.path()});
  ASSERT_EQ(restore.exit_code, 0) << restore.err;
  const std::string restored_store = restored.path() + "/tokens.db";
  EXPECT_EQ(SqlText(restored_store, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(SqlText(restored.path() + "/host.db", "PRAGMA integrity_check"), "ok");
  // With `before` at 200 this counts the uids 100001 to 100200 and must find exactly 200. Fewer
  // would mean that an acknowledged save was lost.
  EXPECT_EQ(SqlCount(restored_store, "SELECT count(*) FROM tokens WHERE uid > 100000 AND uid <= " +
                                         std::to_string(100000 + before)),
            before);
  std::vector<std::string> args = TestHostArgs(restored.path());
  HostProcess host(args);
  ASSERT_TRUE(host.running()) << host.log();
  // The login works with the old password, so the users came back along with the tokens.
  std::string session = host.Login("alice", kAlicePassword);
  ASSERT_FALSE(session.empty());
  Json::Value reply;
  ASSERT_EQ(host.Call(session, kToken, 1, "get", Params({{"social_type", "sandbox"}}), &reply),
            200);
  EXPECT_EQ(reply["data"]["access_token"].asString(), kAccessToken);
  // The host is stopped before the next restore is tried on its folder.
  EXPECT_EQ(host.Stop(), 0);

  // A file that is not such a copy is refused and the store left as it was.
  const std::string junk = data_.path() + "/junk.db";
  std::ofstream(junk) << "not a database";
  EXPECT_NE(RunHost({"restore", junk, "--data-dir", restored.path()}).exit_code, 0);
  EXPECT_EQ(SqlText(restored_store, "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace tarn::host_test
