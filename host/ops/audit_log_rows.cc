// The audit trail's rows, written once for both engines of the host
// database; sqlite_audit_log.cc and pg_audit_log.cc hold each engine's
// migrations.
#include <atomic>

#include "host/ops/audit_log_engines.h"
#include "host/ops/lost_lines.h"
#include "storage/engine.h"
#include "storage/rows.h"

namespace tarn::host {
namespace {

// The numbers follow the order in which Record binds its values, with time_us last as ?9, so a new
// column needs the same place in both.
constexpr char kInsertText[] =
    "INSERT INTO audit (time_ms, uid, user_name, network, action, outcome, request_id, "
    "client, time_us) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr storage::Dollars kInsertPg(kInsertText);
constexpr storage::Sql kInsert = {"tarn_audit_insert", kInsertText, kInsertPg.text};

// An empty ?2 makes the name condition true for every row, and the uid then plays no part. With a
// name, ?4 adds the nameless rows of that uid; a NULL ?4 equals nothing, so then only rows bearing
// the name match. Since the order is by ascending id, the limit keeps the oldest matches: with 5
// matches and a limit of 3, the newest 2 are left out.
constexpr char kSelectText[] =
    "SELECT time_ms, uid, user_name, network, action, outcome, request_id, client, time_us "
    "FROM audit WHERE time_ms >= ?1 AND "
    "(?2 = '' OR user_name = ?2 OR (user_name = '' AND uid = ?4)) "
    "ORDER BY id LIMIT ?3";
constexpr storage::Dollars kSelectPg(kSelectText);
constexpr storage::Sql kSelect = {"tarn_audit_select", kSelectText, kSelectPg.text};

// Some pages written and removed again (SQLite: in one text).
constexpr storage::Sql kProbeWrite = {
    "tarn_audit_probe_write",
    "INSERT OR REPLACE INTO audit_write_probe (id, filler) VALUES (1, zeroblob(65536)); "
    "DELETE FROM audit_write_probe;",
    "INSERT INTO audit_write_probe (id, filler) VALUES (1, decode(repeat('00', 65536), 'hex')) "
    "ON CONFLICT (id) DO UPDATE SET filler = excluded.filler"};
// The SQLite text is null because kProbeWrite's SQLite text already ends with the delete;
// PostgreSQL has it as a statement of its own.
constexpr storage::Sql kProbeClear = {"tarn_audit_probe_clear", nullptr,
                                      "DELETE FROM audit_write_probe"};

// One implementation for both engines: each call takes its own link from rows_, and the engine
// shows only in the error messages. The state kept between calls is the loss count and
// out_of_space_, which Record sets and Writable clears.
class Trail final : public AuditLog {
 public:
  explicit Trail(storage::Rows rows) : rows_(std::move(rows)) {}

  Status Record(AuditEvent event) override {
    // Done before a connection is asked for, so an empty time becomes the moment of the event,
    // without whatever Acquire takes.
    CompleteFromContext(event);
    storage::Link link = rows_.Acquire();
    // Stands as the reason when Acquire gives no usable link; a failed insert replaces it with the
    // link's own error.
    std::string why = "no connection";
    if (link) {
      storage::Statement insert = link.Run(kInsert);
      insert.Int(event.time_ms);
      // A missing uid stays NULL.
      if (event.uid) {
        insert.Int(int64_t{*event.uid});
      } else {
        insert.Null();
      }
      insert.Text(event.user_name)
          .Text(event.network)
          .Text(event.action)
          .Text(event.outcome)
          .Text(event.request_id)
          .Text(event.client)
          .Int(event.time_us);
      if (insert.Execute()) return Status::Ok();
      why = link.error();
      // Relaxed order is enough, as no other data is published through the flag. A later row that
      // is stored does not clear it; that takes a probe in Writable.
      if (insert.OutOfSpace()) out_of_space_.store(true, std::memory_order_relaxed);
    }
    // PostgreSQL's reasons stay out of the trail's messages.
    if (!rows_.is_sqlite()) {
      lost_.Lost("cannot record " + event.action);
      return Status::Unavailable("cannot record in the audit trail");
    }
    lost_.Lost("cannot record " + event.action + ": " + why);
    return Status::Unavailable("cannot record in the audit trail: " + why);
  }

