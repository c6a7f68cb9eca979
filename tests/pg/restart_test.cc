// The PostgreSQL server stopped and started again while the service and the
// host's users are in use: calls in the gap fail with the store-failure code,
// calls after it succeed, and no acknowledged save is lost.
#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "host/auth/users.h"
#include "platform/social_account/backend.h"
#include "service/social_service.h"
#include "service/store/error_codes.h"
#include "tests/pg/pg_server.h"

namespace tarn::pg_test {
namespace {

Json::Value Token(unsigned int uid, const std::string& access) {
  Json::Value request(Json::objectValue);
  request["uid"] = uid;
  request["social_type"] = "sandbox";
  request["social_id"] = "sb-alice";
  request["access_token"] = access;
  return request;
}

TEST(PgRestart, CallsInTheGapFailCleanlyAndNoAcknowledgedSaveIsLost) {
  std::string error;
  PgServer& server = SharedServer(&error);
  PG_REQUIRE(server);
  ASSERT_EQ(error, "");
  const std::string uri = server.CreateDatabase("restart" + std::to_string(::getpid()));
  const auto dir =
      std::filesystem::temp_directory_path() / ("tarn-restart-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  service::ServiceOptions options;
  options.database_path = uri;
  options.key_file = (dir / "token.key").string();
  options.statement_timeout_ms = 2000;
  std::shared_ptr<TARN::SocialAccountBackend> backend = service::CreateSocialService(options);
  host::UserStore users(uri, host::HashCost::kMinimum);
  Status added = users.AddUser("alice", "pw");
  ASSERT_TRUE(added.ok()) << added.ToString();
  std::optional<host::User> alice = users.VerifyPassword("alice", "pw");
  ASSERT_TRUE(alice);
  auto before = users.StartSession(*alice, std::chrono::seconds(600));
  ASSERT_TRUE(before);

  // Writers save all along; each remembers the last save acknowledged.
  std::atomic<bool> stop{false};
  std::mutex acked_mutex;
  std::map<unsigned int, int> acked;  // uid: number of its last acknowledged save
  std::atomic<int> refused{0};
  std::vector<std::thread> writers;
  for (unsigned int uid = 1; uid <= 4; ++uid) {
    writers.emplace_back([&, uid] {
      for (int i = 0; !stop; ++i) {
        std::string access = "token-" + std::to_string(uid) + "-" + std::to_string(i);
        if (backend->SaveToken(Token(uid, access))) {
          std::lock_guard lock(acked_mutex);
          acked[uid] = i;
        } else {
          ++refused;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(server.Stop(&error)) << error;

  // In the gap: the documented store failure, never a wrong answer.
  Json::Value request = Token(1, "");
  int code = 0;
  EXPECT_EQ(backend->CreateAccount(request, &code), nullptr);
  EXPECT_EQ(code, service::error::kStoreFailure);
  Json::Value token;
  EXPECT_FALSE(backend->GetToken(Token(1, ""), token));
  EXPECT_FALSE(backend->SaveToken(Token(1, "in-the-gap")));
  EXPECT_FALSE(users.StartSession(*alice, std::chrono::seconds(60)));
  // A live session is not reported ended while the store cannot be asked.
  EXPECT_TRUE(users.FindSession(before->token).status().IsUnavailable());

  ASSERT_TRUE(server.Start(&error)) << error;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  for (std::thread& w : writers) w.join();
  EXPECT_GT(refused.load(), 0) << "no save met the stopped server";

  // After it: every call succeeds, and every record holds its last
  // acknowledged save, or a later one whose acknowledgement the stop cut off.
  for (const auto& [uid, last] : acked) {
    ASSERT_TRUE(backend->GetToken(Token(uid, ""), token)) << uid;
    const std::string prefix = "token-" + std::to_string(uid) + "-";
    const std::string stored = token["access_token"].asString();
    ASSERT_EQ(stored.rfind(prefix, 0), 0u) << stored;
    EXPECT_GE(std::stoi(stored.substr(prefix.size())), last) << "an acknowledged save was lost";
  }
  EXPECT_EQ(acked.size(), 4u);
  auto session = users.StartSession(*alice, std::chrono::seconds(60));
  ASSERT_TRUE(session);
  EXPECT_TRUE(users.FindSession(session->token).ok());
  EXPECT_TRUE(users.FindSession(before->token).ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarn::pg_test
