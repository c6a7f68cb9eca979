// The login throttle on a clock of the test's own: the three counts and
// their waits, release when the wait passes or a login succeeds, a user that
// others cannot keep out for long, and a table that stays within its bound.
#include "host/auth/login_throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tarn::host {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Clock = LoginThrottle::Clock;

class LoginThrottleTest : public ::testing::Test {
 protected:
  LoginThrottleTest() : throttle_(LoginThrottle::Policy{}, [this] { return now_; }) {}

  void Fail(const std::string& name, const std::string& address, int times = 1) {
    for (int i = 0; i < times; ++i) {
      ASSERT_EQ(throttle_.Begin(name, address), Clock::duration::zero()) << name << " " << i;
    }
  }

  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
  LoginThrottle throttle_;
};

TEST_F(LoginThrottleTest, OneNameFromOneAddressWaitsLongerWithEachFailure) {
  Fail("alice", "192.0.2.1", 4);
  EXPECT_EQ(throttle_.Wait("alice", "192.0.2.1"), Clock::duration::zero());
  throttle_.Begin("alice", "192.0.2.1");
  // Each failure past the threshold doubles the wait.
  for (seconds expected : {seconds(1), seconds(2), seconds(4), seconds(8)}) {
    EXPECT_EQ(throttle_.Wait("alice", "192.0.2.1"), expected);
    now_ += expected;
    EXPECT_EQ(throttle_.Wait("alice", "192.0.2.1"), Clock::duration::zero());
    throttle_.Begin("alice", "192.0.2.1");
  }
  // The same name from elsewhere, and another name from here, are not held.
  EXPECT_EQ(throttle_.Wait("alice", "192.0.2.2"), Clock::duration::zero());
  EXPECT_EQ(throttle_.Wait("bob", "192.0.2.1"), Clock::duration::zero());
  // The wait has a ceiling.
  for (int i = 0; i < 40; ++i) {
    now_ += throttle_.Wait("alice", "192.0.2.1");
    throttle_.Begin("alice", "192.0.2.1");
  }
  EXPECT_EQ(throttle_.Wait("alice", "192.0.2.1"), minutes(15));
}

TEST_F(LoginThrottleTest, TriesThatCouldNotBeCheckedCountForNothing) {
  // Many tries while the user database does not answer: none holds the
  // user back, and failures before them still count.
  Fail("alice", "192.0.2.1", 3);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(throttle_.Begin("alice", "192.0.2.1"), Clock::duration::zero()) << i;
    throttle_.Undecided("alice", "192.0.2.1");
  }
  Fail("alice", "192.0.2.1", 2);
  EXPECT_EQ(throttle_.Begin("alice", "192.0.2.1"), seconds(1));
}

TEST_F(LoginThrottleTest, TriesCountFromTheirStartSoParallelOnesCannotPassTogether) {
  // Five tries begun and not yet answered: the sixth waits.
  Fail("alice", "192.0.2.1", 5);
  EXPECT_EQ(throttle_.Begin("alice", "192.0.2.1"), seconds(1));
  // One of the five logged in after all: its count is taken back, and the
  // pair is cleared.
  throttle_.Succeeded("alice", "192.0.2.1");
  EXPECT_EQ(throttle_.Wait("alice", "192.0.2.1"), Clock::duration::zero());
}

TEST_F(LoginThrottleTest, SuccessClearsThePairAndQuietTimeForgetsIt) {
  Fail("alice", "192.0.2.1", 4);
  throttle_.Succeeded("alice", "192.0.2.1");
  // A fresh count: four more failures are tried before any wait.
  Fail("alice", "192.0.2.1", 4);
  EXPECT_EQ(throttle_.Wait("alice", "192.0.2.1"), Clock::duration::zero());

  Fail("bob", "192.0.2.1", 4);
  now_ += minutes(16);
  Fail("bob", "192.0.2.1", 4);
  EXPECT_EQ(throttle_.Wait("bob", "192.0.2.1"), Clock::duration::zero());
}

TEST_F(LoginThrottleTest, AnAddressTryingManyNamesIsHeld) {
  for (int i = 0; i < 50; ++i) Fail("user" + std::to_string(i), "198.51.100.9");
  EXPECT_EQ(throttle_.Wait("someone-else", "198.51.100.9"), seconds(1));
  EXPECT_EQ(throttle_.Wait("someone-else", "198.51.100.10"), Clock::duration::zero());
}

TEST_F(LoginThrottleTest, ANameGuessedFromManyAddressesIsHeldBrieflyButNotItsKnownClient) {
  Fail("alice", "192.0.2.1");  // alice's own machine, which logs in
  throttle_.Succeeded("alice", "192.0.2.1");
  for (int i = 0; i < 20; ++i) Fail("alice", "203.0.113." + std::to_string(i));
  // However long the guessing goes on, each wait on the name is short, and
  // alice's own machine is never held by it.
  for (int i = 20; i < 60; ++i) {
    const std::string address = "203.0.113." + std::to_string(i);
    const Clock::duration wait = throttle_.Wait("alice", address);
    EXPECT_GT(wait, Clock::duration::zero());
    EXPECT_LE(wait, seconds(30));
    EXPECT_EQ(throttle_.Wait("alice", "192.0.2.1"), Clock::duration::zero());
    now_ += wait;
    Fail("alice", address);
  }
}

TEST(LoginThrottleConcurrency, ParallelTriesGetNoMoreThanTheThreshold) {
  // A clock that stands still: no wait runs out during the test.
  const Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  LoginThrottle throttle(LoginThrottle::Policy{}, [now] { return now; });
  std::atomic<int> let_through{0};
  std::vector<std::thread> guessers;
  for (int t = 0; t < 8; ++t) {
    guessers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (throttle.Begin("alice", "192.0.2.1") == Clock::duration::zero()) ++let_through;
      }
    });
  }
  for (std::thread& guesser : guessers) guesser.join();
  EXPECT_EQ(let_through.load(), LoginThrottle::Policy{}.pair_failures);
}

TEST(LoginThrottleBound, TheTableKeepsItsSizeAndDropsTheLeastRecentlyUsed) {
  LoginThrottle::Policy policy;
  policy.max_entries = 30;
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  LoginThrottle throttle(policy, [&now] { return now; });
  for (int i = 0; i < 1000; ++i) {
    throttle.Begin("name" + std::to_string(i), "192.0.2." + std::to_string(i % 250));
    EXPECT_LE(throttle.size(), 30u);
  }
  // Quiet time empties it as it is used.
  now += minutes(16);
  for (int i = 0; i < 5; ++i) throttle.Begin("late" + std::to_string(i), "192.0.2.1");
  EXPECT_LE(throttle.size(), 30u);
  EXPECT_EQ(throttle.Wait("late0", "192.0.2.1"), Clock::duration::zero());
}

}  // namespace
}  // namespace tarn::host
