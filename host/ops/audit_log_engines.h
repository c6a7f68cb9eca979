// The audit trail on the engine of the host database: the SQLite table for a
// file, a PostgreSQL table shared by every host for a postgresql:// URI.
#ifndef TARN_HOST_AUDIT_LOG_ENGINES_H_
#define TARN_HOST_AUDIT_LOG_ENGINES_H_

#include <memory>
#include <string>

#include "host/ops/audit_log.h"
#include "host/auth/user_rows.h"

namespace tarn::host {

// Throws std::runtime_error naming the database (never its password).
std::unique_ptr<AuditLog> OpenAuditLog(const std::string& database,
                                       const DatabaseSettings& settings);

}  // namespace tarn::host

#endif  // TARN_HOST_AUDIT_LOG_ENGINES_H_
