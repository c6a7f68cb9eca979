/*
 * Copies whole SQLite databases with the online backup calls, in two directions that share Open
 * and Copy. A backup fills a new owner-only file beside the target and then renames it, so the
 * target changes only once the copy is complete. A restore checks its source first and then copies
 * straight into the live file, which other connections may have open. Connections belong to local
 * variables and close when the function that opened them returns.
 */
#include "host/maintenance/backup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace tarn::host {
namespace {

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Connection = std::unique_ptr<sqlite3, Closer>;

Result<Connection> Open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    Status failed =
        Status::Failed("cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
    // A failed open usually still yields a handle, which holds the message and must be closed
    // after it is read; closing a null handle does nothing.
    sqlite3_close(db);
    return failed;
  }
  sqlite3_busy_timeout(db, 10000);
  return Connection(db);
}

// Copies all of `source` into `destination` in one step: the source is read
// in a single read transaction, which in WAL mode does not stop writers.
Status Copy(sqlite3* source, sqlite3* destination) {
  sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main");
  if (backup == nullptr) {
    return Status::Failed(std::string("cannot start the copy: ") + sqlite3_errmsg(destination));
  }
  // -1 asks for all remaining pages in one call, so only SQLITE_DONE is success. Finishing an
  // incomplete copy rolls the destination back, which is what leaves a live database unchanged
  // when a restore fails here.
  int rc = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE)
    return Status::Failed(std::string("the copy failed: ") + sqlite3_errstr(rc));
  return Status::Ok();
}

// Gives the first column of the first row, or an empty string when the statement fails, has no row
// or yields NULL. The text belongs to the statement, so it is copied before the finalize.
std::string QueryText(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  std::string result;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
    result = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  return result;
}

// Copies the database at `from` into the existing file `to`, left as a
// plain file rather than a write-ahead log pair.
Status CopyInto(const std::string& from, const std::string& to) {
  Result<Connection> source = Open(from, SQLITE_OPEN_READONLY);
  if (!source.ok()) return source.status();
  Result<Connection> destination = Open(to, SQLITE_OPEN_READWRITE);
  if (!destination.ok()) return destination.status();
  if (Status copied = Copy(source->get(), destination->get()); !copied.ok()) return copied;
  // The copied header carries the source's WAL mode, so the mode is changed in the copy, before
  // its connection closes and the caller renames the file.
  if (sqlite3_exec(destination->get(), "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) !=
      SQLITE_OK) {
    return Status::Failed(std::string("cannot finish the copy: ") +
                          sqlite3_errmsg(destination->get()));
  }
  return Status::Ok();
}

}  // namespace

Status BackupDatabase(const std::string& from, const std::string& to) {
  std::error_code ec;
  if (!std::filesystem::exists(from, ec)) return Status::NotFound("no database at " + from);
  // Compares the files themselves, not the paths, so a link to the database is caught too. A `to`
  // that does not exist yet gives false, and the backup goes on.
  if (std::filesystem::equivalent(from, to, ec)) {
    return Status::InvalidArgument("the backup file is the database itself");
  }
  const std::string temporary = to + ".partial";
  // A leftover from an interrupted backup would make the O_EXCL open below fail.
  std::filesystem::remove(temporary, ec);
  // Owner-only from the start: the copy holds what the database holds.
  int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Status::Failed("cannot create " + temporary);
  ::close(fd);
  Status copied = CopyInto(from, temporary);
  if (copied.ok()) {
    std::filesystem::rename(temporary, to, ec);
    if (ec) copied = Status::Failed("cannot move the copy to " + to + ": " + ec.message());
  }
  if (!copied.ok()) std::filesystem::remove(temporary, ec);
  return copied;
}

Status RestoreDatabase(const std::string& from, const std::string& live,
                       const std::string& required_table) {
  Result<Connection> source = Open(from, SQLITE_OPEN_READONLY);
  if (!source.ok()) return source.status();
  // A sound database gives the single row "ok"; otherwise the first problem found goes into the
  // message.
  const std::string check = QueryText(source->get(), "PRAGMA integrity_check");
  if (check != "ok") {
    return Status::Corruption(
        from + " fails the integrity check: " + (check.empty() ? "not a database" : check));
  }
  sqlite3_stmt* stmt = nullptr;
  bool has_table = false;
  if (sqlite3_prepare_v2(source->get(),
                         "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", -1,
                         &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(stmt, 1, required_table.c_str(), -1, SQLITE_TRANSIENT);
    has_table = sqlite3_step(stmt) == SQLITE_ROW;
  }
  sqlite3_finalize(stmt);
  if (!has_table) {
    return Status::InvalidArgument(from + " is not a copy of this database (no " + required_table +
                                   " table)");
  }
  std::error_code ec;
  // SQLite would create a missing file with wider permissions, so it is made here with mode 0600.
  // A failed creation is reported by the Open below, which does not create files.
  if (!std::filesystem::exists(live, ec)) {
    int fd = ::open(live.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
  }
  Result<Connection> destination = Open(live, SQLITE_OPEN_READWRITE);
  if (!destination.ok()) return destination.status();
  return Copy(source->get(), destination->get());
}

}  // namespace tarn::host
