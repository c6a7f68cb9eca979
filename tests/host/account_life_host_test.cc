// A linked account's life as the host shows it, through the real host,
// module and service against the stand-in network: a network's refusal in
// the access log and the metrics, the accounts view of a network that cannot
// be reached and of an account the network refused, and an unlink revoked
// at the network and audited.
#include <gtest/gtest.h>
#include <json/writer.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/host_process.h"
#include "tests/service/stand_in_network.h"

namespace tarn::host_test {
namespace {

using testing::StandInNetwork;

// The same name goes into the networks file, the requests and the metric labels the tests search
// for, so all of them must agree.
constexpr const char* kNet = "stand-in";
constexpr const char* kPassword = "alice-life-password";

class AccountLifeHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The user, the client secret and the networks file are all in place before the host starts
    // with arguments that point to them.
    AddUser(data_.path(), "alice", kPassword);
    std::ofstream(data_.path() + "/client.secret") << StandInNetwork::kClientSecret << "\n";
    Json::Value root(Json::objectValue);
    root["networks"].append(network_.NetworkBlock(kNet, "client.secret", 1000));
    std::ofstream(data_.path() + "/networks.json") << root.toStyledString();
    args_ = TestHostArgs(data_.path());
    args_.insert(args_.end(),
                 {"--networks-file", data_.path() + "/networks.json", "--metrics", "on"});
    host_ = std::make_unique<HostProcess>(args_);
    ASSERT_TRUE(host_->running()) << host_->log();
    alice_ = host_->Login("alice", kPassword);
    ASSERT_FALSE(alice_.empty());
    LinkAlice();
  }

  // Links alice's account with a fresh token pair.
  void LinkAlice() {
    // Kept in members so that tests can ask the network whether it still accepts the pair, and
    // TearDown can search the log for it. Linking again replaces both.
    access_ = network_.IssueAccessToken("alice");
    refresh_ = network_.IssueRefreshToken("alice");
    Json::Value params(Json::objectValue);
    params["social_type"] = kNet;
    params["social_id"] = "1001";
    params["access_token"] = access_;
    params["refresh_token"] = refresh_;
    ASSERT_EQ(Call("TARN.SocialAccount.Token", "set", params)["success"], true);
  }

  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, when there may be no host yet.
    if (!host_) return;
    const std::string log = host_->log();
    EXPECT_EQ(host_->Stop(), 0) << log;
    EXPECT_EQ(log.find(access_), std::string::npos) << "the log shows a token";
    EXPECT_EQ(log.find(refresh_), std::string::npos) << "the log shows a token";
  }

  // Expects HTTP 200 even for a call that fails: the failure is in the reply's "error" object,
  // which the tests check themselves.
  Json::Value Call(const std::string& api, const std::string& method, const Json::Value& params) {
    Json::Value reply;
    EXPECT_EQ(host_->Call(alice_, api, 1, method, params, &reply), 200);
    return reply;
  }

  Json::Value StatusEntry() {
    // Asks about a single network, so the answer wanted is the first result.
    Json::Value params(Json::objectValue);
    params["data"][0]["social_type"] = kNet;
    return Call("TARN.SocialAccount", "status", params)["data"]["result"][0];
  }

  Json::Value Accounts() {
    Json::Value reply;
    EXPECT_EQ(host_->Get("/webapi/accounts", {{"Authorization", "Bearer " + alice_}}, &reply), 200);
    return reply["data"];
  }

  std::string MetricsText() { return host_->MetricsText(); }

  // Members are destroyed in reverse order, so the host process object goes before the directory
  // and the network it uses.
  StandInNetwork network_;
  TempDir data_;
  std::vector<std::string> args_;
  std::unique_ptr<HostProcess> host_;
  std::string alice_, access_, refresh_;
};

