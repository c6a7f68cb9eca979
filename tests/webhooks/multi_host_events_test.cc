// Three tarn-host processes on one PostgreSQL database, each delivering the
// account events to the loopback receiver, under links (Token set) and
// unlinks (Token delete) spread over the three; one host killed with
// SIGKILL while it delivers. Every event written is received, each
// account's in order; an event is received twice only when an attempt's
// answer was lost (the killed host's), so the store counts more than one
// attempt for it; the attempts the killed host had claimed are made again
// by another host.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/host_process.h"
#include "tests/pg/pg_server.h"
#include "tests/webhooks/receiver.h"

namespace tarn::webhooks_test {
namespace {

using host_test::HostProcess;
using host_test::RunHost;
using host_test::RunResult;
using host_test::TempDir;
using pg_test::PgServer;

constexpr const char* kUsers[] = {"alice", "bob", "carol", "dave"};
constexpr const char* kNetworks[] = {"sandbox", "sandbox-2"};
constexpr int kHosts = 3;

// One event as `tarn-host events list` prints it.
struct Listed {
  std::string id, state, type, uid;
  int attempts = 0;
};

class MultiHostEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(receiver_.running());
    std::string error;
    PgServer& server = pg_test::SharedServer(&error);
    PG_REQUIRE(server);
    ASSERT_EQ(error, "");
    uri_ = pg_test::FreshDatabase(server, "events");
    std::ofstream(dir_.path() + "/hook.secret") << kSecret << "\n";
    std::ofstream networks(dir_.path() + "/networks.json");
    networks << R"({"networks": [{"social_type": "sandbox", "driver": "sandbox"},)"
             << R"({"social_type": "sandbox-2", "driver": "sandbox"}]})";
    networks.close();
    for (const char* name : kUsers) {
      RunResult added = RunHost(Args("cli", {"user", "add", name, "--password-stdin"}),
                                std::string(name) + "-pw\n");
      ASSERT_EQ(added.exit_code, 0) << added.err;
    }
    for (int i = 0; i < kHosts; ++i) {
      hosts_.push_back(std::make_unique<HostProcess>(Args("host" + std::to_string(i), {})));
      ASSERT_TRUE(hosts_[i]->running()) << hosts_[i]->log();
    }
  }

  std::vector<std::string> Args(const std::string& folder, std::vector<std::string> args) {
    for (const std::string& arg : host_test::TestHostArgs(dir_.path() + "/" + folder)) {
      args.push_back(arg);
    }
    for (const std::string& arg : {std::string("--host-db"),
                                   uri_,
                                   std::string("--token-db"),
                                   uri_,
                                   std::string("--token-key-file"),
                                   dir_.path() + "/token.key",
                                   std::string("--networks-file"),
                                   dir_.path() + "/networks.json",
                                   std::string("--db-pool-size"),
                                   std::string("4"),
                                   std::string("--webhook-url"),
                                   receiver_.url(),
                                   std::string("--webhook-secret-file"),
                                   dir_.path() + "/hook.secret",
                                   std::string("--webhook-allow-private"),
                                   std::string("on"),
                                   std::string("--webhook-first-retry-ms"),
                                   std::string("100"),
                                   std::string("--webhook-timeout-ms"),
                                   std::string("1000")}) {
      args.push_back(arg);
    }
    return args;
  }

