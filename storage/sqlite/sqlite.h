// SQLite for servers: a pool of connections to one file, each with its cache
// of prepared statements, and write transactions.
//
// Every statement is a constant of the program, prepared once per
// connection and run with bound parameters; no SQL text is ever built from
// input. Connections use WAL (readers never wait for the writer, and the
// writer not for readers) and synchronous=FULL (a commit that returned is on
// disk), and wait up to the busy timeout for a lock another connection holds.
#ifndef TARN_STORAGE_SQLITE_SQLITE_H_
#define TARN_STORAGE_SQLITE_SQLITE_H_

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/status.h"
#include "storage/lease.h"
#include "storage/settings.h"

namespace tarn::sqlite {

// Sets SQLite up for a server's many threads: it keeps no allocation
// statistics, which would take one process-wide lock on every allocation of
// every connection. Call before anything in the process opens a database;
// later it changes nothing.
void ConfigureForServers();

// One prepared statement in use, borrowed from its Connection's cache.
// Parameters are bound by position (from 1); the statement is reset and its
// bindings cleared when this object ends, so it can be borrowed again. A
// Statement never outlives its Connection. Not thread-safe (nor is the
// connection it belongs to).
class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement();
  // The borrow passes on; `other` is left invalid.
  Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // False when the SQL could not be prepared; then every call fails.
  bool valid() const { return stmt_ != nullptr; }

  // Each binder answers false when SQLite refuses the value. Text and blobs
  // are copied.
  bool BindText(int index, std::string_view text);
  bool BindBlob(int index, std::string_view bytes);
  bool BindInt64(int index, int64_t value);

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step();

  bool ColumnIsNull(int column) const;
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
  // Opens `path` (creating it when `create`) with the settings above and
  // `busy_timeout_ms`, then runs `setup` (constant SQL such as a PRAGMA
  // every connection needs; null for none). The failure names the path.
  static Result<std::unique_ptr<Connection>> Open(const std::string& path, bool create,
                                                  int busy_timeout_ms, const char* setup);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The statement for `sql`, prepared on first use on this connection and
  // kept, looked up by the address of the text (every statement is a
  // constant). An invalid Statement when `sql` cannot be prepared.
  Statement Prepare(const char* sql);

  // Runs constant SQL without parameters or results (may hold several
  // statements).
  Status Execute(const char* sql);

  // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
  int64_t changes() const { return sqlite3_changes64(db_); }
  // The rowid of the last row inserted on this connection.
  int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  // SQLite's text for the last failure on this connection.
  std::string error() const { return sqlite3_errmsg(db_); }
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}

  sqlite3* db_;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

// How a pool opens its file.
struct OpenOptions {
  // Create the file (owner-only) when absent.
  bool create = true;
  // Constant SQL run on every new connection; null for none.
  const char* connection_setup = nullptr;
};

// The connections to one SQLite file. Thread-safe. Shared (via shared_ptr)
// by every component that keeps rows in that file through it.
class Pool {
 public:
  // Opens `path` and keeps the first connection. The failure names the path
  // (kNotFound when the file is absent and not to be created).
  static Result<std::shared_ptr<Pool>> Open(const std::string& path,
                                            const storage::DatabaseSettings& settings,
                                            const OpenOptions& options = {});

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Exclusive use of one connection; back to the pool at its end. Empty
  // when none could be had (all busy past the busy timeout, or none could
  // be opened).
  using Lease = storage::Lease<Pool, Connection>;

  // An idle connection, a new one while fewer than the pool's maximum are
  // open, or else the first one returned, waiting up to the busy timeout.
  // Never throws; check the lease.
  Lease Acquire();

  const std::string& path() const { return path_; }