TEST_F(AccountLifeHostTest, ANetworksRefusalShowsInTheAccessLogAndTheMetrics) {
  // Set after SetUp has linked the account, which needs a willing network. It stays set for the
  // whole test, so the token check further down is refused too.
  network_.SetFault(StandInNetwork::Fault::kForbidden);
  Json::Value params(Json::objectValue);
  params["social_type"] = kNet;
  params["to"] = "1003";
  params["message"] = "hello";
  params["links"] = "";
  Json::Value sent = Call("TARN.SocialAccount.Message", "send", params);
  EXPECT_EQ(sent["error"]["code"], 7000);
  EXPECT_TRUE(sent["error"]["data"].isNull());  // the reply of a failed send carries no data
  EXPECT_NE(host_->log().find("method=send uid=1 status=200 code=7000"), std::string::npos);
  // Two statuses meet in the log: status=200 is the host's own HTTP reply, net_status=403 is what
  // the network answered.
  EXPECT_NE(host_->log().find("net_status=403 net_reason=not_friends"), std::string::npos)
      << host_->log();
  EXPECT_NE(MetricsText().find(
                R"(tarn_network_refusals_total{network="stand-in",call="message",status="403"} 1)"),
            std::string::npos)
      << MetricsText();

  // A token offered for saving that the network refuses: the reply keeps
  // its fixed shape, the log line and the metrics get the cause.
  Json::Value offered(Json::objectValue);
  offered["social_type"] = kNet;
  offered["social_id"] = "1001";
  // A token the network has just issued, so the refusal comes from the fault and not from an
  // unknown token.
  offered["access_token"] = network_.IssueAccessToken("alice");
  Json::Value refused = Call("TARN.SocialAccount.Token", "set", offered);
  EXPECT_EQ(refused["error"]["code"], 7001);
  EXPECT_TRUE(refused["error"]["data"].isNull());
  const std::string log = host_->log();
  const size_t set_line = log.find("method=set uid=1 status=200 code=7001");
  ASSERT_NE(set_line, std::string::npos) << log;
  // Searches the set call's line alone: the earlier send logged the same net_status and
  // net_reason, so a search of the whole log would succeed without this one.
  EXPECT_NE(log.substr(set_line, log.find('\n', set_line) - set_line)
                .find("net_status=403 net_reason=not_friends"),
            std::string::npos)
      << log;
  // Refusals are counted per call, so this series stands at 1 beside the message series; a shared
  // count would read 2.
  EXPECT_NE(MetricsText().find(R"(tarn_network_refusals_total{network="stand-in",)"
                               R"(call="check_token",status="403"} 1)"),
            std::string::npos);
}

// The network's cause of a refused send goes to the caller in a header; the
// module's reply stays as it is. A call no network refused has none.
TEST_F(AccountLifeHostTest, ARefusedSendTellsTheNetworksCauseInAHeader) {
  httplib::Client client("127.0.0.1", host_->port());
  client.set_read_timeout(30, 0);
  const std::string send =
      R"({"api":"TARN.SocialAccount.Message","version":1,"method":"send",)"
      R"("params":{"social_type":"stand-in","to":"1003","message":"hello","links":""}})";
  auto sent = client.Post("/webapi/entry", Bearer(alice_), send, "application/json");
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->has_header("X-TARN-Network-Reason"));
  EXPECT_NE(sent->body.find(R"("success":true)"), std::string::npos) << sent->body;

  network_.SetFault(StandInNetwork::Fault::kForbidden);
  auto refused = client.Post("/webapi/entry", Bearer(alice_), send, "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body, R"({"error":{"code":7000,"data":null},"success":false})");
  EXPECT_EQ(refused->get_header_value("X-TARN-Network-Reason"), "403 not_friends");
}

TEST_F(AccountLifeHostTest, TheAccountsViewTellsUnreachableFromRefused) {
  network_.Stop();
  EXPECT_EQ(StatusEntry()["error"], 6108);
  Json::Value unreachable = Accounts();
  ASSERT_EQ(unreachable["accounts"].size(), 1u);
  EXPECT_EQ(unreachable["accounts"][0]["state"], "linked");
  network_.Start();

  network_.ExpireTokens("alice");
  network_.RevokeRefreshTokens("alice");
  EXPECT_EQ(StatusEntry()["error"], 6105);
  Json::Value refused = Accounts()["accounts"][0];
  EXPECT_EQ(refused["state"], "needs_attention");
  EXPECT_EQ(refused["social_id"], "1001");
  EXPECT_EQ(refused["name"], "Alice Stand-In");
  EXPECT_EQ(refused["reason"]["code"], 6105);
  EXPECT_EQ(refused["reason"]["status"], 400);
  EXPECT_EQ(refused["reason"]["detail"], "invalid_grant");
  EXPECT_NE(MetricsText().find(R"(tarn_token_refreshes_total{network="stand-in",trigger="call",)"
                               R"(outcome="failure",code="6105",status="400"} 1)"),
            std::string::npos)
      << MetricsText();
  // The refused refresh is counted as a refresh only; what the profile call
  // itself was answered is its 401.
  EXPECT_NE(MetricsText().find(R"(tarn_network_refusals_total{network="stand-in",)"
                               R"(call="profile",status="401"} 1)"),
            std::string::npos)
      << MetricsText();
  EXPECT_EQ(MetricsText().find(R"(call="profile",status="400")"), std::string::npos)
      << MetricsText();
}

