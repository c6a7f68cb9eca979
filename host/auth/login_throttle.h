// Throttles password guessing at the login route. Failed logins are counted
// three ways, and each count past its threshold refuses further tries for a
// while, the wait doubling with each failure past the threshold:
//
//   one user name from one client address   hard: threshold `pair_failures`,
//                                            waits up to `pair_max_wait`
//   one client address, across user names   sprays: `address_failures`,
//                                            up to `address_max_wait`
//   one user name, across client addresses  soft and brief: `name_failures`,
//                                            up to `name_max_wait`
//
// The wait on a user name is kept short, and a (name, address) pair that has
// logged in successfully before is not held by it, so that no one else can
// keep a user out for long. A try is counted as failed when it begins, so
// that parallel tries cannot pass the threshold together; a successful login
// takes its own count back and clears the pair's.
// Counts are forgotten `forget_after` past the last failure or the end of
// the wait it caused, whichever is later.
//
// Memory is bounded: at most `max_entries` records of a fixed size, keyed by
// a keyed hash of the name and address (neither is kept), the least recently
// used dropped first when the table is full.
#ifndef TARN_HOST_AUTH_LOGIN_THROTTLE_H_
#define TARN_HOST_AUTH_LOGIN_THROTTLE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace tarn::host {

// Thread-safe; not copyable.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Policy {
    int pair_failures = 5;
    int address_failures = 50;
    int name_failures = 20;
    Clock::duration first_wait = std::chrono::seconds(1);
    Clock::duration pair_max_wait = std::chrono::minutes(15);
    Clock::duration address_max_wait = std::chrono::minutes(15);
    Clock::duration name_max_wait = std::chrono::seconds(30);
    Clock::duration forget_after = std::chrono::minutes(15);
    // How long a pair that logged in is exempt from the wait on its name.
    Clock::duration known_for = std::chrono::hours(24 * 30);
    size_t max_entries = 65536;
  };

  // `now` is the clock (tests pass their own).
  explicit LoginThrottle(Policy policy, std::function<Clock::time_point()> now = &Clock::now);
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // How long a login of `name` from `address` must wait before it may be
  // tried; zero when it may be tried now. Counts nothing.
  Clock::duration Wait(std::string_view name, std::string_view address);
  // As Wait; when the answer is zero, the try is counted as a failure until
  // Succeeded says otherwise.
  Clock::duration Begin(std::string_view name, std::string_view address);
  // The try begun for `name` from `address` logged in.
  void Succeeded(std::string_view name, std::string_view address);
  // The try begun for `name` from `address` could not be checked (the user
  // database did not answer): it counts for nothing.
  void Undecided(std::string_view name, std::string_view address);

  // Records held now (for tests and metrics).
  size_t size() const;

 private:
  enum class Kind : uint8_t { kPair, kAddress, kName };
  struct Entry {
    uint32_t failures = 0;
    Clock::time_point last_failure;
    Clock::time_point blocked_until;
    Clock::time_point known_until;
    std::list<uint64_t>::iterator age;  // place in `by_age_`
  };

  uint64_t Key(Kind kind, std::string_view name, std::string_view address) const;
  // The live record of `key`, or null (an expired one is dropped).
  Entry* Find(uint64_t key, Clock::time_point now);
  Entry& FindOrAdd(uint64_t key, Clock::time_point now);
  Clock::duration WaitLocked(std::string_view name, std::string_view address,
                             Clock::time_point now);
  void CountFailure(uint64_t key, int threshold, Clock::duration max_wait, Clock::time_point now);
  void TakeBack(uint64_t key, int threshold, Clock::time_point now);
  bool Forgotten(const Entry& entry, Clock::time_point now) const;
  bool Expired(const Entry& entry, Clock::time_point now) const;

  const Policy policy_;
  const std::function<Clock::time_point()> now_;
  unsigned char hash_key_[16];  // random per process

  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, Entry> entries_;
  std::list<uint64_t> by_age_;  // most recently used first
};

}  // namespace tarn::host

#endif  // TARN_HOST_AUTH_LOGIN_THROTTLE_H_
