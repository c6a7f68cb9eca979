// Renewing a stored token: one refresh per grant, whichever process and
// thread meets the expired token first, and whatever calls for it (a call
// the network refused, or a renewal ahead of expiry).
//
// Within a process, callers for one (user, network) share one attempt and
// its outcome. Across processes sharing a store, the attempt holds the
// record's refresh lease (StoreEngine::ClaimRefresh), a column pair timed by
// the store's clock: it pins no database connection during the network
// call, cannot block calls for other records, and runs out by itself when
// its holder dies. The holder re-reads the record under the lease and
// refreshes only when it still holds the token the caller saw; a caller
// that waited uses the token the holder stored, or shares its failure.
#ifndef TARN_SERVICE_STORE_TOKEN_REFRESH_H_
#define TARN_SERVICE_STORE_TOKEN_REFRESH_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/status.h"
#include "service/store/token_store.h"

namespace tarn::service {

// Tokens the token endpoint issued.
struct IssuedTokens {
  std::string access_token;
  std::string refresh_token;  // empty when none was issued
  int64_t expires_in = 0;     // seconds the access token lasts; 0 when not said
};

// What one request to the network's token endpoint gave: the tokens issued,
// or a failure whose number is the service error code (error_codes.h;
// kTokenRejected when the network refuses the refresh token).
struct RefreshAnswer {
  RefreshAnswer(Result<IssuedTokens> tokens) : issued(std::move(tokens)) {}  // NOLINT: an answer
  Result<IssuedTokens> issued;
  // Why the network refused, when it said (its HTTP status and error text).
  Attention cause;
  // False when the request never left this host (the caller's deadline had
  // passed, say): the caller's failure alone, not the network's answer, so
  // it is neither recorded, shared nor remembered, and the refresh token
  // was not spent.
  bool sent = true;
};
using RefreshCall = std::function<RefreshAnswer(const std::string& refresh_token)>;

struct RefreshPolicy {
  // The longest one attempt may take, token request and save included; the
  // lease lasts this long, so a dead holder delays others at most by it.
  int64_t lease_ms = 12000;
  // How long a refused refresh is answered from memory, so that a burst of
  // calls makes one token request.
  int64_t refusal_memory_ms = 5000;
  // The same for other failures (the network unreachable, too slow, ...),
  // kept shorter so that a network back up is tried again soon.
  int64_t failure_memory_ms = 1000;
};

// The outcome of Renew: error 0 and the record as stored now, or a service
// error code.
struct Renewal {
  int error = 0;
  TokenRecord record;
  // The token request never left this host (RefreshAnswer::sent): nothing
  // was recorded and no one else was given this outcome.
  bool not_sent = false;
};

// Thread-safe. Holds the token store it was made with.
class TokenRefresher {
 public:
  explicit TokenRefresher(std::shared_ptr<TokenStore> store) : store_(std::move(store)) {}
  TokenRefresher(const TokenRefresher&) = delete;
  TokenRefresher& operator=(const TokenRefresher&) = delete;

  // Renews the stored token of (uid, social_type), which the caller found
  // was `seen_access` for the account `social_id`, through `refresh`. When
  // the stored token is already another, answers it without a token
  // request. kTokenRejected when the record now belongs to another account
  // or holds no refresh token; kNotLinked when it is gone; kNetworkTimeout
  // when another holder kept the lease past twice its bound.
  //
  // When the network refuses the refresh token, or the record holds none,
  // the attempt marks the record as needing its user (TokenStore::Mark),
  // under the lease and before anyone who waited learns of it: with the
  // network's answer to the token request, or with `refused` (why the
  // caller renews: the network's refusal of the token) when there was no
  // refresh token to send. Whoever ran first, the mark says the same.
  Renewal Renew(unsigned int uid, const std::string& social_type, const std::string& social_id,
                const std::string& seen_access, const RefreshCall& refresh,
                const RefreshPolicy& policy, const Attention& refused = {});

 private:
  struct Flight;
  using Key = std::pair<unsigned int, std::string>;

  // The attempt across processes, under the record's lease.
  Renewal RenewShared(unsigned int uid, const std::string& social_type,
                      const std::string& social_id, const std::string& seen_access,
                      const RefreshCall& refresh, const RefreshPolicy& policy,
                      const Attention& refused);

  const std::shared_ptr<TokenStore> store_;
  std::mutex mutex_;
  std::condition_variable landed_;
  // Attempts in progress, and finished ones while their outcome is
  // remembered; pruned as calls come.
  std::map<Key, std::shared_ptr<Flight>> flights_;
};

}  // namespace tarn::service

#endif  // TARN_SERVICE_STORE_TOKEN_REFRESH_H_