  uint64_t lost() const override { return lost_.total(); }

  Status Writable() override {
    // Until a row has failed for lack of space, the look costs one atomic read and takes no
    // connection.
    if (!out_of_space_.load(std::memory_order_relaxed)) return Status::Ok();
    storage::Link link = rows_.Acquire();
    // A failed probe leaves the flag set, so the next call probes again.
    if (!storage::WritesAgain(link, rows_, kProbeWrite, kProbeClear)) {
      return Status::Unavailable("the host database cannot write: no space left");
    }
    out_of_space_.store(false, std::memory_order_relaxed);
    return Status::Ok();
  }

  Result<std::vector<AuditEvent>> List(const AuditQuery& query) override {
    std::vector<AuditEvent> rows;
    storage::Link link = rows_.Acquire();
    if (!link) {
      return Status::Unavailable((rows_.is_sqlite() ? "cannot open the audit trail in "
                                                    : "cannot reach the audit trail in ") +
                                 rows_.name());
    }
    storage::Statement select = link.Run(kSelect);
    // Bound by parameter number, not by place in the text: ?1 the time, ?2 the name, ?3 the limit,
    // and below ?4 the uid.
    select.Int(query.since_ms).Text(query.user_name).Int(static_cast<int64_t>(query.limit));
    if (query.uid) {
      select.Int(int64_t{*query.uid});
    } else {
      select.Null();
    }
    while (select.Next()) {
      AuditEvent event;
      event.time_ms = select.ColumnInt64(0);
      // The null check keeps a row without a uid apart from one of uid 0.
      if (!select.ColumnIsNull(1)) event.uid = static_cast<unsigned int>(select.ColumnInt64(1));
      event.user_name = select.ColumnText(2);
      event.network = select.ColumnText(3);
      event.action = select.ColumnText(4);
      event.outcome = select.ColumnText(5);
      event.request_id = select.ColumnText(6);
      event.client = select.ColumnText(7);
      event.time_us = select.ColumnInt64(8);
      // A row stored without microseconds takes them from its milliseconds: 1700000000123 becomes
      // 1700000000123000.
      if (event.time_us == 0) event.time_us = event.time_ms * 1000;
      rows.push_back(std::move(event));
    }
    // Next ends the loop on an error as well as after the last row; ok() tells the two apart, and
    // rows read before an error are dropped rather than returned as a short trail.
    if (!select.ok()) return Status::Failed("cannot read the audit trail: " + link.error());
    return rows;
  }

 private:
  const storage::Rows rows_;
  // Losses still unsaid when the trail is destroyed are said by this member's destructor.
  LostLines lost_{"audit trail"};
  std::atomic<bool> out_of_space_{false};
};

}  // namespace

std::unique_ptr<AuditLog> SqliteAuditLog(std::shared_ptr<sqlite::Pool> pool) {
  return std::make_unique<Trail>(storage::Rows(std::move(pool)));
}

std::unique_ptr<AuditLog> PgAuditLog(std::shared_ptr<pg::Pool> pool) {
  return std::make_unique<Trail>(storage::Rows(std::move(pool)));
}

Result<std::unique_ptr<AuditLog>> OpenAuditLog(const std::string& database,
                                               const storage::DatabaseSettings& settings) {
  const storage::Schema schema{
      .component = "audit", .sqlite = SqliteAuditMigrations(), .postgres = PgAuditMigrations()};
  Result<std::unique_ptr<AuditLog>> trail = storage::OpenEngine<std::unique_ptr<AuditLog>>(
      database, settings, schema, true, SqliteAuditLog, PgAuditLog);
  if (!trail.ok())
    return Status::Failed("cannot open the audit trail: " + trail.status().message());
  return trail;
}

}  // namespace tarn::host