  std::vector<Listed> List() {
    RunResult listed = RunHost(Args("cli", {"events", "list"}));
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    std::vector<Listed> out;
    std::istringstream lines(listed.out);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      Listed e;
      std::string attempts;
      std::getline(fields, e.id, '\t');
      std::getline(fields, e.state, '\t');
      std::getline(fields, attempts, '\t');
      std::getline(fields, e.type, '\t');
      std::getline(fields, e.uid, '\t');
      e.attempts = std::atoi(attempts.c_str());
      out.push_back(e);
    }
    return out;
  }

  // The attempts under way: event id -> the owner of its claim.
  std::map<std::string, std::string> ClaimsUnderWay() {
    std::string error;
    const std::string listed = pg_test::SqlValue(
        uri_,
        "SELECT coalesce(string_agg(event_id || ' ' || claim_owner, ','), '') FROM events "
        "WHERE state = 'pending' AND claim_owner <> ''",
        &error);
    EXPECT_EQ(error, "");
    std::map<std::string, std::string> out;
    std::istringstream items(listed);
    std::string item;
    while (std::getline(items, item, ',')) {
      const size_t space = item.find(' ');
      out[item.substr(0, space)] = item.substr(space + 1);
    }
    return out;
  }

  // Kills host 0 while it holds claims; the event ids it held. The other
  // hosts are paused meanwhile, so that the claims that move are its own.
  std::set<std::string> KillHost0WhileItDelivers() {
    // Slow answers keep a claimed batch under way.
    receiver_.Answer(204, "", 200);
    hosts_[1]->Pause(true);
    hosts_[2]->Pause(true);
    const std::map<std::string, std::string> frozen = ClaimsUnderWay();
    std::set<std::string> held;
    for (int i = 0; i < 500 && held.empty(); ++i) {
      for (const auto& [id, owner] : ClaimsUnderWay()) {
        const auto before = frozen.find(id);
        if (before == frozen.end() || before->second != owner) held.insert(id);
      }
      if (held.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    hosts_[0]->Kill();
    killed_ = 0;
    // What host 0 held at its end: the claims neither paused host had.
    std::set<std::string> orphaned;
    for (const auto& [id, owner] : ClaimsUnderWay()) {
      const auto before = frozen.find(id);
      if (before == frozen.end() || before->second != owner) orphaned.insert(id);
    }
    hosts_[1]->Pause(false);
    hosts_[2]->Pause(false);
    receiver_.Answer(204, "", 50);
    return orphaned;
  }

  Receiver receiver_;
  TempDir dir_;
  std::string uri_;
  std::vector<std::unique_ptr<HostProcess>> hosts_;
  int killed_ = -1;
};

TEST_F(MultiHostEvents, EveryEventArrivesInOrderPerAccountAlsoWhenAHostIsKilledDelivering) {
  // Each answer takes a while, so that deliveries are under way when the
  // first host is killed.
  receiver_.Answer(204, "", 50);
  std::vector<std::string> sessions;
  for (int u = 0; u < 4; ++u) {
    sessions.push_back(
        hosts_[static_cast<size_t>(u % kHosts)]->Login(kUsers[u], std::string(kUsers[u]) + "-pw"));
    ASSERT_FALSE(sessions.back().empty());
  }
  auto change = [&](int host, int u, const char* network, bool link) {
    Json::Value params(Json::objectValue);
    params["social_type"] = network;
    if (link) {
      params["social_id"] = std::string("sb-") + kUsers[u];
      params["access_token"] = std::string("sandbox-demo-token-") + kUsers[u];
    }
    Json::Value reply;
    // A host may be gone: the change is then made on the next one.
    for (int tries = 0; tries < kHosts; ++tries, host = (host + 1) % kHosts) {
      if (host == killed_) continue;
      // Sessions are shared through the database.
      const int status = hosts_[static_cast<size_t>(host)]->Call(
          sessions[static_cast<size_t>(u)], "TARN.SocialAccount.Token", 1, link ? "set" : "delete",
          params, &reply);
      if (status == 200) return;
    }
    ADD_FAILURE() << "no host made the change";
  };
  constexpr int kRounds = 6;
  std::set<std::string> orphaned;  // what host 0 had claimed when it was killed
  for (int round = 0; round < kRounds; ++round) {
    for (int u = 0; u < 4; ++u) {
      for (const char* network : kNetworks) change((round + u) % kHosts, u, network, true);
      if (round % 2 == 1) change((round + u + 1) % kHosts, u, kNetworks[0], false);
    }
    if (round == kRounds / 2) {
      receiver_.WaitFor([](const Json::Value& log) { return log.size() >= 20; });
      orphaned = KillHost0WhileItDelivers();
      ASSERT_FALSE(orphaned.empty()) << "host 0 held no claim when it was killed";
    }
  }
  std::vector<Listed> written = List();
  ASSERT_FALSE(written.empty());
  const Json::Value log = receiver_.WaitFor(
      [&](const Json::Value& l) {
        std::set<std::string> got;
        for (const Json::Value& a : Delivered(l)) got.insert(a["id"].asString());
        return got.size() >= written.size();
      },
      90);
  // The receiver notes an attempt before it answers: the store says
  // delivered once the host has the answer.
  for (int i = 0; i < 300; ++i) {
    written = List();
    if (std::all_of(written.begin(), written.end(),
                    [](const Listed& e) { return e.state == "delivered"; })) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::map<std::string, const Listed*> by_id;
  for (const Listed& e : written) {
    by_id[e.id] = &e;
    EXPECT_EQ(e.state, "delivered") << e.id;
  }
  // Received: every event; a second time only after an attempt whose
  // answer was lost; each user's first receipts in the order written.
  std::map<std::string, int> received;
  std::map<std::string, size_t> place;  // event id -> its place in the list
  for (size_t i = 0; i < written.size(); ++i) place[written[i].id] = i;
  std::map<std::string, size_t> last_of_user;
  for (const Json::Value& attempt : Delivered(log)) {
    EXPECT_TRUE(attempt["verified"].asBool());
    const std::string id = attempt["id"].asString();
    ASSERT_TRUE(by_id.count(id)) << "received an event never written: " << id;
    if (++received[id] > 1) {
      EXPECT_GE(by_id[id]->attempts, received[id]) << id << " received twice in one attempt";
      continue;
    }
    const std::string& uid = by_id[id]->uid;
    if (last_of_user.count(uid)) {
      EXPECT_GT(place[id], last_of_user[uid]) << "out of order";
    }
    last_of_user[uid] = place[id];
  }
  EXPECT_EQ(received.size(), written.size());
  // The killed host's claims were taken by another once their lease ran
  // out: each such event was attempted again, and delivered.
  for (const std::string& id : orphaned) {
    ASSERT_TRUE(by_id.count(id)) << id;
    EXPECT_GE(by_id[id]->attempts, 2) << id << " was not attempted again after its host died";
    EXPECT_EQ(by_id[id]->state, "delivered") << id;
  }
  std::map<std::string, int> types;
  for (const Listed& e : written) ++types[e.type];
  EXPECT_GT(types["account.linked"], 0);
  EXPECT_GT(types["account.unlinked"], 0);
  EXPECT_GT(types["account.revocation"], 0);
}

}  // namespace
}  // namespace tarn::webhooks_test