TEST_F(AccountLifeHostTest, AnUnlinkIsRevokedAtTheNetworkAndAudited) {
  Json::Value params(Json::objectValue);
  params["social_type"] = kNet;
  EXPECT_EQ(Call("TARN.SocialAccount.Token", "delete", params)["data"], "delete success");
  // Asks the network itself, so the test does not rest on the host's own record of the revocation.
  EXPECT_FALSE(network_.Accepts(access_));
  EXPECT_FALSE(network_.Accepts(refresh_));
  Json::Value view = Accounts();
  EXPECT_EQ(view["accounts"].size(), 0u);
  ASSERT_EQ(view["unlinked"].size(), 1u);
  EXPECT_EQ(view["unlinked"][0]["revocation"], "revoked");
  EXPECT_NE(MetricsText().find(R"(tarn_token_revocations_total{network="stand-in",)"
                               R"(outcome="revoked"} 1)"),
            std::string::npos);
  // Reads the audit through a separate run on the same data directory while the host is still
  // running.
  RunResult audit = RunHost({"user", "audit", "--json", "--data-dir", data_.path()});
  ASSERT_EQ(audit.exit_code, 0) << audit.err;
  bool audited = false;
  std::istringstream rows(audit.out);
  for (std::string row; std::getline(rows, row);) {
    // Both fields must be in the same row; found in different rows they would not show that the
    // revocation succeeded.
    audited |= row.find(R"("action":"token_revoke")") != std::string::npos &&
               row.find(R"("outcome":"revoked")") != std::string::npos;
  }
  EXPECT_TRUE(audited) << audit.out;
}

// The operators' removals unlink as Token delete does: the tokens are
// revoked at the network and the unlink is shown.
TEST_F(AccountLifeHostTest, OperatorPurgeAndRetentionRevokeAtTheNetwork) {
  // The purge is a separate run beside the live host, whose accounts view must then show the
  // result.
  RunResult purged = RunHost({"token", "purge", "--user", "alice", "--data-dir", data_.path(),
                              "--networks-file", data_.path() + "/networks.json"});
  ASSERT_EQ(purged.exit_code, 0) << purged.err;
  EXPECT_EQ(purged.out, "purged 1 token(s) of alice\n");
  EXPECT_FALSE(network_.Accepts(access_));
  EXPECT_FALSE(network_.Accepts(refresh_));
  Json::Value purged_view = Accounts();
  EXPECT_EQ(purged_view["unlinked"][0]["revocation"], "revoked");
  // Both unlinks end as "revoked", so the time is what tells the second from this one.
  const int64_t first_unlink_at = purged_view["unlinked"][0]["at"].asInt64();

  // Linked again, then left unused past a retention of one second.
  LinkAlice();
  // The first host is stopped before another starts on the same data directory, this time with the
  // retention settings added.
  ASSERT_EQ(host_->Stop(), 0);
  std::vector<std::string> args = args_;
  args.insert(args.end(), {"--token-retention", "1", "--retention-interval", "1"});
  host_ = std::make_unique<HostProcess>(args);
  ASSERT_TRUE(host_->running()) << host_->log();
  alice_ = host_->Login("alice", kPassword);
  // The outcome is noted once the network has answered: wait for the note.
  Json::Value view = Accounts();
  // Polls up to 100 times with 100 ms pauses, about ten seconds plus the requests. It ends early
  // once no account is left and the first unlinked entry is both newer than the purge and revoked;
  // on a timeout the checks below print the last view.
  for (int i = 0; i < 100 && !(view["accounts"].empty() &&
                               view["unlinked"][0]["at"].asInt64() > first_unlink_at &&
                               view["unlinked"][0]["revocation"] == "revoked");
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    view = Accounts();
  }
  EXPECT_EQ(view["accounts"].size(), 0u) << view;
  EXPECT_EQ(view["unlinked"][0]["revocation"], "revoked") << view;
  // These are the tokens of the second link, not the pair checked after the purge.
  EXPECT_FALSE(network_.Accepts(access_));
  EXPECT_FALSE(network_.Accepts(refresh_));
}

}  // namespace
}  // namespace tarn::host_test
