#include "host/ops/audit_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "host/api/request_context.h"

namespace tarn::host {
namespace {

constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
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
)sql";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void CompleteFromContext(AuditEvent& event) {
  const RequestContext& context = CurrentContext();
  if (event.time_ms == 0) event.time_ms = NowMs();
  if (event.request_id.empty()) event.request_id = context.request_id;
  if (event.client.empty()) event.client = context.client;
  if (!event.uid) event.uid = context.uid;
  if (event.user_name.empty()) event.user_name = context.user_name;
}

SqliteAuditLog::Connection::Connection(const std::string& path) {
  int rc =
      sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  char* message = nullptr;
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db_, 5000);
    rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, &message);
  }
  if (rc != SQLITE_OK) {
    std::string why = message ? message : db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_free(message);
    sqlite3_close(db_);
    throw std::runtime_error("cannot open the audit trail in " + path + ": " + why);
  }
}

SqliteAuditLog::SqliteAuditLog(const std::string& path)
    : db_(path),
      insert_(db_.get(),
              "INSERT INTO audit (time_ms, uid, user_name, network, action, outcome, request_id, "
              "client) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"),
      select_(db_.get(),
              "SELECT time_ms, uid, user_name, network, action, outcome, request_id, client "
              "FROM audit WHERE time_ms >= ?1 AND "
              "(?2 = '' OR user_name = ?2 OR (user_name = '' AND uid = ?4)) "
              "ORDER BY id LIMIT ?3") {}

bool SqliteAuditLog::Record(AuditEvent event) {
  CompleteFromContext(event);
  std::lock_guard lock(mutex_);
  StatementUse insert(insert_);
  insert->Bind(1, event.time_ms);
  if (event.uid) insert->Bind(2, static_cast<int64_t>(*event.uid));
  insert->Bind(3, event.user_name)
      .Bind(4, event.network)
      .Bind(5, event.action)
      .Bind(6, event.outcome)
      .Bind(7, event.request_id)
      .Bind(8, event.client);
  if (insert->Step() != SQLITE_DONE) {
    std::fprintf(stderr, "tarn-host: cannot record %s in the audit trail: %s\n",
                 event.action.c_str(), sqlite3_errmsg(db_.get()));
    return false;
  }
  return true;
}

std::vector<AuditEvent> SqliteAuditLog::List(const AuditQuery& query, std::string* error) {
  std::vector<AuditEvent> rows;
  std::lock_guard lock(mutex_);
  StatementUse select(select_);
  select->Bind(1, query.since_ms)
      .Bind(2, query.user_name)
      .Bind(3, static_cast<int64_t>(query.limit));
  if (query.uid) select->Bind(4, static_cast<int64_t>(*query.uid));
  int rc;
  while ((rc = select->Step()) == SQLITE_ROW) {
    AuditEvent event;
    event.time_ms = select->Int(0);
    if (!select->Text(1).empty()) event.uid = static_cast<unsigned int>(select->Int(1));
    event.user_name = select->Text(2);
    event.network = select->Text(3);
    event.action = select->Text(4);
    event.outcome = select->Text(5);
    event.request_id = select->Text(6);
    event.client = select->Text(7);
    rows.push_back(std::move(event));
  }
  if (rc != SQLITE_DONE)
    *error = std::string("cannot read the audit trail: ") + sqlite3_errmsg(db_.get());
  return rows;
}

std::string FormatAuditTime(int64_t time_ms) {
  const std::time_t seconds = static_cast<std::time_t>(time_ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(time_ms % 1000));
  return stamp;
}

std::optional<int64_t> ParseAuditTime(const std::string& text) {
  if (text.empty()) return std::nullopt;
  if (text.find_first_not_of("0123456789") == std::string::npos && text.size() <= 12) {
    return std::stoll(text) * 1000;
  }
  std::tm tm{};
  int consumed = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &consumed) !=
          3 ||
      consumed != 10) {
    return std::nullopt;
  }
  if (text.size() > 10) {
    int rest = 0;
    if (std::sscanf(text.c_str() + 10, "T%2d:%2d:%2d%n", &tm.tm_hour, &tm.tm_min, &tm.tm_sec,
                    &rest) != 3) {
      return std::nullopt;
    }
    std::string tail = text.substr(10 + static_cast<size_t>(rest));
    if (!(tail.empty() || tail == "Z")) return std::nullopt;
  }
  if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&tm)) * 1000;
}

}  // namespace tarn::host
