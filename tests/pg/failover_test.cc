// Two hosts on a primary with a synchronous standby, reached through a
// multi-host URI that asks for the server taking writes. Under Token set
// load the primary is killed and the standby promoted: calls in between
// fail with a store error (never the caller's), every call succeeds again
// within a bounded time, no acknowledged save is lost, and a logout on one
// host is refused on the other.
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/host/host_process.h"
#include "tests/pg/pg_server.h"
#include "tests/support/eventually.h"

namespace tarn::pg_test {
namespace {

using Clock = std::chrono::steady_clock;
using host_test::HostProcess;
using host_test::TempDir;

constexpr const char* kToken = "TARN.SocialAccount.Token";
constexpr int kUsers = 4;
constexpr int kHosts = 2;
// Successes in a row each writer must see on each host after the promotion.
constexpr int kSettledRun = 10;

Json::Value SetParams(int i) {
  Json::Value params(Json::objectValue);
  params["social_type"] = "sandbox";
  params["social_id"] = "sb-alice";
  params["access_token"] = "sandbox-demo-token-alice";
  params["refresh_token"] = "r-" + std::to_string(i);
  return params;
}

// What one call answered: 0 for success, else the error code (the HTTP
// status when the reply carried none).
int Outcome(int http, const Json::Value& reply) {
  if (http == 200 && reply["success"].asBool()) return 0;
  if (reply.isObject() && reply["error"].isObject() && reply["error"]["code"].isInt()) {
    return reply["error"]["code"].asInt();
  }
  return http;
}

std::string Name(int u) { return "user" + std::to_string(u); }

// Polls `condition` for at most `limit`.
template <typename Condition>
bool Within(std::chrono::seconds limit, Condition&& condition) {
  return test_support::Eventually(std::forward<Condition>(condition), limit);
}

int Ready(const HostProcess& host) {
  Json::Value reply;
  return host.Get("/readyz", {}, &reply);
}

TEST(Failover, APromotedStandbyServesEveryCallAgainAndLosesNoAcknowledgedSave) {
  PgServer primary;
  PgServer standby;
  PG_REQUIRE(primary);
  std::string error;
  ASSERT_TRUE(primary.Start(&error)) << error;
  const std::string db = "failover";
  primary.CreateDatabase(db);
  ASSERT_TRUE(standby.StartStandby(primary, "standby1", &error)) << error;
  // Commits wait for the standby from here on.
  SqlValue(primary.Uri("postgres"), "ALTER SYSTEM SET synchronous_standby_names = 'standby1'",
           &error);
  ASSERT_EQ(error, "");
  SqlValue(primary.Uri("postgres"), "SELECT pg_reload_conf()");
  ASSERT_TRUE(Within(std::chrono::seconds(30), [&] {
    return SqlValue(primary.Uri("postgres"), "SELECT sync_state FROM pg_stat_replication") ==
           "sync";
  })) << "the standby did not become synchronous";

  const std::string uri = "postgresql://" + std::string(PgServer::kUser) + ":" +
                          PgServer::kPassword + "@127.0.0.1:" + std::to_string(primary.port()) +
                          ",127.0.0.1:" + std::to_string(standby.port()) + "/" + db +
                          "?target_session_attrs=read-write";
  TempDir dir;
  for (int u = 0; u <= kUsers; ++u) {
    host_test::AddUser(dir.path() + "/cli", Name(u), "pw-" + std::to_string(u), {"--host-db", uri});
  }
  std::vector<std::unique_ptr<HostProcess>> hosts;
  for (int h = 0; h < kHosts; ++h) {
    std::vector<std::string> args =
        host_test::TestHostArgs(dir.path() + "/host" + std::to_string(h));
    for (const std::string& arg :
         {std::string("--host-db"), uri, std::string("--token-db"), uri,
          std::string("--token-key-file"), dir.path() + "/token.key", std::string("--db-pool-size"),
          std::string("4"), std::string("--db-statement-timeout-ms"), std::string("2000")}) {
      args.push_back(arg);
    }
    hosts.push_back(std::make_unique<HostProcess>(args));
    ASSERT_TRUE(hosts.back()->running()) << hosts.back()->log();
  }
  std::vector<std::string> sessions;
  for (int u = 0; u <= kUsers; ++u) {
    sessions.push_back(hosts[0]->Login(Name(u), "pw-" + std::to_string(u)));
    ASSERT_FALSE(sessions.back().empty());
  }

  // Each user's writer saves in turn through both hosts and notes each call.
  struct Call {
    Clock::time_point start;
    int outcome;
  };
  std::atomic<bool> stop{false};
  std::atomic<bool> promoted{false};
  std::mutex mutex;
  std::vector<Call> calls;
  std::vector<int> acked(kUsers + 1, -1);
  std::atomic<int> settled{0};
  std::vector<std::thread> writers;
  for (int u = 1; u <= kUsers; ++u) {
    writers.emplace_back([&, u] {
      int run[kHosts] = {0, 0};
      bool done = false;
      for (int i = 0; !stop; ++i) {
        const int h = i % kHosts;
        const auto start = Clock::now();
        const bool after = promoted;
        Json::Value reply;
        const int outcome =
            Outcome(hosts[h]->Call(sessions[u], kToken, 1, "set", SetParams(i), &reply), reply);
        {
          std::lock_guard lock(mutex);
          calls.push_back({start, outcome});
          if (outcome == 0) acked[u] = i;
        }
        run[h] = outcome == 0 && after ? run[h] + 1 : 0;
        if (!done && run[0] >= kSettledRun && run[1] >= kSettledRun) {
          done = true;
          ++settled;
        }
        if (outcome != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  primary.Kill();
  const auto killed = Clock::now();
  // No server takes writes: the hosts say they are not ready.
  for (auto& host : hosts) {
    EXPECT_TRUE(Within(std::chrono::seconds(10), [&] { return Ready(*host) == 503; }))
        << "a host stayed ready without a primary";
  }
  // A login meanwhile is not refused as the caller's fault.
  Json::Value login;
  EXPECT_EQ(
      hosts[1]->Post("/webapi/auth/login", R"({"username":"user1","password":"pw-1"})", {}, &login),
      503);
  EXPECT_EQ(login["error"]["code"].asInt(), 8014) << login.toStyledString();
  ASSERT_TRUE(standby.Promote(&error)) << error;
  const auto promotion = Clock::now();
  promoted = true;
  Within(std::chrono::seconds(45), [&] { return settled == kUsers; });
  stop = true;
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(settled.load(), kUsers) << "some writer did not get back to steady successes";

  std::map<int, int> outcomes;
  int before_kill = 0;
  double last_failure_s = 0;
  for (const Call& call : calls) {
    if (call.start < killed) {
      if (call.outcome == 0) ++before_kill;
      continue;
    }
    ++outcomes[call.outcome];
    if (call.outcome != 0) {
      last_failure_s =
          std::max(last_failure_s, std::chrono::duration<double>(call.start - promotion).count());
    }
  }
  std::printf("[ figures ] %d saves before the kill; kill to promotion %.2f s; after the kill:",
              before_kill, std::chrono::duration<double>(promotion - killed).count());
  for (const auto& [outcome, count] : outcomes) std::printf(" %d x %d", count, outcome);
  std::printf("; last failed call started %.2f s after the promotion\n", last_failure_s);
  EXPECT_GT(before_kill, 0);
  EXPECT_LE(last_failure_s, 30.0);
  // A store that does not answer is never the caller's fault: the save
  // failed (7002), or the session could not be looked up (8014).
  for (const auto& [outcome, count] : outcomes) {
    EXPECT_TRUE(outcome == 0 || outcome == 7002 || outcome == 8014)
        << count << " calls answered " << outcome;
  }

  // Every acknowledged save is there, or one after it whose reply was cut.
  for (int u = 1; u <= kUsers; ++u) {
    ASSERT_GE(acked[u], 0) << Name(u);
    for (auto& host : hosts) {
      Json::Value params(Json::objectValue), reply;
      params["social_type"] = "sandbox";
      ASSERT_EQ(host->Call(sessions[u], kToken, 1, "get", params, &reply), 200);
      ASSERT_TRUE(reply["success"].asBool()) << reply.toStyledString();
      const int stored = std::stoi(reply["data"]["refresh_token"].asString().substr(2));
      EXPECT_GE(stored, acked[u]) << Name(u) << ": an acknowledged save was lost";
    }
  }
  for (auto& host : hosts) {
    EXPECT_TRUE(Within(std::chrono::seconds(10), [&] { return Ready(*host) == 200; }));
  }

  // Both hosts listen again, on the new primary, for ended sessions and
  // for changed token records.
  EXPECT_TRUE(Within(std::chrono::seconds(10), [&] {
    return SqlValue(standby.Uri(db),
                    "SELECT count(*) FROM pg_stat_activity WHERE "
                    "application_name = 'tarn-listen'") == "4";
  })) << "a host's session or token watch did not come back";
  // A logout on one host is refused on the other.
  Json::Value params(Json::objectValue), reply;
  params["social_type"] = "sandbox";
  ASSERT_EQ(hosts[1]->Call(sessions[0], kToken, 1, "get", params, &reply), 200);
  ASSERT_EQ(hosts[0]->Post("/webapi/auth/logout", "{}", host_test::Bearer(sessions[0]), &reply),
            200);
  EXPECT_TRUE(Within(std::chrono::seconds(1), [&] {
    return hosts[1]->Call(sessions[0], kToken, 1, "get", params, &reply) == 401;
  }));
  for (auto& host : hosts) {
    EXPECT_EQ(host->log().find(PgServer::kPassword), std::string::npos) << host->log();
  }
}

}  // namespace
}  // namespace tarn::pg_test
