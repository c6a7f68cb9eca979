// A network's share of the pool: its size from the networks-file block, and
// many threads entering at once never holding more than the share, every
// refusal reported and every place given back.
#include "service/networks/network_share.h"

#include <gtest/gtest.h>
#include <json/writer.h>  // prints values in failure messages

#include <algorithm>
#include <atomic>
#include <stdexcept>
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
    EXPECT_EQ(share ? share->limit() : 0, c.limit) << c.pool << " " << c.percent;
  }
  for (Json::Value bad : {Json::Value(0), Json::Value(101), Json::Value(0.5), Json::Value("50")}) {
    Json::Value block(Json::objectValue);
    block["pool_share_percent"] = bad;
    EXPECT_THROW(ShareOfBlock(block, "net", ShareSettings{}, "networks[0]"), std::runtime_error)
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

}  // namespace
}  // namespace tarn::service
