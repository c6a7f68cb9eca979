// A network's share of the pool: its size from the networks-file block, and
// many threads entering at once never holding more than the share, every
// refusal reported and every place given back; a caller beyond the share
// waiting for a place only while the network answers.
#include "service/networks/network_share.h"

#include <gtest/gtest.h>
#include <json/writer.h>  // prints values in failure messages

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tarn::service {
namespace {

TEST(NetworkShare, SizeComesFromTheBlockOrTheDefault) {
  struct Case {
    int pool;
    Json::Value percent;  // null: not named
    int limit;            // 0: no share
  };
  const Case cases[] = {
      {8, Json::Value(), 4}, {8, 25, 2}, {8, 1, 1}, {8, 100, 8}, {7, 50, 3}, {0, 50, 0},
  };
  for (const Case& c : cases) {
    Json::Value block(Json::objectValue);
    if (!c.percent.isNull()) block["pool_share_percent"] = c.percent;
    ShareSettings settings;
    settings.pool_size = c.pool;
    auto share = ShareOfBlock(block, "net", settings, "networks[0]");
    ASSERT_TRUE(share.ok()) << share.status().ToString();
    EXPECT_EQ(*share ? (*share)->limit() : 0, c.limit) << c.pool << " " << c.percent;
  }
  for (Json::Value bad : {Json::Value(0), Json::Value(101), Json::Value(0.5), Json::Value("50")}) {
    Json::Value block(Json::objectValue);
    block["pool_share_percent"] = bad;
    EXPECT_TRUE(
        ShareOfBlock(block, "net", ShareSettings{}, "networks[0]").status().IsInvalidArgument())
        << bad;
  }
}

TEST(NetworkShareConcurrency, ThreadsNeverHoldMoreThanTheShare) {
  std::atomic<int> refused{0};
  NetworkShare share("net", 3, [&](const std::string& name) {
    EXPECT_EQ(name, "net");
    ++refused;
  });
  std::atomic<int> holding{0}, most{0}, entered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        NetworkShare::Slot slot = share.TryEnter();
        if (!slot) continue;
        ++entered;
        const int now = ++holding;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --holding;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(entered.load() + refused.load(), 8 * 2000);
  EXPECT_EQ(share.in_use(), 0);
  EXPECT_TRUE(share.TryEnter());
}

// A caller beyond a full share waits for a place while its holders answer,
// and is refused at once when they do not: by their age, its deadline, or
// the longest wait. Each case holds the share's one place on this thread, so
// a caller that waited where it should not would wait out the long bounds
// (and fail the generous bound on how long the case took).
TEST(NetworkShare, ACallerBeyondTheShareWaitsOnlyWhileItsHoldersAnswer) {
  using std::chrono::milliseconds;
  constexpr milliseconds kLong{60000};
  struct Case {
    const char* what;
    SharePatience patience;
    milliseconds deadline;    // from the caller's start
    milliseconds release_at;  // when the holder gives its place back; 0: never
    bool entered;
  } cases[] = {
      {"the holder answers and gives its place back",
       {kLong, kLong},
       kLong,
       milliseconds(20),
       true},
      {"the holder has been under way too long",
       {milliseconds(0), kLong},
       kLong,
       milliseconds(0),
       false},
      {"the holder turns slow while the caller waits",
       {milliseconds(50), kLong},
       kLong,
       milliseconds(0),
       false},
      {"the caller's deadline passes", {kLong, kLong}, milliseconds(50), milliseconds(0), false},
      {"the longest wait passes", {kLong, milliseconds(50)}, kLong, milliseconds(0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int refused = 0;
    NetworkShare share(
        "net", 1, [&](const std::string&) { ++refused; }, c.patience);
    const auto start = NetworkShare::Clock::now();
    NetworkShare::Slot held = share.Enter();
    ASSERT_TRUE(held);
    std::thread holder;
    if (c.release_at.count() > 0) {
      holder = std::thread([&] {
        std::this_thread::sleep_for(c.release_at);
        held = NetworkShare::Slot();
      });
    }
    NetworkShare::Slot second = share.Enter(start + c.deadline);
    const auto took = NetworkShare::Clock::now() - start;
    if (holder.joinable()) holder.join();
    EXPECT_EQ(static_cast<bool>(second), c.entered);
    EXPECT_EQ(refused, c.entered ? 0 : 1);
    EXPECT_LT(took, milliseconds(30000));
    EXPECT_EQ(share.in_use(), c.entered ? 1 : (c.release_at.count() > 0 ? 0 : 1));
  }
}

}  // namespace
}  // namespace tarn::service
