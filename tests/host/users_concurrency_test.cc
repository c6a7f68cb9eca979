// The host's users and sessions in one SQLite file, used from many threads
// at once as the worker pool uses them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "host/auth/users.h"
#include "tests/host/host_process.h"

namespace tarn::host {
namespace {

TEST(UserStoreConcurrency, SessionsStartFindAndEndFromManyThreads) {
  host_test::TempDir dir;
  Result<std::unique_ptr<UserStore>> opened =
      UserStore::Open(dir.path() + "/host.db", HashCost::kMinimum);
  ASSERT_TRUE(opened.ok()) << opened.status().ToString();
  UserStore& users = **opened;
  ASSERT_TRUE(users.AddUser("alice", "pw-alice").ok());
  Result<User> alice = users.CheckPassword("alice", "pw-alice");
  ASSERT_TRUE(alice.ok());
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Half the threads also add and remove users of their own meanwhile.
      if (t % 2 == 0 && !users.AddUser("user" + std::to_string(t), "pw").ok()) ++failures;
      for (int i = 0; i < kRounds; ++i) {
        Result<NewSession> session = users.StartSession(*alice, std::chrono::hours(1));
        if (!session.ok()) {
          ++failures;
          continue;
        }
        Result<Session> found = users.FindSession(session->token);
        if (!found.ok() || found->uid != alice->uid) ++failures;
        if (!users.EndSession(session->token).ok()) ++failures;
        if (!users.FindSession(session->token).status().IsNotFound()) ++failures;
      }
      if (t % 2 == 0 && !users.RemoveUser("user" + std::to_string(t)).ok()) ++failures;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(users.ListUsers()->size(), 1u);
}

}  // namespace
}  // namespace tarn::host
