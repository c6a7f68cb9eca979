#include "service/store/token_refresh.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "base/encoding.h"
#include "service/store/error_codes.h"
#include "service/store/event_payloads.h"

namespace tarn::service {
namespace {

using Clock = std::chrono::steady_clock;

// Names one attempt in the store, so that only it can finish or fail it.
std::string NewOwner() {
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  return Hex(bytes, sizeof bytes);
}

// What the lease keeps beside a refresh is a help to the other hosts, not
// the refresh itself: when it cannot be written the lease runs out by itself,
// and the caller's answer stands. So a failure there is logged and passed.
void NoteLeaseFailure(const char* what, const Status& status) {
  if (status.ok()) return;
  std::fprintf(stderr, "tarn-host: warning: token refresh: cannot %s: %s\n", what,
               status.ToString().c_str());
}

void Release(TokenStore& store, unsigned int uid, const std::string& social_type,
             const std::string& owner) {
  NoteLeaseFailure("release the lease", store.FailRefresh(uid, social_type, owner, 0, 0));
}

}  // namespace

// One attempt, shared by its starter and its waiters, so erasing it from the map does not destroy
// it under a waiter. `outcome` and `remembered_until` count only once `done` is set.
struct TokenRefresher::Flight {
  std::string seen_access;
  bool done = false;
  Renewal outcome;
  Clock::time_point remembered_until;
};

Renewal TokenRefresher::Renew(unsigned int uid, const std::string& social_type,
                              const std::string& social_id, const std::string& seen_access,
                              const RefreshCall& refresh, const RefreshPolicy& policy,
                              const Attention& refused) {
  const Key key{uid, social_type};
  std::unique_lock lock(mutex_);
  for (;;) {
    const Clock::time_point now = Clock::now();
    for (auto it = flights_.begin(); it != flights_.end();) {
      it = it->second->done && it->second->remembered_until <= now ? flights_.erase(it)
                                                                   : std::next(it);
    }
    auto found = flights_.find(key);
    if (found == flights_.end()) break;
    std::shared_ptr<Flight> flight = found->second;
    if (!flight->done) {
      landed_.wait(lock, [&] { return flight->done; });
      continue;  // it may be about another token, or forgotten meanwhile
    }
    if (flight->seen_access == seen_access) return flight->outcome;
    flights_.erase(found);  // about another token: a fresh attempt
    break;
  }
  auto flight = std::make_shared<Flight>();
  flight->seen_access = seen_access;
  flights_[key] = flight;
  lock.unlock();

  // The flight lands whatever happens, or those waiting on it would wait on:
  // what the attempt throws is said, and fails it as the store's failure.
  Renewal outcome;
  try {
    outcome = RenewShared(uid, social_type, social_id, seen_access, refresh, policy, refused);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarn-host: error: token refresh stopped: %s\n", e.what());
    outcome.error = error::kStoreFailure;
  }

  lock.lock();
  flight->done = true;
  if (outcome.not_sent) {
    // This caller's own failure: those who waited try for themselves.
    flight->remembered_until = Clock::time_point::min();
  } else {
    const bool transient = outcome.error != 0 && outcome.error != error::kTokenRejected;
    flight->outcome = outcome;
    flight->remembered_until =
        Clock::now() +
        std::chrono::milliseconds(transient ? policy.failure_memory_ms : policy.refusal_memory_ms);
  }
  landed_.notify_all();
  return outcome;
}

Renewal TokenRefresher::RenewShared(unsigned int uid, const std::string& social_type,
                                    const std::string& social_id, const std::string& seen_access,
                                    const RefreshCall& refresh, const RefreshPolicy& policy,
                                    const Attention& refused) {
  const std::string owner = NewOwner();
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(2 * policy.lease_ms);
  int64_t pause_ms = 5;
  TokenRecord stored;
  for (;;) {
    Result<ClaimedToken> claimed = store_->ClaimRefresh(uid, social_type, owner, policy.lease_ms);
    if (!claimed.ok()) {
      // A record that does not open may have been claimed all the same.
      if (Unreadable(claimed.status())) Release(*store_, uid, social_type, owner);
      return {StoreErrorCode(claimed.status()), {}};
    }
    stored = std::move(claimed->record);
    const RefreshClaim& claim = claimed->claim;
    if (stored.social_id != social_id || stored.access_token != seen_access) {
      // Relinked, or renewed by someone else since the caller read it.
      if (claim.taken) Release(*store_, uid, social_type, owner);
      if (stored.social_id != social_id) return {error::kTokenRejected, {}};
      return {0, std::move(stored)};
    }
    if (claim.taken) break;
    if (claim.failed_with != 0) return {claim.failed_with, {}};
    if (Clock::now() >= deadline) return {error::kNetworkTimeout, {}};
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::clamp<int64_t>(claim.wait_ms, 1, pause_ms)));
    pause_ms = std::min<int64_t>(pause_ms * 2, 100);
  }

  // Holding the lease, with the token the caller saw still stored. A refusal
  // is marked on the record before the lease tells anyone of it.
  auto refuse = [&](Attention cause) -> Renewal {
    cause.code = error::kTokenRejected;
    ChangeRecords with;
    with.events.push_back(NeedsAttentionEvent(uid, social_type, cause));
    NoteLeaseFailure("mark the refused token", store_->Mark(uid, stored, cause, with));
    NoteLeaseFailure("record the refusal",
                     store_->FailRefresh(uid, social_type, owner, error::kTokenRejected,
                                         policy.refusal_memory_ms));
    return {error::kTokenRejected, {}};
  };
  if (stored.refresh_token.empty()) return refuse(refused);
  RefreshAnswer answer = refresh(stored.refresh_token);
  if (!answer.sent) {
    // Refused on this host before it was sent: nothing to record, and the
    // refresh token is still good for the next attempt.
    Release(*store_, uid, social_type, owner);
    const int code = answer.issued.status().number();
    Renewal local{code != 0 ? code : error::kNetworkTimeout, {}};
    local.not_sent = true;
    return local;
  }
  Result<IssuedTokens>& renewed = answer.issued;
  if (!renewed.ok()) {
    // A failure that names no code is still one: never taken for success.
    const int code =
        renewed.status().number() != 0 ? renewed.status().number() : error::kNetworkStatus;
    if (code == error::kTokenRejected) return refuse(std::move(answer.cause));
    NoteLeaseFailure("record the failure",
                     store_->FailRefresh(uid, social_type, owner, code, policy.failure_memory_ms));
    return {code, {}};
  }
  IssuedTokens& issued = *renewed;
  stored.access_token = std::move(issued.access_token);
  if (!issued.refresh_token.empty()) stored.refresh_token = std::move(issued.refresh_token);
  stored.expires_at = issued.expires_in > 0
                          ? std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                    .count() +
                                issued.expires_in
                          : 0;
  const Status finished = store_->FinishRefresh(uid, stored, owner);
  if (finished.ok()) return {0, std::move(stored)};
  if (!finished.IsNotFound()) return {error::kStoreFailure, {}};
  // The lease ran out, or the record was replaced or removed meanwhile: what
  // is stored now wins.
  Result<TokenRecord> now = store_->Get(uid, social_type);
  if (now.ok() && now->social_id == social_id) return {0, std::move(now).value()};
  return {error::kTokenRejected, {}};
}

}  // namespace tarn::service
