// A pool of PostgreSQL connections reached through one connection URI.
//
// Every statement is a constant of the program, prepared once per connection
// and run with bound parameters; no SQL text is ever built from input. A
// connection that breaks is dropped and a new one is opened on the next use,
// so a restarted server is reached again without a restart of the process;
// the call that met the broken connection fails.
#ifndef TARN_PG_POOL_H_
#define TARN_PG_POOL_H_

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/pg/uri.h"

namespace tarn::pg {

struct PoolOptions {
  // Most connections open at once; callers beyond wait for a free one.
  int size = 8;
  // Longest a statement may run on the server.
  int statement_timeout_ms = 5000;
  // Longest a caller waits for a free connection, and a connection attempt.
  int acquire_timeout_ms = 5000;
};

// A statement of the program: a stable name and its constant SQL text.
struct Query {
  const char* name;
  const char* sql;
};

// The result of one statement; owns the PGresult.
class Result {
 public:
  Result() = default;
  explicit Result(PGresult* result) : result_(result) {}
  ~Result() { PQclear(result_); }
  Result(Result&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  Result& operator=(Result&& other) noexcept;
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;

  // True when the statement ran (with or without rows).
  bool ok() const;
  // The SQLSTATE of a failure ("" when none), e.g. "23505" for a unique
  // violation.
  std::string sqlstate() const;
  int rows() const { return result_ ? PQntuples(result_) : 0; }
  // Rows changed by an INSERT, UPDATE or DELETE.
  int64_t changed() const;
  bool null(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }
  std::string Text(int row, int column) const;
  int64_t Int(int row, int column) const;
  // A bytea column (text output format decoded).
  std::string Bytes(int row, int column) const;

 private:
  PGresult* result_ = nullptr;
};

// A parameter of a statement: text, or binary bytes (for bytea columns).
struct Param {
  Param(std::string_view text) : value(text) {}             // NOLINT: implicit by design
  Param(const std::string& text) : value(text) {}           // NOLINT
  Param(const char* text) : value(text) {}                  // NOLINT
  Param(int64_t number) : value(std::to_string(number)) {}  // NOLINT
  static Param Binary(std::string_view bytes) {
    Param p{std::string_view(bytes)};
    p.binary = true;
    return p;
  }
  std::string value;
  bool binary = false;
};

// One open connection with the statements prepared on it. Used by one thread
// at a time (the pool hands it out exclusively).
class Connection {
 public:
  explicit Connection(PGconn* conn) : conn_(conn) {}
  ~Connection() { PQfinish(conn_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs `query` (prepared here on first use) with `params`.
  Result Run(const Query& query, const std::vector<Param>& params = {});
  // Runs constant SQL without parameters (may hold several statements).
  Result Exec(const char* sql);
  // False once the connection is broken; the pool then drops it.
  bool healthy() const { return PQstatus(conn_) == CONNECTION_OK; }
  PGconn* handle() const { return conn_; }

 private:
  PGconn* conn_;
  std::vector<std::string> prepared_;
};

class Pool {
 public:
  // Connects once to check the URI and the server, then keeps that
  // connection. Throws std::runtime_error (the URI redacted) when it cannot.
  static std::shared_ptr<Pool> Open(const std::string& uri, const PoolOptions& options);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Exclusive use of one connection; back to the pool at its end, or closed
  // when it broke meanwhile.
  class Lease {
   public:
    Lease(Pool* owner, std::unique_ptr<Connection> connection)
        : owner_(owner), connection_(std::move(connection)) {}
    ~Lease();
    Lease(Lease&&) = default;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;

    // False when no connection could be had (all busy past the timeout, or
    // the server unreachable).
    explicit operator bool() const { return connection_ != nullptr; }
    Connection* operator->() const { return connection_.get(); }
    Connection& operator*() const { return *connection_; }

   private:
    Pool* owner_;
    std::unique_ptr<Connection> connection_;
  };

  // Never throws; check the lease.
  Lease Acquire();

  // The URI without its password.
  const std::string& name() const { return name_; }

  // A connection of its own, outside the pool's count, with the pool's
  // settings: for a caller that keeps one open for long (LISTEN). Null with
  // `*error` set when it cannot be made.
  std::unique_ptr<Connection> ConnectDedicated(std::string* error) { return Connect(error); }

 private:
  Pool(std::string uri, const PoolOptions& options);
  // A new connection, or null with `*error` set.
  std::unique_ptr<Connection> Connect(std::string* error);
  void Release(std::unique_ptr<Connection> connection);

  const std::string uri_;
  const std::string name_;
  const PoolOptions options_;
  std::mutex mutex_;
  std::condition_variable freed_;
  int open_ = 0;  // connections handed out or idle
  std::vector<std::unique_ptr<Connection>> idle_;
};

// Brings the schema of `component` to the newest of `migrations` (version
// i+1 is migrations[i]), each step in its own transaction, recorded in the
// table tarn_schema. Holds an advisory lock (the same for every component)
// meanwhile, so that processes starting together migrate once. Throws
// std::runtime_error when a step fails or the database holds a newer version
// than `migrations` knows.
void Migrate(Connection& connection, const char* component,
             const std::vector<const char*>& migrations);

// Opens a pool on `uri` and brings the schema of `component` up to date on
// one of its connections (Migrate). Throws std::runtime_error when no
// connection can be made or a migration fails.
std::shared_ptr<Pool> OpenMigrated(const std::string& uri, const PoolOptions& options,
                                   const char* component,
                                   const std::vector<const char*>& migrations);

// Runs `body` inside BEGIN ... COMMIT, rolling back when it answers false.
// True when committed.
template <typename Body>
bool InTransaction(Connection& connection, Body&& body) {
  if (!connection.Exec("BEGIN").ok()) return false;
  if (!body() || !connection.Exec("COMMIT").ok()) {
    connection.Exec("ROLLBACK");
    return false;
  }
  return true;
}

}  // namespace tarn::pg

#endif  // TARN_PG_POOL_H_
