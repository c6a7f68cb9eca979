/*
 * Decides whether a login may be tried now, from failure counts kept per (name, address) pair, per
 * address and per name in one table. Begin asks WaitLocked for the longest wait in force and, if
 * there is none, counts the try as a failure under all three keys; Succeeded or Undecided later
 * corrects those counts, and a wrong password needs no further call. The map `entries_` and the
 * list `by_age_` hold the same keys and change together under `mutex_`, which the public methods
 * take and the helpers that touch the table expect to be held.
 */
#include "host/auth/login_throttle.h"

#include <sodium.h>

#include <algorithm>
#include <string>

namespace tarn::host {

LoginThrottle::LoginThrottle(Policy policy, std::function<Clock::time_point()> now)
    : policy_(policy), now_(std::move(now)) {
  static_assert(sizeof hash_key_ == crypto_shorthash_KEYBYTES);
  randombytes_buf(hash_key_, sizeof hash_key_);
}

uint64_t LoginThrottle::Key(Kind kind, std::string_view name, std::string_view address) const {
  // kind, then the name's length, so that no two (name, address) pairs give
  // the same bytes.
  std::string bytes;
  bytes.reserve(9 + name.size() + address.size());
  bytes += static_cast<char>(kind);
  const uint64_t length = name.size();
  bytes.append(reinterpret_cast<const char*>(&length), sizeof length);
  bytes += name;
  bytes += address;
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                   hash_key_);
  // Inputs that hash alike share one record; as the hash key is random, a client cannot work out
  // such names beforehand.
  uint64_t key = 0;
  std::copy(out, out + sizeof key, reinterpret_cast<unsigned char*>(&key));
  return key;
}

// A count is forgotten once it has been quiet for `forget_after` past the
// end of its last wait, so that a wait as long as that does not start over.
bool LoginThrottle::Forgotten(const Entry& entry, Clock::time_point now) const {
  return now >= std::max(entry.last_failure, entry.blocked_until) + policy_.forget_after;
}

// A pair that logged in stays in the table until `known_until` even when its failures are
// forgotten; dropping it sooner would lose its exemption from the wait on the name.
bool LoginThrottle::Expired(const Entry& entry, Clock::time_point now) const {
  return Forgotten(entry, now) && now >= entry.known_until;
}

LoginThrottle::Entry* LoginThrottle::Find(uint64_t key, Clock::time_point now) {
  auto found = entries_.find(key);
  if (found == entries_.end()) return nullptr;
  if (Expired(found->second, now)) {
    by_age_.erase(found->second.age);
    entries_.erase(found);
    return nullptr;
  }
  // Splicing moves the node itself, so the iterator in `age` stays valid and needs no update.
  by_age_.splice(by_age_.begin(), by_age_, found->second.age);
  return &found->second;
}

LoginThrottle::Entry& LoginThrottle::FindOrAdd(uint64_t key, Clock::time_point now) {
  if (Entry* entry = Find(key, now)) return *entry;
  // Makes room before adding. The empty test ends the loop when `max_entries` is zero, and the
  // table then holds one record.
  while (!entries_.empty() && entries_.size() >= policy_.max_entries) {
    entries_.erase(by_age_.back());
    by_age_.pop_back();
  }
  by_age_.push_front(key);
  Entry& entry = entries_[key];
  entry.age = by_age_.begin();
  return entry;
}

LoginThrottle::Clock::duration LoginThrottle::Wait(std::string_view name,
                                                   std::string_view address) {
  std::lock_guard<std::mutex> guard(mutex_);
  return WaitLocked(name, address, now_());
}

LoginThrottle::Clock::duration LoginThrottle::Begin(std::string_view name,
                                                    std::string_view address) {
  std::lock_guard<std::mutex> guard(mutex_);
  const Clock::time_point now = now_();
  const Clock::duration wait = WaitLocked(name, address, now);
  if (wait > Clock::duration::zero()) return wait;
  CountFailure(Key(Kind::kPair, name, address), policy_.pair_failures, policy_.pair_max_wait, now);
  CountFailure(Key(Kind::kAddress, {}, address), policy_.address_failures, policy_.address_max_wait,
               now);
  CountFailure(Key(Kind::kName, name, {}), policy_.name_failures, policy_.name_max_wait, now);
  return wait;
}

