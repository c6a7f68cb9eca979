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

Connection Open(const std::string& path, int flags, std::string* error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    *error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 10000);
  return Connection(db);
}

// Copies all of `source` into `destination` in one step: the source is read
// in a single read transaction, which in WAL mode does not stop writers.
bool Copy(sqlite3* source, sqlite3* destination, std::string* error) {
  sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main");
  if (backup == nullptr) {
    *error = std::string("cannot start the copy: ") + sqlite3_errmsg(destination);
    return false;
  }
  int rc = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    *error = std::string("the copy failed: ") + sqlite3_errstr(rc);
    return false;
  }
  return true;
}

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

}  // namespace

bool BackupDatabase(const std::string& from, const std::string& to, std::string* error) {
  std::error_code ec;
  if (!std::filesystem::exists(from, ec)) {
    *error = "no database at " + from;
    return false;
  }
  if (std::filesystem::equivalent(from, to, ec)) {
    *error = "the backup file is the database itself";
    return false;
  }
  const std::string temporary = to + ".partial";
  std::filesystem::remove(temporary, ec);
  // Owner-only from the start: the copy holds what the database holds.
  int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "cannot create " + temporary;
    return false;
  }
  ::close(fd);
  bool ok = false;
  {
    Connection source = Open(from, SQLITE_OPEN_READONLY, error);
    Connection destination = source ? Open(temporary, SQLITE_OPEN_READWRITE, error) : nullptr;
    ok = destination && Copy(source.get(), destination.get(), error);
    // The copy is a plain file, not a write-ahead log pair.
    if (ok && sqlite3_exec(destination.get(), "PRAGMA journal_mode=DELETE", nullptr, nullptr,
                           nullptr) != SQLITE_OK) {
      *error = std::string("cannot finish the copy: ") + sqlite3_errmsg(destination.get());
      ok = false;
    }
  }
  if (ok) {
    std::filesystem::rename(temporary, to, ec);
    if (ec) {
      *error = "cannot move the copy to " + to + ": " + ec.message();
      ok = false;
    }
  }
  if (!ok) std::filesystem::remove(temporary, ec);
  return ok;
}

bool RestoreDatabase(const std::string& from, const std::string& live,
                     const std::string& required_table, std::string* error) {
  Connection source = Open(from, SQLITE_OPEN_READONLY, error);
  if (!source) return false;
  const std::string check = QueryText(source.get(), "PRAGMA integrity_check");
  if (check != "ok") {
    *error = from + " fails the integrity check: " + (check.empty() ? "not a database" : check);
    return false;
  }
  sqlite3_stmt* stmt = nullptr;
  bool has_table = false;
  if (sqlite3_prepare_v2(source.get(),
                         "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", -1,
                         &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(stmt, 1, required_table.c_str(), -1, SQLITE_TRANSIENT);
    has_table = sqlite3_step(stmt) == SQLITE_ROW;
  }
  sqlite3_finalize(stmt);
  if (!has_table) {
    *error = from + " is not a copy of this database (no " + required_table + " table)";
    return false;
  }
  std::error_code ec;
  if (!std::filesystem::exists(live, ec)) {
    int fd = ::open(live.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
  }
  Connection destination = Open(live, SQLITE_OPEN_READWRITE, error);
  if (!destination) return false;
  return Copy(source.get(), destination.get(), error);
}

}  // namespace tarn::host