  // Runs `body(tx)` (answering Status) in a write transaction, `connection`
  // being one of this pool's that the caller leased. The writes of this
  // process wait here for one another, where SQLite's busy handler would
  // have them sleep and try again; the first in line commits for those
  // waiting behind it too, each in a savepoint of its own, so that they
  // share one sync of the log. A write that fails is undone alone, and none
  // is answered before its commit. `tx` is the connection of whichever
  // caller commits: `body` may run on another thread, while its caller waits.
  template <typename Body>
  Status Write(Connection& connection, Body&& body) {
    QueuedWrite write{[](void* b, Connection& tx) -> Status {
                        return (*static_cast<std::remove_reference_t<Body>*>(b))(tx);
                      },
                      &body};
    return Queue(connection, write);
  }

 private:
  Pool(std::string path, const storage::DatabaseSettings& settings, const OpenOptions& options)
      : path_(std::move(path)), settings_(settings), options_(options) {}
  friend Lease;
  void Release(std::unique_ptr<Connection> connection);

  // A write waiting its turn: its body and, once done, its outcome.
  struct QueuedWrite {
    Status (*run)(void* body, Connection& tx);
    void* body;
    Status status = Status::Ok();
    bool done = false;
  };
  // The file's write-ahead log, synced by a descriptor of its own.
  class Log {
   public:
    Log() = default;
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;
    Status Open(const std::string& path);
    // Everything written to the log so far made durable.
    Status Sync() const;

   private:
    int fd_ = -1;
    std::string path_;
  };

  Status Queue(Connection& connection, QueuedWrite& write);
  // The writer, opened on first use; null when it cannot be had (then the
  // caller's connection commits, syncing as it does).
  Connection* OpenWriter();
  // Whether the group's transaction committed (each write's outcome is in
  // its status).
  bool CommitTogether(Connection& connection, const std::vector<QueuedWrite*>& group);

  const std::string path_;
  const storage::DatabaseSettings settings_;
  const OpenOptions options_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;        // connections open, idle or leased
  std::mutex writing_;  // guards writes_
  std::condition_variable turn_;
  std::deque<QueuedWrite*> writes_;  // in line, the one committing first
  // The connection the queued writes are committed on, by whichever caller
  // is first in line. SQLite drops a connection's cache of pages whenever
  // another connection has committed; one writer keeps the pages its writes
  // touch cached from one commit to the next. Its commits leave the log to
  // be synced after the next group has its turn (log_), so that the next
  // group's statements and this one's sync run at once.
  Log log_;
  std::unique_ptr<Connection> writer_;
};

// Whether the last failure on `connection` was a full disk (SQLITE_FULL).
bool OutOfSpace(const Connection& connection);

// For a store whose writes failed for lack of space: whether the file system
// holding `path` has at least 1 MiB free again and `write` (constant SQL that
// writes some pages of a row of its own and removes it) commits on
// `connection`. A store that said it could not write says it can once this
// holds.
bool WritesAgain(Connection& connection, const std::string& path, const char* write);

// Runs a write transaction on `connection`: BEGIN IMMEDIATE, `body`, COMMIT;
// ROLLBACK when `body` fails (answers false or a Status that is not ok).
// Ok when committed; else the body's failure, or what SQLite said.
template <typename Body>
Status InTransaction(Connection& connection, Body&& body) {
  if (Status begun = connection.Execute("BEGIN IMMEDIATE"); !begun.ok()) return begun;
  Status done;
  if constexpr (std::is_same_v<std::invoke_result_t<Body&>, bool>) {
    if (!body()) done = Status::Failed(connection.error());
  } else {
    done = body();
  }
  if (done.ok()) done = connection.Execute("COMMIT");
  // The body's or COMMIT's failure is the one returned; a ROLLBACK that
  // fails has nothing left to undo, and the pool rolls back a connection
  // still inside a transaction before it is used again.
  if (!done.ok()) connection.Execute("ROLLBACK").IgnoreError();
  return done;
}

}  // namespace tarn::sqlite

#endif  // TARN_STORAGE_SQLITE_SQLITE_H_
