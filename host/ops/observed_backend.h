// A social-account backend wrapped for operations: every call is timed into
// the host's metrics, and every failed token save, delete and check of an
// offered token is written to the host's audit trail (a save or delete that
// succeeded wrote its row in the service's store, in its own transaction). Instrumenting
// here, between the platform library and the service, sees each service call
// with its network, whatever module made it.
#ifndef TARN_HOST_OPS_OBSERVED_BACKEND_H_
#define TARN_HOST_OPS_OBSERVED_BACKEND_H_

#include <memory>
#include <set>
#include <string>

#include "host/ops/audit_log.h"
#include "host/ops/metrics.h"
#include "platform/social_account/backend.h"
#include "service/social_service.h"

namespace tarn::host {

// Forwards to `inner`. `metrics` and `audit` (either may be null) must
// outlive the returned backend and the accounts it makes. `networks` names
// the configured networks; others are labelled "other" in the metrics.
// `directory` (may be null) tells why a network refused an offered token.
std::shared_ptr<TARN::SocialAccountBackend> ObserveBackend(
    std::shared_ptr<TARN::SocialAccountBackend> inner, Metrics* metrics, AuditLog* audit,
    std::set<std::string> networks, std::shared_ptr<service::AccountDirectory> directory = nullptr);

}  // namespace tarn::host

#endif  // TARN_HOST_OPS_OBSERVED_BACKEND_H_
