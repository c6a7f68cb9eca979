// The PostgreSQL server stopped and started again while the service and the
// host's users are in use: calls in the gap fail with the store-failure code,
// calls after it succeed, and no acknowledged save is lost. And the server
// that takes writes changing under a multi-host URI: the connections to the
// one that stopped taking them are dropped, and the next go to the other.
#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdio>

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
  auto opened = service::CreateSocialService(options);
  ASSERT_TRUE(opened.ok()) << opened.status().ToString();
  std::shared_ptr<TARN::SocialAccountBackend> backend = std::move(*opened);
  Result<std::unique_ptr<host::UserStore>> opened_users =
      host::UserStore::Open(uri, host::HashCost::kMinimum);
  ASSERT_TRUE(opened_users.ok()) << opened_users.status().ToString();
  host::UserStore& users = **opened_users;
  Status added = users.AddUser("alice", "pw");
  ASSERT_TRUE(added.ok()) << added.ToString();
  Result<host::User> alice = users.CheckPassword("alice", "pw");
  ASSERT_TRUE(alice.ok());
  auto before = users.StartSession(*alice, std::chrono::seconds(600));
  ASSERT_TRUE(before.ok());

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
  EXPECT_FALSE(users.StartSession(*alice, std::chrono::seconds(60)).ok());
  // Nor is a password reported wrong.
  EXPECT_FALSE(users.CheckPassword("alice", "pw").status().IsNotFound());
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
  ASSERT_TRUE(session.ok());
  EXPECT_TRUE(users.FindSession(session->token).ok());
  EXPECT_TRUE(users.FindSession(before->token).ok());
  std::filesystem::remove_all(dir);
}

// Runs `sql` on `uri`; false (and a test failure) when it fails.
bool Sql(const std::string& uri, const char* sql) {
  std::string error;
  SqlValue(uri, sql, &error);
  EXPECT_EQ(error, "") << sql;
  return error.empty();
}

// Makes the server of `uri` take no writes (`read_only`) or take them again,
// for its open sessions too.
void SetReadOnly(const std::string& uri, bool read_only) {
  Sql(uri, read_only ? "ALTER SYSTEM SET default_transaction_read_only = on"
                     : "ALTER SYSTEM RESET default_transaction_read_only");
  Sql(uri, "SELECT pg_reload_conf()");
}

TEST(PgSwitch, ConnectionsToAServerThatStoppedTakingWritesGoToTheOneThatTakesThem) {
  PgServer a;
  PgServer b;
  PG_REQUIRE(a);
  std::string error;
  ASSERT_TRUE(a.Start(&error)) << error;
  ASSERT_TRUE(b.Start(&error)) << error;
  a.CreateDatabase("switch");
  const std::string b_uri = b.CreateDatabase("switch");
  const auto dir =
      std::filesystem::temp_directory_path() / ("tarn-switch-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  service::ServiceOptions options;
  options.key_file = (dir / "token.key").string();
  options.database_path = b_uri;
  ASSERT_TRUE(service::CreateSocialService(options).ok()) << "the schema on b";
  ASSERT_TRUE(host::UserStore::Open(b_uri, host::HashCost::kMinimum).ok())
      << "the user schema on b";
  SetReadOnly(b_uri, true);

  // a takes writes, b does not: the connections go to a.
  options.database_path = "postgresql://" + std::string(PgServer::kUser) + ":" +
                          PgServer::kPassword + "@127.0.0.1:" + std::to_string(a.port()) +
                          ",127.0.0.1:" + std::to_string(b.port()) +
                          "/switch?target_session_attrs=read-write";
  auto opened = service::CreateSocialService(options);
  ASSERT_TRUE(opened.ok()) << opened.status().ToString();
  std::shared_ptr<TARN::SocialAccountBackend> backend = std::move(*opened);
  ASSERT_TRUE(backend);
  Result<std::unique_ptr<host::UserStore>> opened_users =
      host::UserStore::Open(options.database_path, host::HashCost::kMinimum);
  ASSERT_TRUE(opened_users.ok()) << opened_users.status().ToString();
  host::UserStore& users = **opened_users;
  ASSERT_TRUE(users.AddUser("alice", "pw").ok());
  ASSERT_TRUE(backend->SaveToken(Token(1, "on-a")));

  SetReadOnly(a.Uri("switch"), true);
  SetReadOnly(b_uri, false);
  // Saves refused by a drop its connections; within a few calls they land on b.
  int refused = 0;
  while (!backend->SaveToken(Token(1, "on-b")) && refused < 20) {
    ++refused;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("[ figures ] saves refused before one reached b: %d\n", refused);
  ASSERT_LT(refused, 20) << "the service keeps the connections to the server that takes no writes";
  Json::Value token;
  ASSERT_TRUE(backend->GetToken(Token(1, ""), token));
  EXPECT_EQ(token["access_token"].asString(), "on-b");
  Status added = users.AddUser("bob", "pw");
  for (int i = 0; i < 20 && !added.ok(); ++i) added = users.AddUser("bob", "pw");
  EXPECT_TRUE(added.ok()) << added.ToString();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarn::pg_test
