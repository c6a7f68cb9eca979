// The worker pool under many submitters while its threads finish tasks, look
// for the next and fall asleep: no task is lost or run twice; each thread
// tidies when asked.
#include "host/http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tarn::host::http {
namespace {

TEST(WorkerPoolConcurrency, EveryTaskRunsOnceWhileWorkersLookAndSleep) {
  constexpr int kSubmitters = 4;
  constexpr int kTasksEach = 2000;
  std::atomic<int> ran{0};
  {
    WorkerPool pool(3, kSubmitters * kTasksEach);
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
      submitters.emplace_back([&pool, &ran, s] {
        for (int i = 0; i < kTasksEach; ++i) {
          ASSERT_TRUE(pool.TrySubmit([&ran] { ran.fetch_add(1); }));
          // Now and then a pause long enough for the workers to stop
          // looking and sleep, so that both ways of taking a task are used.
          if ((i + s) % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    }
    for (std::thread& submitter : submitters) submitter.join();
    // Every task runs without the pool being stopped: none waits for a
    // wake-up that never comes.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ran.load() < kSubmitters * kTasksEach && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(ran.load(), kSubmitters * kTasksEach);
  }
  EXPECT_EQ(ran.load(), kSubmitters * kTasksEach);
}

// Asked to tidy, every thread runs the tidy itself, the sleeping ones too,
// while tasks keep coming; a task is neither lost nor taken for a tidy.
TEST(WorkerPoolConcurrency, EveryThreadTidiesWhenAskedBetweenTasks) {
  constexpr int kThreads = 3;
  std::mutex mutex;
  std::set<std::thread::id> tidied;
  std::atomic<int> ran{0};
  WorkerPool pool(kThreads, 1000, [&] {
    std::lock_guard<std::mutex> lock(mutex);
    tidied.insert(std::this_thread::get_id());
  });
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(pool.TrySubmit([&ran] { ran.fetch_add(1); }));
    if (i % 100 == 0) pool.TidySoon();
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto all_tidied = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return tidied.size() == kThreads;
  };
  while ((ran.load() < 500 || !all_tidied()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ran.load(), 500);
  EXPECT_TRUE(all_tidied());

  // Once every thread is asleep, an ask wakes each.
  {
    std::lock_guard<std::mutex> lock(mutex);
    tidied.clear();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pool.TidySoon();
  while (!all_tidied() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(all_tidied());
}

}  // namespace
}  // namespace tarn::host::http
