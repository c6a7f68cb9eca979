// The audit trail's table in a PostgreSQL database shared by several hosts.
// As with SQLite, rows cannot be changed or deleted through SQL: a trigger
// refuses both. The rows themselves are read and written in
// audit_log_rows.cc.
#include <vector>

#include "host/ops/audit_log_engines.h"

namespace tarn::host {
namespace {

const std::vector<const char*> kMigrations = {
    R"sql(
CREATE TABLE audit (
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  time_ms BIGINT NOT NULL,
  uid BIGINT,
  user_name TEXT NOT NULL,
  network TEXT NOT NULL,
  action TEXT NOT NULL,
  outcome TEXT NOT NULL,
  request_id TEXT NOT NULL,
  client TEXT NOT NULL
);
CREATE INDEX audit_by_time ON audit(time_ms);
CREATE FUNCTION audit_append_only() RETURNS trigger LANGUAGE plpgsql AS $$
  BEGIN RAISE EXCEPTION 'the audit trail is append-only'; END $$;
CREATE TRIGGER audit_no_change BEFORE UPDATE OR DELETE ON audit
  FOR EACH ROW EXECUTE FUNCTION audit_append_only();
CREATE TRIGGER audit_no_truncate BEFORE TRUNCATE ON audit
  FOR EACH STATEMENT EXECUTE FUNCTION audit_append_only();
)sql",
    // Microseconds, which order the host's rows among the service's account
    // rows; 0 in rows from before.
    R"sql(
ALTER TABLE audit ADD COLUMN time_us BIGINT NOT NULL DEFAULT 0;
CREATE TABLE audit_write_probe (id INTEGER PRIMARY KEY, filler BYTEA NOT NULL);
)sql",
};

}  // namespace

const std::vector<const char*>& PgAuditMigrations() { return kMigrations; }

}  // namespace tarn::host
