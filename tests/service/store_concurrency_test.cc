// Many threads saving, reading and deleting at once, for their own users and
// for one user they all share.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/service/service_fixture.h"

namespace tarn::testing {
namespace {

class StoreConcurrencyTest : public ServiceTest {
 protected:
  void EveryAcknowledgedSaveIsReadable(int rounds);
};

Json::Value SaveRequest(unsigned int uid, const std::string& token) {
  Json::Value request = ServiceRequest(uid, "sandbox");
  request["social_id"] = "sb-" + std::to_string(uid);
  request["access_token"] = token;
  request["refresh_token"] = "r-" + token;
  return request;
}

// Also with the records read kept in memory, as one host on SQLite keeps
// them: a read never answers from before an acknowledged change.
TEST_F(StoreConcurrencyTest, EveryAcknowledgedSaveIsReadable) {
  const struct {
    std::chrono::milliseconds keep;
    int rounds;
  } kRuns[] = {{std::chrono::milliseconds(0), 40}, {std::chrono::hours(1), 10}};
  for (const auto& run : kRuns) {
    SCOPED_TRACE("records kept for " + std::to_string(run.keep.count()) + " ms");
    options_.database_path = Path("kept-" + std::to_string(run.keep.count()) + ".db").string();
    options_.keep_reads = run.keep;
    Start();
    EveryAcknowledgedSaveIsReadable(run.rounds);
  }
}

void StoreConcurrencyTest::EveryAcknowledgedSaveIsReadable(int rounds) {
  constexpr int kThreads = 16;
  constexpr unsigned int kSharedUser = 1;
  std::atomic<int> failures{0};
  auto expect = [&](bool ok) {
    if (!ok) ++failures;
  };
  auto token_of = [](const Json::Value& record) { return record["access_token"].asString(); };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const unsigned int own = 100 + t;
      for (int round = 0; round < rounds; ++round) {
        const std::string token = "own-" + std::to_string(t) + "-" + std::to_string(round);
        expect(backend_->SaveToken(SaveRequest(own, token)));
        Json::Value record;
        expect(backend_->GetToken(ServiceRequest(own, "sandbox"), record) &&
               token_of(record) == token && record["refresh_token"] == "r-" + token);

        // The shared user: whichever save came last, the record is whole.
        expect(backend_->SaveToken(SaveRequest(kSharedUser, "shared-" + token)));
        Json::Value shared;
        expect(backend_->GetToken(ServiceRequest(kSharedUser, "sandbox"), shared) &&
               token_of(shared).rfind("shared-own-", 0) == 0 &&
               shared["refresh_token"] == "r-" + token_of(shared));

        if (round % 8 == 3) {
          expect(backend_->DeleteToken(ServiceRequest(own, "sandbox")));
          expect(!backend_->GetToken(ServiceRequest(own, "sandbox"), record));
          expect(backend_->SaveToken(SaveRequest(own, token)));
        }
        // Account objects read the same store at the same time.
        Json::Value create = ServiceRequest(own, "sandbox");
        int code = 0;
        expect(backend_->CreateAccount(create, &code) != nullptr);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  for (int t = 0; t < kThreads; ++t) {
    Json::Value record;
    ASSERT_TRUE(backend_->GetToken(ServiceRequest(100 + t, "sandbox"), record));
    EXPECT_EQ(token_of(record), "own-" + std::to_string(t) + "-" + std::to_string(rounds - 1));
  }
}

}  // namespace
}  // namespace tarn::testing
