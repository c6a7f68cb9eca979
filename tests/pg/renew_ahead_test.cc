// Two service instances on one PostgreSQL database, as two hosts run them,
// renewing a token ahead of its expiry at the same moment: one token request
// per expiry, no refresh token presented twice, and the renewed token read
// by both.
#include <gtest/gtest.h>
#include <json/writer.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "platform/social_account/backend.h"
#include "service/social_service.h"
#include "tests/pg/pg_server.h"
#include "tests/service/stand_in_network.h"

namespace tarn::pg_test {
namespace {

using testing::StandInNetwork;

constexpr unsigned int kUser = 7;
constexpr const char* kNet = "stand-in";

// A fresh folder, removed with its contents when the object goes.
class Folder {
 public:
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarn-ahead-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

Json::Value Request(const std::string& access_token, const std::string& refresh_token) {
  Json::Value request(Json::objectValue);
  request["social_type"] = kNet;
  request["social_id"] = "1001";
  request["access_token"] = access_token;
  request["refresh_token"] = refresh_token;
  request["uid"] = kUser;
  return request;
}

TEST(RenewAhead, TwoHostsRenewAnExpiringTokenOnce) {
  std::string error;
  PgServer& server = SharedServer(&error);
  PG_REQUIRE(server);
  ASSERT_EQ(error, "");
  Folder dir;
  ASSERT_FALSE(dir.path().empty());
  StandInNetwork network;
  network.SetTokenLifetime(120);
  std::ofstream(dir.path() + "/client.secret") << StandInNetwork::kClientSecret << "\n";
  Json::Value block = network.NetworkBlock(kNet, "client.secret", 3000);
  block["refresh_ahead_seconds"] = 3600;
  Json::Value root(Json::objectValue);
  root["networks"].append(block);
  std::ofstream(dir.path() + "/networks.json") << root.toStyledString();

  service::ServiceOptions options;
  options.database_path = FreshDatabase(server, "ahead");
  options.key_file = dir.path() + "/token.key";
  options.key_env = "TARN_RENEW_AHEAD_TESTS_UNSET_KEY";
  options.networks_file = dir.path() + "/networks.json";
  std::vector<service::SocialServiceParts> hosts;
  for (int i = 0; i < 2; ++i) {
    Result<service::SocialServiceParts> opened = service::OpenSocialService(options);
    ASSERT_TRUE(opened.ok()) << opened.status().ToString();
    hosts.push_back(std::move(*opened));
  }

  // Linked with a token of unknown lifetime; a renewal at call time learns it.
  Json::Value linked =
      Request(network.IssueAccessToken("alice"), network.IssueRefreshToken("alice"));
  ASSERT_TRUE(hosts[0].backend->CheckTokenValid(linked));
  ASSERT_TRUE(hosts[0].backend->SaveToken(linked));
  network.ExpireTokens("alice");
  {
    Json::Value request(Json::objectValue);
    request["social_type"] = kNet;
    request["uid"] = kUser;
    int code = 0;
    std::unique_ptr<TARN::SocialAccount> account = hosts[0].backend->CreateAccount(request, &code);
    ASSERT_TRUE(account) << code;
    Json::Value info;
    ASSERT_TRUE(account->getUserInfo("64", info)) << info;
  }

  // A slow token endpoint: both hosts are at the renewal at once.
  network.SetTokenDelay(300);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int before = network.token_requests();
    Json::Value stored;
    ASSERT_TRUE(hosts[0].backend->GetToken(Request("", ""), stored));
    // Half its life on, both hosts' background work runs at once.
    const int64_t at = NowSeconds() + 61;
    std::vector<std::thread> workers;
    for (auto& host : hosts) {
      workers.emplace_back([&host, at] { host.maintenance->RenewExpiring(at); });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(network.token_requests(), before + 1);
    EXPECT_EQ(network.refresh_reuses(), 0) << "a refresh token was presented twice";
    Json::Value renewed[2];
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(hosts[i].backend->GetToken(Request("", ""), renewed[i]));
    }
    EXPECT_NE(renewed[0]["access_token"], stored["access_token"]);
    EXPECT_EQ(renewed[0]["access_token"], renewed[1]["access_token"]);
  }
}

}  // namespace
}  // namespace tarn::pg_test
