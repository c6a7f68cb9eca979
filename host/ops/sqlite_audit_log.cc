// The audit trail in the host's SQLite file. As with PostgreSQL, rows cannot
// be changed or deleted through SQL: triggers refuse both.
#include <atomic>
#include <cstdio>
#include <stdexcept>

#include "host/ops/audit_log_engines.h"
#include "host/ops/lost_lines.h"
#include "storage/engine.h"
#include "storage/sqlite/sqlite.h"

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

constexpr const char* kInsert =
    "INSERT INTO audit (time_ms, uid, user_name, network, action, outcome, request_id, "
    "client, time_us) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr const char* kSelect =
    "SELECT time_ms, uid, user_name, network, action, outcome, request_id, client, time_us "
    "FROM audit WHERE time_ms >= ?1 AND "
    "(?2 = '' OR user_name = ?2 OR (user_name = '' AND uid = ?4)) "
    "ORDER BY id LIMIT ?3";
// Some pages written and removed again.
constexpr const char* kProbeWrite =
    "INSERT OR REPLACE INTO audit_write_probe (id, filler) VALUES (1, zeroblob(65536)); "
    "DELETE FROM audit_write_probe;";

class SqliteTrail final : public AuditLog {
 public:
  explicit SqliteTrail(std::shared_ptr<sqlite::Pool> pool) : pool_(std::move(pool)) {}

  Status Record(AuditEvent event) override {
    CompleteFromContext(event);
    sqlite::Pool::Lease c = pool_->Acquire();
    std::string why = "no connection";
    if (c) {
      sqlite::Statement insert = c->Prepare(kInsert);
      // A missing uid stays NULL.
      const bool bound = insert.BindInt64(1, event.time_ms) &&
                         (!event.uid || insert.BindInt64(2, static_cast<int64_t>(*event.uid))) &&
                         insert.BindText(3, event.user_name) && insert.BindText(4, event.network) &&
                         insert.BindText(5, event.action) && insert.BindText(6, event.outcome) &&
                         insert.BindText(7, event.request_id) && insert.BindText(8, event.client) &&
                         insert.BindInt64(9, event.time_us);
      if (bound && insert.Step() == SQLITE_DONE) return Status::Ok();
      why = c->error();
      if (sqlite::OutOfSpace(*c)) out_of_space_.store(true, std::memory_order_relaxed);
    }
    lost_.Lost("cannot record " + event.action + ": " + why);
    return Status::Unavailable("cannot record in the audit trail: " + why);
  }

  uint64_t lost() const override { return lost_.total(); }

  Status Writable() override {
    if (!out_of_space_.load(std::memory_order_relaxed)) return Status::Ok();
    sqlite::Pool::Lease c = pool_->Acquire();
    if (!c || !sqlite::WritesAgain(*c, pool_->path(), kProbeWrite)) {
      return Status::Unavailable("the host database cannot write: no space left");
    }
    out_of_space_.store(false, std::memory_order_relaxed);
    return Status::Ok();
  }

  Result<std::vector<AuditEvent>> List(const AuditQuery& query) override {
    std::vector<AuditEvent> rows;
    sqlite::Pool::Lease c = pool_->Acquire();
    if (!c) return Status::Unavailable("cannot open the audit trail in " + pool_->path());
    sqlite::Statement select = c->Prepare(kSelect);
    if (!select.BindInt64(1, query.since_ms) || !select.BindText(2, query.user_name) ||
        !select.BindInt64(3, static_cast<int64_t>(query.limit)) ||
        (query.uid && !select.BindInt64(4, static_cast<int64_t>(*query.uid)))) {
      return Status::Failed("cannot read the audit trail: " + c->error());
    }
    int rc;
    while ((rc = select.Step()) == SQLITE_ROW) {
      AuditEvent event;
      event.time_ms = select.ColumnInt64(0);
      if (!select.ColumnIsNull(1)) event.uid = static_cast<unsigned int>(select.ColumnInt64(1));
      event.user_name = select.ColumnText(2);
      event.network = select.ColumnText(3);
      event.action = select.ColumnText(4);
      event.outcome = select.ColumnText(5);
      event.request_id = select.ColumnText(6);
      event.client = select.ColumnText(7);
      event.time_us = select.ColumnInt64(8);
      if (event.time_us == 0) event.time_us = event.time_ms * 1000;
      rows.push_back(std::move(event));
    }
    if (rc != SQLITE_DONE) return Status::Failed("cannot read the audit trail: " + c->error());
    return rows;
  }

 private:
  std::shared_ptr<sqlite::Pool> pool_;
  LostLines lost_{"audit trail"};
  std::atomic<bool> out_of_space_{false};
};

}  // namespace

const std::vector<const char*>& SqliteAuditMigrations() { return kMigrations; }

std::unique_ptr<AuditLog> SqliteAuditLog(std::shared_ptr<sqlite::Pool> pool) {
  return std::make_unique<SqliteTrail>(std::move(pool));
}

std::unique_ptr<AuditLog> OpenAuditLog(const std::string& database,
                                       const storage::DatabaseSettings& settings) {
  const storage::Schema schema{
      .component = "audit", .sqlite = SqliteAuditMigrations(), .postgres = PgAuditMigrations()};
  Result<std::unique_ptr<AuditLog>> trail = storage::OpenEngine<std::unique_ptr<AuditLog>>(
      database, settings, schema, true, SqliteAuditLog, PgAuditLog);
  if (!trail.ok())
    throw std::runtime_error("cannot open the audit trail: " + trail.status().message());
  return std::move(trail).value();
}

}  // namespace tarn::host
