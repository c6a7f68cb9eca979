// A pool of PostgreSQL connections reached through one connection URI.
//
// Every statement is a constant of the program, prepared once per connection
// (or, behind a transaction pooler, sent unnamed each time) and run with
// bound parameters; no SQL text is ever built from input. A connection that
// breaks, or whose server stopped taking writes (shut down, or no longer the
// primary), is dropped and a new one is opened on the next use: the URI may
// name several servers (postgresql://a:5432,b:5432/db?target_session_attrs=
// read-write), and the next connection goes to whichever takes writes now.
// So a restarted or promoted server is reached again without a restart of
// the process; the call that met the lost connection fails.
#ifndef TARN_STORAGE_PG_POOL_H_
#define TARN_STORAGE_PG_POOL_H_

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/status.h"
#include "storage/lease.h"
#include "storage/pg/uri.h"
#include "storage/settings.h"

namespace tarn::pg {

// A statement of the program: a stable name and its constant SQL text. A
// null name: sent unnamed every time (a statement run once on a connection).
struct Query {
  const char* name;
  const char* sql;
};

// The result of one statement; owns the PGresult. (Not tarn::Result: this
// one holds rows.)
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
  // SQL NULL.
  static Param Null() {
    Param p{std::string_view()};
    p.null = true;
    return p;
  }
  std::string value;
  bool binary = false;
  bool null = false;
};

// One open connection with the statements prepared on it. Used by one thread
// at a time (the pool hands it out exclusively).
class Connection {
 public:
  // `named`: statements are prepared once here by name; else sent unnamed.
  explicit Connection(PGconn* conn, bool named = true) : conn_(conn), named_(named) {}
  ~Connection() { PQfinish(conn_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs `query` (prepared here on first use when named) with `params`.
  Result Run(const Query& query, const std::vector<Param>& params = {});
  // Runs constant SQL without parameters (may hold several statements).
  Result Exec(const char* sql);
  // False once the connection is broken, or its server said it is going
  // away or takes no writes; the pool then drops it.
  bool healthy() const { return !lost_ && PQstatus(conn_) == CONNECTION_OK; }
  PGconn* handle() const { return conn_; }

 private:
  // `result`, after noting whether its failure means the server is lost.
  Result Checked(Result result);

  PGconn* conn_;
  const bool named_;
  bool lost_ = false;
  std::vector<std::string> prepared_;
};

// True when a failure with `sqlstate` means the connection's server cannot
// serve it any more: the connection failed (class 08), the server is
// shutting down or starting (57P01-57P03), or it takes no writes (25006,
// as a former primary after another server was promoted).
bool ServerLost(std::string_view sqlstate);

class Pool {
 public:
  // Connects once to check the URI and the server, then keeps that
  // connection: at most `settings.pool_size` connections, statements bounded
  // by `settings.statement_timeout_ms`, waits by `acquire_timeout_ms`.
  // kUnavailable (the URI redacted) when it cannot connect.
  static tarn::Result<std::shared_ptr<Pool>> Open(const std::string& uri,
                                                  const storage::DatabaseSettings& settings);

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Exclusive use of one connection; back to the pool at its end, or closed
  // when it broke meanwhile. Empty when none could be had (all busy past the
  // timeout, or the server unreachable).
  using Lease = storage::Lease<Pool, Connection>;

  // Never throws; check the lease.
  Lease Acquire();

  // The URI without its password.
  const std::string& name() const { return name_; }

  // A connection of its own, outside the pool's count, with the pool's
  // settings: for a caller that keeps one open for long (LISTEN), or one
  // that must see the server as a new connection would (a readiness look;
  // then `timeout_ms`, when not 0, bounds both the connection attempt and
  // its statements instead of the pool's timeouts).
  tarn::Result<std::unique_ptr<Connection>> ConnectDedicated(int timeout_ms = 0);
  // False when a connection of its own would not keep a LISTEN: the pool
  // goes through a transaction pooler and no listen URI bypasses it.
  bool CanListen() const;
  // A connection of its own to the listen URI (or the pool's own), for a
  // LISTEN kept for long; the server shows it as application tarn-listen.
  tarn::Result<std::unique_ptr<Connection>> ConnectListener();

 private:
  Pool(std::string uri, const storage::DatabaseSettings& settings);
  // `application`: the application_name the server shows for it.
  tarn::Result<std::unique_ptr<Connection>> Connect(const storage::DatabaseSettings& settings,
                                                    const std::string& uri, bool pooled,
                                                    const char* application = "tarn");
  friend Lease;
  void Release(std::unique_ptr<Connection> connection);

  const std::string uri_;
  const std::string name_;
  const storage::DatabaseSettings settings_;
  std::mutex mutex_;
  std::condition_variable freed_;
  int open_ = 0;  // connections handed out or idle
  std::vector<std::unique_ptr<Connection>> idle_;
};

// The first line of the connection's last error, for messages.
std::string LastError(const Connection& connection);

// Runs `body` inside BEGIN ... COMMIT; ROLLBACK when `body` fails (answers
// false or a Status that is not ok). Ok when committed; else the body's
// failure, or what the server said.
template <typename Body>
Status InTransaction(Connection& connection, Body&& body) {
  if (!connection.Exec("BEGIN").ok()) return Status::Unavailable(LastError(connection));
  Status done;
  if constexpr (std::is_same_v<std::invoke_result_t<Body&>, bool>) {
    if (!body()) done = Status::Failed(LastError(connection));
  } else {
    done = body();
  }
  if (done.ok() && !connection.Exec("COMMIT").ok()) done = Status::Failed(LastError(connection));
  if (!done.ok()) connection.Exec("ROLLBACK");
  return done;
}

}  // namespace tarn::pg

#endif  // TARN_STORAGE_PG_POOL_H_
