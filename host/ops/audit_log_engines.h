// The audit trail on the engine of the host database: the SQLite table for a
// file, a PostgreSQL table shared by every host for a postgresql:// URI.
#ifndef TARN_HOST_OPS_AUDIT_LOG_ENGINES_H_
#define TARN_HOST_OPS_AUDIT_LOG_ENGINES_H_

#include <memory>
#include <string>

#include <vector>

#include "host/ops/audit_log.h"
#include "storage/settings.h"

namespace tarn::sqlite {
class Pool;
}
namespace tarn::pg {
class Pool;
}

namespace tarn::host {

// The trail in `database` (storage::OpenDatabase chooses the engine), its
// table brought up to date; Failed "cannot open the audit trail: ..." naming
// the database (never its password) when it does not open.
Result<std::unique_ptr<AuditLog>> OpenAuditLog(const std::string& database,
                                               const storage::DatabaseSettings& settings);

// The trail over pools whose table is up to date, and the steps that bring
// it there on each engine.
std::unique_ptr<AuditLog> SqliteAuditLog(std::shared_ptr<sqlite::Pool> pool);
std::unique_ptr<AuditLog> PgAuditLog(std::shared_ptr<pg::Pool> pool);
const std::vector<const char*>& SqliteAuditMigrations();
const std::vector<const char*>& PgAuditMigrations();

}  // namespace tarn::host

#endif  // TARN_HOST_OPS_AUDIT_LOG_ENGINES_H_
