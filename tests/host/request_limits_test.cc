// Limits on what one request, and one network, may take of the host, through
// the real host, module and service against the stand-in network: a request
// deadline over all of its network calls, and a network's share of the
// worker pool.
#include <gtest/gtest.h>
#include <json/writer.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/host_process.h"
#include "tests/service/stand_in_network.h"

namespace tarn::host_test {
namespace {

using testing::StandInNetwork;
using Fault = StandInNetwork::Fault;

constexpr const char* kNet = "stand-in";
// Each call's own total timeout: far beyond the request's deadline, so that a
// call ended by the deadline is told apart from one ended by its own timeout
// however loaded the machine is.
constexpr int kNetworkTimeoutMs = 10000;
constexpr int kDeadlineMs = 1000;        // the request's

class RequestLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddUser(data_.path(), "alice", "alice-limits-password");
    std::ofstream(data_.path() + "/client.secret") << StandInNetwork::kClientSecret << "\n";
    Json::Value root(Json::objectValue);
    Json::Value block = network_.NetworkBlock(kNet, "client.secret", kNetworkTimeoutMs);
    block["pool_share_percent"] = 25;  // 2 of the 8 test workers
    root["networks"].append(block);
    root["networks"][1]["social_type"] = "sandbox";
    root["networks"][1]["driver"] = "sandbox";
    std::ofstream(data_.path() + "/networks.json") << root.toStyledString();
    std::vector<std::string> args = TestHostArgs(data_.path());
    args.insert(args.end(),
                {"--networks-file", data_.path() + "/networks.json", "--request-deadline-ms",
                 std::to_string(kDeadlineMs), "--metrics", "on"});
    host_ = std::make_unique<HostProcess>(args);
    ASSERT_TRUE(host_->running()) << host_->log();
    alice_ = host_->Login("alice", "alice-limits-password");
    ASSERT_FALSE(alice_.empty());
    Json::Value params(Json::objectValue);
    params["social_type"] = kNet;
    params["social_id"] = "1001";
    params["access_token"] = network_.IssueAccessToken("alice");
    ASSERT_EQ(Call("TARN.SocialAccount.Token", "set", params)["success"], true);
    params["social_type"] = "sandbox";
    params["social_id"] = "sb-alice";
    params["access_token"] = "sandbox-demo-token-alice";
    ASSERT_EQ(Call("TARN.SocialAccount.Token", "set", params)["success"], true);
  }

  void TearDown() override {
    network_.SetFault(Fault::kNone);
    if (host_) {
      EXPECT_EQ(host_->Stop(), 0) << host_->log();
    }
  }

  Json::Value Call(const std::string& api, const std::string& method, const Json::Value& params) {
    Json::Value reply;
    EXPECT_EQ(host_->Call(alice_, api, 1, method, params, &reply), 200);
    return reply;
  }

  // The status entries of `networks`, one element each.
  Json::Value Status(const std::vector<std::string>& networks) {
    Json::Value params(Json::objectValue);
    params["data"] = Json::Value(Json::arrayValue);
    for (const std::string& network : networks) {
      Json::Value element(Json::objectValue);
      element["social_type"] = network;
      params["data"].append(element);
    }
    return Call("TARN.SocialAccount", "status", params)["data"]["result"];
  }

  std::string MetricsText() { return host_->MetricsText(); }

  StandInNetwork network_;
  TempDir data_;
  std::unique_ptr<HostProcess> host_;
  std::string alice_;
};

TEST_F(RequestLimitsTest, OneDeadlineBoundsEveryNetworkCallOfARequest) {
  network_.SetFault(Fault::kSlow);
  const int before = network_.api_requests();
  const auto start = std::chrono::steady_clock::now();
  Json::Value result = Status({kNet, kNet, kNet});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(result.size(), 3u) << result.toStyledString();
  for (const Json::Value& entry : result) EXPECT_EQ(entry["error"], 6109);
  // The first call was cut at the deadline; the later ones never reached
  // the network.
  EXPECT_EQ(network_.api_requests(), before + 1);
  EXPECT_LT(took, std::chrono::milliseconds(kNetworkTimeoutMs));

  // The next request has a deadline of its own.
  network_.SetFault(Fault::kNone);
  EXPECT_EQ(Status({kNet})[0]["name"], "Alice Stand-In");
}

TEST_F(RequestLimitsTest, ASlowNetworkHoldsOnlyItsShareOfThePool) {
  network_.SetFault(Fault::kSlow);
  const int before = network_.api_requests();
  std::vector<Json::Value> held(2);
  std::vector<std::thread> callers;
  for (Json::Value& result : held) {
    callers.emplace_back([&] { result = Status({kNet})[0]; });
  }
  // Both places of the share are taken once the network has both calls.
  for (int i = 0; i < 200 && network_.api_requests() < before + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(network_.api_requests(), before + 2);

  // Further calls to it are refused at once; everything else is served.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Status({kNet})[0]["error"], 6114);
  Json::Value mixed = Status({"sandbox", kNet});
  EXPECT_EQ(mixed[0]["social_id"], "sb-alice");
  EXPECT_EQ(mixed[1]["error"], 6114);
  Json::Value token(Json::objectValue);
  token["social_type"] = kNet;
  EXPECT_EQ(Call("TARN.SocialAccount.Token", "get", token)["success"], true);
  Json::Value health;
  EXPECT_EQ(host_->Get("/healthz", {}, &health), 200);
  EXPECT_EQ(network_.api_requests(), before + 2);

  for (std::thread& caller : callers) caller.join();
  for (const Json::Value& result : held) EXPECT_EQ(result["error"], 6109);
  EXPECT_NE(MetricsText().find("tarn_network_busy_total{network=\"stand-in\"} 4"),
            std::string::npos)
      << MetricsText();

  // Once the held calls are over, the share is free again.
  network_.SetFault(Fault::kNone);
  EXPECT_EQ(Status({kNet})[0]["name"], "Alice Stand-In");
}

}  // namespace
}  // namespace tarn::host_test
