// A serving tarn-host on SQLite with one webhook endpoint, the loopback
// receiver: every account change of a user's life is sent, signed (each
// signature verified by the standardwebhooks package), once per change, in
// order, with its payload; and no token or secret is in a payload or the
// host's log.
#include <gtest/gtest.h>
#include <json/writer.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/host_process.h"
#include "tests/service/stand_in_network.h"
#include "tests/webhooks/receiver.h"

namespace tarn::webhooks_test {
namespace {

using host_test::HostProcess;
using host_test::RunHost;
using host_test::RunResult;
using host_test::TempDir;
using testing::StandInNetwork;

constexpr const char* kNet = "stand-in";
constexpr const char* kPassword = "alice-webhook-password";

class WebhooksHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(receiver_.running()) << "the receiver did not start (node, npm ci?)";
    host_test::AddUser(data_.path(), "alice", kPassword);
    // Each file is written through a temporary stream that is destroyed at the end of its
    // statement, so its content is flushed and closed before a host process is told to read it.
    std::ofstream(data_.path() + "/client.secret") << StandInNetwork::kClientSecret << "\n";
    std::ofstream(data_.path() + "/hook.secret") << kSecret << "\n";
    Json::Value root(Json::objectValue);
    root["networks"].append(network_.NetworkBlock(kNet, "client.secret", 1000));
    std::ofstream(data_.path() + "/networks.json") << root.toStyledString();
    Json::Value config(Json::objectValue);
    Json::Value hook(Json::objectValue);
    hook["url"] = receiver_.url();
    hook["secret_file"] = data_.path() + "/hook.secret";
    // The two entries together cover the six event types the test expects: five under the account
    // pattern, and user.removed, which that pattern doesn't match.
    hook["events"].append("account.*");
    hook["events"].append("user.removed");
    hook["allow_private"] = true;
    config["webhooks"].append(hook);
    std::ofstream(data_.path() + "/config.json") << config.toStyledString();
    args_ = host_test::TestHostArgs(data_.path());
    args_.insert(args_.end(), {"--networks-file", data_.path() + "/networks.json", "--config",
                               data_.path() + "/config.json", "--webhook-first-retry-ms", "100",
                               "--metrics", "on"});
    // Started last: the arguments name the files written above, and the webhook URL holds the port
    // the receiver already listens on. A failed ASSERT here or earlier in SetUp keeps the test
    // body from running.
    host_ = std::make_unique<HostProcess>(args_);
    ASSERT_TRUE(host_->running()) << host_->log();
    alice_ = host_->Login("alice", kPassword);
    ASSERT_FALSE(alice_.empty());
  }

  // Calls version 1 of a method as alice. A status other than 200 is recorded as a failure without
  // ending the test; errors of the method itself arrive inside the reply, so callers check that
  // too.
  Json::Value Call(const std::string& api, const std::string& method, const Json::Value& params) {
    Json::Value reply;
    EXPECT_EQ(host_->Call(alice_, api, 1, method, params, &reply), 200);
    return reply;
  }

  // Links alice's account with a newly issued token pair. The ASSERT returns only from this
  // helper, so after a failure the test goes on with its next step.
  void Link() {
    tokens_.push_back(network_.IssueAccessToken("alice"));
    tokens_.push_back(network_.IssueRefreshToken("alice"));
    Json::Value params(Json::objectValue);
    params["social_type"] = kNet;
    params["social_id"] = "1001";
    // The pair just pushed is always the last two entries: on the second call the vector holds
    // four, and entries 2 and 3 are sent.
    params["access_token"] = tokens_[tokens_.size() - 2];
    params["refresh_token"] = tokens_.back();
    ASSERT_EQ(Call("TARN.SocialAccount.Token", "set", params)["success"], true);
  }

  Receiver receiver_;
  StandInNetwork network_;
  TempDir data_;
  std::vector<std::string> args_;
  std::unique_ptr<HostProcess> host_;
  std::string alice_;
  // Keeps the tokens of earlier links too, six after three calls, so that the searches for leaked
  // tokens cover replaced ones as well.
  std::vector<std::string> tokens_;
};

