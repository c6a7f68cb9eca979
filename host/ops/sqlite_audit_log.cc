// The audit trail's table in the host's SQLite file. As with PostgreSQL,
// rows cannot be changed or deleted through SQL: triggers refuse both. The
// rows themselves are read and written in audit_log_rows.cc.
#include <vector>

#include "host/ops/audit_log_engines.h"

namespace tarn::host {
namespace {

// The first step creates only what is absent: files from before versions
// were recorded hold the table already.
const std::vector<const char*> kMigrations = {
    R"sql(
CREATE TABLE IF NOT EXISTS audit (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  time_ms INTEGER NOT NULL,
  uid INTEGER,
  user_name TEXT NOT NULL,
  network TEXT NOT NULL,
  action TEXT NOT NULL,
  outcome TEXT NOT NULL,
  request_id TEXT NOT NULL,
  client TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS audit_by_time ON audit(time_ms);
CREATE TRIGGER IF NOT EXISTS audit_no_update BEFORE UPDATE ON audit
  BEGIN SELECT RAISE(ABORT, 'the audit trail is append-only'); END;
CREATE TRIGGER IF NOT EXISTS audit_no_delete BEFORE DELETE ON audit
  BEGIN SELECT RAISE(ABORT, 'the audit trail is append-only'); END;
)sql",
    // Microseconds, which order the host's rows among the service's account
    // rows; 0 in rows from before.
    R"sql(
ALTER TABLE audit ADD COLUMN time_us INTEGER NOT NULL DEFAULT 0;
CREATE TABLE audit_write_probe (id INTEGER PRIMARY KEY, filler BLOB NOT NULL);
)sql",
};

}  // namespace

const std::vector<const char*>& SqliteAuditMigrations() { return kMigrations; }

}  // namespace tarn::host