LoginThrottle::Clock::duration LoginThrottle::WaitLocked(std::string_view name,
                                                         std::string_view address,
                                                         Clock::time_point now) {
  Clock::time_point until = now;
  const Entry* pair = Find(Key(Kind::kPair, name, address), now);
  if (pair != nullptr) until = std::max(until, pair->blocked_until);
  if (const Entry* by_address = Find(Key(Kind::kAddress, {}, address), now)) {
    until = std::max(until, by_address->blocked_until);
  }
  // `pair` is still valid after the second Find: erasing one element of an unordered_map leaves
  // pointers to the others intact.
  const bool known = pair != nullptr && pair->known_until > now;
  if (!known) {
    if (const Entry* by_name = Find(Key(Kind::kName, name, {}), now)) {
      until = std::max(until, by_name->blocked_until);
    }
  }
  return until - now;
}

void LoginThrottle::CountFailure(uint64_t key, int threshold, Clock::duration max_wait,
                                 Clock::time_point now) {
  Entry& entry = FindOrAdd(key, now);
  // A known pair's record outlives its failures, so an old count has to be cleared here, or one
  // new mistake would add to it.
  if (Forgotten(entry, now)) entry.failures = 0;
  ++entry.failures;
  entry.last_failure = now;
  if (entry.failures < static_cast<uint32_t>(threshold)) return;
  // With the default pair policy the 5th failure waits 1 second, the 6th 2, the 7th 4, and the
  // 15th reaches 1024, cut to 900. The limit of 30 bounds the loop even when `first_wait` is zero
  // and doubling never reaches `max_wait`.
  const uint32_t doublings = std::min<uint32_t>(entry.failures - threshold, 30);
  Clock::duration wait = policy_.first_wait;
  for (uint32_t i = 0; i < doublings && wait < max_wait; ++i) wait *= 2;
  entry.blocked_until = now + std::min(wait, max_wait);
}

// Takes back one failure counted when a try began; the wait it may have
// started goes when the count falls below the threshold again.
void LoginThrottle::TakeBack(uint64_t key, int threshold, Clock::time_point now) {
  // The record may have been evicted since the try began; there is then nothing to take back.
  Entry* entry = Find(key, now);
  if (entry == nullptr || entry->failures == 0) return;
  --entry->failures;
  if (entry->failures < static_cast<uint32_t>(threshold))
    entry->blocked_until = Clock::time_point();
}

void LoginThrottle::Succeeded(std::string_view name, std::string_view address) {
  std::lock_guard<std::mutex> guard(mutex_);
  const Clock::time_point now = now_();
  TakeBack(Key(Kind::kAddress, {}, address), policy_.address_failures, now);
  TakeBack(Key(Kind::kName, name, {}), policy_.name_failures, now);
  // The pair's record may have been evicted as well; it is then created anew, because
  // `known_until` needs a place.
  Entry& pair = FindOrAdd(Key(Kind::kPair, name, address), now);
  pair.failures = 0;
  pair.blocked_until = Clock::time_point();
  pair.known_until = now + policy_.known_for;
}

void LoginThrottle::Undecided(std::string_view name, std::string_view address) {
  std::lock_guard<std::mutex> guard(mutex_);
  const Clock::time_point now = now_();
  TakeBack(Key(Kind::kPair, name, address), policy_.pair_failures, now);
  TakeBack(Key(Kind::kAddress, {}, address), policy_.address_failures, now);
  TakeBack(Key(Kind::kName, name, {}), policy_.name_failures, now);
}

size_t LoginThrottle::size() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_.size();
}

}  // namespace tarn::host
