// The service database: one SQLite file holding the token store and the
// sandbox outbox, reached through a small pool of connections so that many
// threads can use it at once.
#ifndef TARN_SERVICE_DATABASE_H_
#define TARN_SERVICE_DATABASE_H_

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarn::service {

// One prepared statement in use. Parameters are bound by position (from 1);
// the statement is reset and its bindings cleared when this object ends, so
// it can be borrowed again. A Statement never outlives its Connection.
// Sets SQLite up for a server's many threads: it keeps no allocation
// statistics, which would take one process-wide lock on every allocation of
// every connection. Call before anything in the process opens a database;
// later it changes nothing.
void ConfigureSqliteForServers();

class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool valid() const { return stmt_ != nullptr; }

  // Each binder answers false when SQLite refuses the value.
  bool BindText(int index, std::string_view text);
  bool BindBlob(int index, std::string_view bytes);
  bool BindInt64(int index, int64_t value);

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step();

  int64_t ColumnInt64(int column) const;
  std::string ColumnText(int column) const;
  std::string ColumnBlob(int column) const;

 private:
  sqlite3_stmt* stmt_;
};

// An open connection with its cache of prepared statements. Used by one
// thread at a time (the pool hands it out exclusively).
class Connection {
 public:
  // Opens `path` (creating it when `create`), sets the busy timeout, WAL
  // journal and synchronous=FULL. Throws std::runtime_error on failure.
  Connection(const std::string& path, bool create);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The statement for `sql`, prepared on first use on this connection. An
  // invalid Statement when `sql` cannot be prepared. `sql` is a constant of
  // the service: no SQL text is ever built from input.
  Statement Prepare(const char* sql);

  // Runs constant SQL without parameters or results; false on failure.
  bool Execute(const char* sql);

  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  // By the address of the SQL text: every statement is a constant of the
  // service, so looking one up compares no text.
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

// The database file and its connection pool. Thread-safe. Shared (via
// shared_ptr) by every component that stores something in it.
class Database {
 public:
  // Opens `path`, creating the file and its schema when `create` is true;
  // a file of an older schema is upgraded on open. Throws
  // std::runtime_error naming the path when the file cannot be opened or
  // upgraded, or holds a schema newer than this build knows.
  static std::shared_ptr<Database> Open(const std::string& path, bool create);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Exclusive use of one connection; returned to the pool at its end.
  class Lease {
   public:
    Lease(Database* owner, std::unique_ptr<Connection> connection)
        : owner_(owner), connection_(std::move(connection)) {}
    ~Lease();
    Lease(Lease&&) = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;

    // False when no connection could be opened.
    explicit operator bool() const { return connection_ != nullptr; }
    Connection* operator->() const { return connection_.get(); }

   private:
    Database* owner_;
    std::unique_ptr<Connection> connection_;
  };

  // An idle connection, a new one while fewer than the pool's maximum are
  // open, or else the first one returned, waiting up to the busy timeout.
  // Never throws; check the lease (empty when none could be had).
  Lease Acquire();

  const std::string& path() const { return path_; }

 private:
  explicit Database(std::string path) : path_(std::move(path)) {}
  void Release(std::unique_ptr<Connection> connection);

  const std::string path_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Connection>> idle_;
  size_t open_ = 0;  // connections open, idle or leased
};

// Runs a write transaction: BEGIN IMMEDIATE, `body`, COMMIT, or ROLLBACK when
// `body` answers false. True when committed.
template <typename Body>
bool InTransaction(Connection& connection, Body&& body) {
  if (!connection.Execute("BEGIN IMMEDIATE")) return false;
  if (!body() || !connection.Execute("COMMIT")) {
    connection.Execute("ROLLBACK");
    return false;
  }
  return true;
}

}  // namespace tarn::service

#endif  // TARN_SERVICE_DATABASE_H_
