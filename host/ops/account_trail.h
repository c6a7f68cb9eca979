// The whole audit trail as operators read it: the host's own rows (logins,
// logouts, users, failed token calls) from its AuditLog, and the service's
// account rows, each written in the transaction of the change it records
// (StoreOperations::ListAudit), merged in time order.
#ifndef TARN_HOST_OPS_ACCOUNT_TRAIL_H_
#define TARN_HOST_OPS_ACCOUNT_TRAIL_H_

#include <vector>

#include "base/status.h"
#include "host/ops/audit_log.h"
#include "service/social_service.h"

namespace tarn::host {

// The rows `query` names of both trails, oldest first, at most query.limit.
// `store` may be null: no token was ever stored.
Result<std::vector<AuditEvent>> ReadTrail(AuditLog& host, service::StoreOperations* store,
                                          const AuditQuery& query);

// The actor of the service's account rows: who this thread's RequestContext
// says is acting, or `user_name` when it is not empty.
service::AuditActor ActorFromContext(const std::string& user_name = {});

}  // namespace tarn::host

#endif  // TARN_HOST_OPS_ACCOUNT_TRAIL_H_
