// Removal of stored social-account tokens by the host's operators: all of a
// user's accounts, or one network's (token purge, user remove), unlinked
// through the service; and the retention policy by which the service's
// background work unlinks idle accounts. Each removal is audited: in the
// service's account trail with the removal, a failure in the host's.
#ifndef TARN_HOST_MAINTENANCE_TOKEN_PURGE_H_
#define TARN_HOST_MAINTENANCE_TOKEN_PURGE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "host/ops/audit_log.h"
#include "service/social_service.h"

namespace tarn::host {

// How long a token is kept after it was last saved or used, whichever came
// later, in seconds; 0 keeps it. A use (an account opened on it, or the token
// read) is noted at most once a minute per token, so a token may go up to a
// minute earlier than its last use plus the period.
struct RetentionPolicy {
  int64_t default_seconds = 0;
  std::map<std::string, int64_t> by_network;

  int64_t For(const std::string& network) const;
  bool Enabled() const;
};

// Unlinks the accounts of `uid` on the store of `options`, of every network
// or of `network` only when it is not empty, as Token delete does (their
// tokens revoked at the network), each writing its token_purge row of
// `user_name` in the service's account trail with it. When the service cannot open (no key,
// networks that do not load) the tokens are removed all the same, unrevoked, with a warning on
// stderr. Returns how many accounts went (0 when no store exists yet); a
// failure is audited too, and what went before it stays gone. `cause` is
// the events' (kUserRemoved: the user is removed next, and its user.removed
// event is written with the last of its accounts' removal).
Result<size_t> PurgeUserTokens(const service::ServiceOptions& options, AuditLog& audit,
                               unsigned int uid, const std::string& user_name,
                               const std::string& network,
                               service::UnlinkCause cause = service::UnlinkCause::kOperator);

}  // namespace tarn::host

#endif  // TARN_HOST_MAINTENANCE_TOKEN_PURGE_H_
