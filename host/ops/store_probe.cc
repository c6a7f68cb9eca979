/*
 * Turns simple count queries into health and session answers. StoreProbe asks the stores anew on
 * each call, through QueryOne for the host database and through callbacks for the rest, so a call
 * can block. CachedProbe repeats those calls on its own thread and keeps the results under one
 * mutex, from which its readers copy.
 */
#include "host/ops/store_probe.h"

#include <sqlite3.h>

#include <ctime>
#include <exception>

#include "storage/pg/pool.h"

namespace tarn::host {
namespace {

// Runs `sql` on a fresh read-only connection to `path`; the first column of
// the first row, or -1 when the file does not open or the query fails.
int64_t QueryOne(const std::string& path, const storage::DatabaseSettings& reach, const char* sql,
                 int64_t parameter) {
  if (pg::IsUri(path)) {
    // The same query in PostgreSQL's parameter syntax, on a fresh connection.
    std::string text = sql;
    // Only the first ?1 is rewritten, so "uid < ?1" becomes "uid < $1"; a query naming the
    // parameter twice would keep its second ?1.
    size_t at = text.find("?1");
    if (at != std::string::npos) text.replace(at, 2, "$1");
    storage::DatabaseSettings settings = reach;
    settings.pool_size = 1;
    settings.statement_timeout_ms = 1000;
    settings.acquire_timeout_ms = 1000;
    tarn::Result<std::shared_ptr<pg::Pool>> pool = pg::Pool::Open(path, settings);
    if (!pool.ok()) return -1;
    pg::Pool::Lease c = (*pool)->Acquire();
    if (!c) return -1;
    // Unnamed: a statement run once on a connection of its own.
    pg::Result r = c->Run({nullptr, text.c_str()}, {parameter});
    return r.ok() && r.rows() == 1 ? r.Int(0, 0) : -1;
  }
  sqlite3* db = nullptr;
  int64_t result = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) ==
      SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
      sqlite3_bind_int64(stmt, 1, parameter);
      if (sqlite3_step(stmt) == SQLITE_ROW) result = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  // Runs after a failed open too, as SQLite may still have allocated a handle; closing null does
  // nothing.
  sqlite3_close(db);
  return result;
}

}  // namespace

Status StoreProbe::Ready() const {
  // Any count passes, 0 included; only -1 means no answer.
  if (QueryOne(host_database_, settings_, "SELECT count(*) FROM users WHERE uid < ?1", 0) < 0) {
    return Status::Unavailable("the host database does not answer");
  }
  if (host_writes_) {
    if (Status writes = host_writes_(); !writes.ok()) return writes;
  }
  return service_store_ ? service_store_() : Status::Ok();
}

int64_t StoreProbe::ActiveSessions() const {
  return QueryOne(host_database_, settings_, "SELECT count(*) FROM sessions WHERE expires_at > ?1",
                  static_cast<int64_t>(std::time(nullptr)));
}

CachedProbe::CachedProbe(StoreProbe probe, std::chrono::milliseconds interval)
    : probe_(std::move(probe)), interval_(interval) {
  Look();
  looker_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    // False means the interval passed without a stop. The lock is dropped around Look, which takes
    // the same non-recursive mutex.
    while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
      lock.unlock();
      Look();
      lock.lock();
    }
  });
}

CachedProbe::~CachedProbe() {
  {
    // Set under the mutex, so the thread cannot miss the wake-up between testing stopping_ and
    // going to sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  looker_.join();
}

void CachedProbe::Look() {
  // Both lookups run before locking, so a slow store holds up no reader.
  Status ready = probe_.Ready();
  const int64_t sessions = probe_.ActiveSessions();
  std::lock_guard<std::mutex> lock(mutex_);
  ready_ = std::move(ready);
  sessions_ = sessions;
}

Status CachedProbe::Ready() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ready_;
}

int64_t CachedProbe::ActiveSessions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_;
}

}  // namespace tarn::host
