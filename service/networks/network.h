// A network driver: what the service needs of one social network, whichever
// it is. Drivers are chosen by `social_type` in the network registry.
#ifndef TARN_SERVICE_NETWORKS_NETWORK_H_
#define TARN_SERVICE_NETWORKS_NETWORK_H_

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/status.h"
#include "service/store/store_engine.h"
#include "tarn/social_account.h"

namespace tarn::service {

// What a network call gave: `result` holds the value, or a Status carrying
// the service error code (error_codes.h) as its number where there is one;
// on a failure the network explains, `cause` says what it answered
// (cause.code 0 when it said nothing that could be kept).
template <typename T>
struct NetworkResult {
  Result<T> result;
  Attention cause;
};

// Everything an account object acts with: who it acts for and the access
// token that user linked. Lives in the account object only, for one request.
// The refresh token is not carried: a renewal reads it from the store.
struct LinkedAccount {
  unsigned int uid = 0;
  std::string social_type;
  std::string social_id;
  std::string access_token;
};

// A renewal of a stored token that reached the network.
struct RefreshEvent {
  unsigned int uid = 0;
  std::string social_type;
  bool ahead = false;  // by the background refresher, not by a call
  int code = 0;        // 0: renewed; else the service error code
  int status = 0;      // the network's HTTP status when it refused
};

// The failure output every driver's account calls give:
// {"error": code, "message": message}.
inline Json::Value Failure(int code, const char* message) {
  Json::Value out(Json::objectValue);
  out["error"] = code;
  out["message"] = message;
  return out;
}

// Picture sizes are short decimal numbers; anything else reaches neither a
// network nor a link.
inline bool IsPictureSize(const std::string& text) {
  if (text.empty() || text.size() > 6) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Immutable after construction and safe to use from many threads. Account
// objects a driver makes keep alive whatever they use (shared_ptr), so they
// may outlive the registry that found the driver.
class Network {
 public:
  Network() = default;
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;
  virtual ~Network() = default;

  // An account object acting for `linked`. `next_token` is the friend-list
  // page to start at ("" for the first); it is checked when the list is
  // asked for. Never null.
  virtual std::unique_ptr<TARN::SocialAccount> OpenAccount(LinkedAccount linked,
                                                           std::string next_token) const = 0;

  // The account's name (or "" when the network gives none) when
  // `access_token` is a token this network issued for the account
  // `social_id`. Otherwise a failure: NotFound when the token is not that
  // account's, or the network call's; `cause` says how the network refused.
  virtual NetworkResult<std::string> CheckToken(const std::string& social_id,
                                                const std::string& access_token) const = 0;

  // Asks the network to revoke an unlinked account's tokens (either may be
  // empty), within the network's timeouts. kNotSupported when the network
  // has no way to; kPending when it could not be done now and may be tried
  // again; kRevoked, or kFailed when the network refused for good.
  virtual Revocation Revoke(const std::string& access_token,
                            const std::string& refresh_token) const {
    (void)access_token, (void)refresh_token;
    return Revocation::kNotSupported;
  }

  // Renews the stored token of (uid, social_type) when it still expires
  // before `due_before` (seconds since the epoch), the way a call renews a
  // refused one, and under the same coordination. 0 when renewed or nothing
  // was due; else a service error code (the record is marked as needing its
  // user when the network refused the refresh).
  // How long before its expiry a stored token is renewed in the background;
  // 0: never (the network's tokens do not expire, or cannot be renewed).
  virtual int64_t RefreshMargin() const { return 0; }
  virtual int RenewAhead(unsigned int uid, const std::string& social_type,
                         int64_t due_before) const {
    (void)uid, (void)social_type, (void)due_before;
    return 0;
  }
};

}  // namespace tarn::service

#endif  // TARN_SERVICE_NETWORKS_NETWORK_H_
