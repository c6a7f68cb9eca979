// How the host's settings become the options of its parts, and the audit
// rows written for the service's events: shared by the App (app.h) and the
// operators' commands of main.cc. Plain functions; thread-safe as the
// AuditLog they are given.
#ifndef TARN_HOST_APP_WIRING_H_
#define TARN_HOST_APP_WIRING_H_

#include <string>
#include <vector>

#include "base/status.h"
#include "host/app/settings.h"
#include "host/auth/user_rows.h"
#include "host/ops/audit_log.h"
#include "service/social_service.h"

namespace tarn::host {

// Creates the data folder `dir` (owner only) when it does not exist.
Status MakeDataDir(const std::string& dir);

// How the host's stores reach a PostgreSQL database.
storage::DatabaseSettings StoreSettings(const Settings& s);

// The service's options from the host's settings; no callbacks set.
service::ServiceOptions ServiceOptionsOf(const Settings& s);

// An audit row for a revocation outcome.
void AuditRevocation(AuditLog& audit, const service::RevocationEvent& event,
                     const std::string& user_name = {});

struct PurgedTokenRow {
  unsigned int uid;
  std::string network;
};

// A "token_purge" audit row for each token in `purged`.
void AuditPurged(AuditLog& audit, const std::vector<PurgedTokenRow>& purged,
                 const std::string& user_name, bool ok);

}  // namespace tarn::host

#endif  // TARN_HOST_APP_WIRING_H_
