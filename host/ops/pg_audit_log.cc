// The audit trail in a PostgreSQL database shared by several hosts. As with
// SQLite, rows cannot be changed or deleted through SQL: a trigger refuses
// both.
#include <atomic>
#include <cstdio>

#include "host/ops/audit_log_engines.h"
#include "host/ops/lost_lines.h"
#include "storage/pg/pool.h"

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

constexpr pg::Query kInsert = {
    "tarn_audit_insert",
    "INSERT INTO audit (time_ms, uid, user_name, network, action, outcome, request_id, client, "
    "time_us) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)"};
constexpr pg::Query kSelect = {
    "tarn_audit_select",
    "SELECT time_ms, uid, user_name, network, action, outcome, request_id, client, time_us "
    "FROM audit "
    "WHERE time_ms >= $1 AND ($2 = '' OR user_name = $2 OR (user_name = '' AND uid = $4)) "
    "ORDER BY id LIMIT $3"};

constexpr pg::Query kProbeWrite = {
    "tarn_audit_probe_write",
    "INSERT INTO audit_write_probe (id, filler) VALUES (1, decode(repeat('00', 65536), 'hex')) "
    "ON CONFLICT (id) DO UPDATE SET filler = excluded.filler"};
constexpr pg::Query kProbeClear = {"tarn_audit_probe_clear", "DELETE FROM audit_write_probe"};

class PgTrail final : public AuditLog {
 public:
  explicit PgTrail(std::shared_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}

  Status Record(AuditEvent event) override {
    CompleteFromContext(event);
    pg::Pool::Lease c = pool_->Acquire();
    bool ok = false;
    if (c) {
      // A null uid is sent as SQL NULL: an empty text would not be a number.
      pg::Result r = c->Run(
          event.uid ? kInsert
                    : pg::Query{"tarn_audit_insert_nouid",
                                "INSERT INTO audit (time_ms, uid, user_name, network, action, "
                                "outcome, request_id, client, time_us) "
                                "VALUES ($1, NULL, $2, $3, $4, $5, $6, $7, $8)"},
          event.uid ? std::vector<pg::Param>{event.time_ms, int64_t{*event.uid}, event.user_name,
                                             event.network, event.action, event.outcome,
                                             event.request_id, event.client, event.time_us}
                    : std::vector<pg::Param>{event.time_ms, event.user_name, event.network,
                                             event.action, event.outcome, event.request_id,
                                             event.client, event.time_us});
      ok = r.ok();
      // SQLSTATE class 53: insufficient resources (53100: disk full).
      if (r.sqlstate().rfind("53", 0) == 0) out_of_space_.store(true, std::memory_order_relaxed);
    }
    if (ok) return Status::Ok();
    lost_.Lost("cannot record " + event.action);
    return Status::Unavailable("cannot record in the audit trail");
  }

  uint64_t lost() const override { return lost_.total(); }

  Status Writable() override {
    if (!out_of_space_.load(std::memory_order_relaxed)) return Status::Ok();
    pg::Pool::Lease c = pool_->Acquire();
    const bool wrote = c && c->Run(kProbeWrite).ok() && c->Run(kProbeClear).ok();
    if (!wrote) return Status::Unavailable("the host database cannot write: no space left");
    out_of_space_.store(false, std::memory_order_relaxed);
    return Status::Ok();
  }

  Result<std::vector<AuditEvent>> List(const AuditQuery& query) override {
    std::vector<AuditEvent> rows;
    pg::Pool::Lease c = pool_->Acquire();
    if (!c) return Status::Unavailable("cannot reach the audit trail in " + pool_->name());
    pg::Result r =
        c->Run(kSelect, {query.since_ms, query.user_name, static_cast<int64_t>(query.limit),
                         query.uid ? int64_t{*query.uid} : int64_t{-1}});
    if (!r.ok()) return Status::Failed("cannot read the audit trail: " + pg::LastError(*c));
    for (int row = 0; row < r.rows(); ++row) {
      AuditEvent event;
      event.time_ms = r.Int(row, 0);
      if (!r.null(row, 1)) event.uid = static_cast<unsigned int>(r.Int(row, 1));
      event.user_name = r.Text(row, 2);
      event.network = r.Text(row, 3);
      event.action = r.Text(row, 4);
      event.outcome = r.Text(row, 5);
      event.request_id = r.Text(row, 6);
      event.client = r.Text(row, 7);
      event.time_us = r.Int(row, 8);
      if (event.time_us == 0) event.time_us = event.time_ms * 1000;
      rows.push_back(std::move(event));
    }
    return rows;
  }

 private:
  std::shared_ptr<pg::Pool> pool_;
  LostLines lost_{"audit trail"};
  std::atomic<bool> out_of_space_{false};
};

}  // namespace

const std::vector<const char*>& PgAuditMigrations() { return kMigrations; }

std::unique_ptr<AuditLog> PgAuditLog(std::shared_ptr<pg::Pool> pool) {
  return std::make_unique<PgTrail>(std::move(pool));
}

}  // namespace tarn::host