TEST_F(WebhooksHostTest, EveryChangeOfAnAccountsLifeIsSentSignedInOrderWithItsPayload) {
  Link();  // linked
  // Both steps are needed: with only the access token expired, the refresh token could still renew
  // it and the account would need no attention.
  network_.ExpireTokens("alice");
  network_.RevokeRefreshTokens("alice");
  Json::Value status(Json::objectValue);
  status["data"][0]["social_type"] = kNet;
  // The error belongs to the one element of the batch, so the call as a whole still succeeds. The
  // same code returns as `code` in the needs_attention event.
  EXPECT_EQ(Call("TARN.SocialAccount", "status", status)["data"]["result"][0]["error"], 6105);
  Link();  // relinked, recovered
  Json::Value params(Json::objectValue);
  params["social_type"] = kNet;
  EXPECT_EQ(Call("TARN.SocialAccount.Token", "delete", params)["data"], "delete success");
  // Gives the removal below a linked account to unlink; the previous step deleted the only one.
  Link();
  // The operator removes the user while the host serves: the command writes
  // the events, the host sends them.
  std::vector<std::string> remove = {"user",
                                     "remove",
                                     "alice",
                                     "--config",
                                     data_.path() + "/config.json",
                                     "--networks-file",
                                     data_.path() + "/networks.json"};
  for (const std::string& arg : host_test::TestHostArgs(data_.path())) remove.push_back(arg);
  RunResult removed = RunHost(remove);
  ASSERT_EQ(removed.exit_code, 0) << removed.err;

  // One row per event. `value` is ignored when `member` is "", so such rows leave it null.
  struct Expected {
    const char* type;
    const char* member;  // one member of data to check, "" for none
    Json::Value value;
  };
  // Ten events from six steps: the first link gives one, the failed status one, the relink two,
  // the delete two, the last link one and the user's removal three. A link after a delete counts
  // as new, so `relinked` is false again in the seventh row.
  const std::vector<Expected> expected = {
      {"account.linked", "relinked", false},        {"account.needs_attention", "code", 6105},
      {"account.linked", "relinked", true},         {"account.recovered", "", {}},
      {"account.unlinked", "cause", "user"},        {"account.revocation", "outcome", "revoked"},
      {"account.linked", "relinked", false},        {"account.unlinked", "cause", "user_removed"},
      {"account.revocation", "outcome", "revoked"}, {"user.removed", "", {}},
  };
  // Waiting for at least the expected number lets a surplus delivery end the wait too; the exact
  // count is checked below. On a timeout the last log is returned and that check fails with it.
  const Json::Value log = receiver_.WaitFor(
      [&](const Json::Value& l) { return Delivered(l).size() >= expected.size(); });
  // Covers attempts the receiver did not answer 2xx as well, since these are signed too.
  for (const Json::Value& attempt : log) {
    EXPECT_TRUE(attempt["verified"].asBool()) << attempt.toStyledString();
  }
  const Json::Value delivered = Delivered(log);
  // Has to be fatal: the loop uses the same index in `expected`, and a surplus delivery would read
  // past its end.
  ASSERT_EQ(delivered.size(), expected.size()) << log.toStyledString();
  std::set<std::string> ids;
  for (Json::ArrayIndex i = 0; i < delivered.size(); ++i) {
    const Json::Value& body = delivered[i]["body"];
    SCOPED_TRACE(body.toStyledString());
    EXPECT_EQ(body["type"], expected[i].type);
    EXPECT_EQ(body["data"]["uid"], 1);
    EXPECT_TRUE(body["timestamp"].isString());
    if (*expected[i].member != '\0') {
      EXPECT_EQ(body["data"][expected[i].member], expected[i].value);
    }
    if (body["type"] != "user.removed") {
      EXPECT_EQ(body["data"]["network"], kNet);
    }
    // `insert` reports false for an id already in the set. Only deliveries answered 2xx are here,
    // so a retry after a refused attempt is no duplicate.
    EXPECT_TRUE(ids.insert(delivered[i]["id"].asString()).second) << "an id sent twice";
    // Searching the whole body as text finds a token in any member at any depth.
    const std::string text = Json::writeString(Json::StreamWriterBuilder(), body);
    for (const std::string& token : tokens_) EXPECT_EQ(text.find(token), std::string::npos);
  }
  EXPECT_EQ(delivered[0]["body"]["data"]["account_id"], "1001");
  EXPECT_EQ(delivered[1]["body"]["data"]["network_status"], 400);
  EXPECT_EQ(delivered[1]["body"]["data"]["detail"], "invalid_grant");
  // Entry 4 is the unlink by the user, sent while the revocation is still open; entry 5 then
  // carries its outcome.
  EXPECT_EQ(delivered[4]["body"]["data"]["revocation"], "pending");

  // The operator sees them delivered; nothing is pending or dead.
  // (The receiver notes an attempt before it answers; the store says
  // delivered once the host has the answer.)
  std::vector<std::string> list = {"events", "list", "--data-dir", data_.path()};
  RunResult listed = RunHost(list);
  // Waits for at most 100 pauses of 100 ms, about ten seconds plus the time the commands take.
  for (int i = 0; i < 100 && listed.out.find("\tpending\t") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    listed = RunHost(list);
  }
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'),
            static_cast<long>(expected.size()));
  EXPECT_EQ(listed.out.find("\tpending\t"), std::string::npos) << listed.out;
  // The metrics count them (the store's counts are read once a second).
  const std::vector<std::string> series = {
      R"(tarn_events_total{type="account.linked"} 3)",
      R"(tarn_events_total{type="user.removed"} 1)",
      "tarn_event_deliveries_total{endpoint=\"127.0.0.1:" + std::to_string(receiver_.port()) +
          "\",outcome=\"delivered\"} 10",
      "tarn_events_dead 0",
  };
  std::string metrics = host_->MetricsText();
  for (int i = 0; i < 50; ++i) {
    if (std::all_of(series.begin(), series.end(), [&](const std::string& line) {
          return metrics.find(line) != std::string::npos;
        })) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    metrics = host_->MetricsText();
  }
  // Checks each line again after the polling, so that a failure names the one that is missing.
  for (const std::string& line : series) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << "\n" << metrics;
  }
  const std::string host_log = host_->log();
  // The prefix of the signing secret is enough to find it, whole or cut short at its end.
  EXPECT_EQ(host_log.find("whsec_"), std::string::npos);
  for (const std::string& token : tokens_) EXPECT_EQ(host_log.find(token), std::string::npos);
  EXPECT_EQ(host_->Stop(), 0) << host_log;
}

}  // namespace
}  // namespace tarn::webhooks_test
