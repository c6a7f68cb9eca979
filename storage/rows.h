// One way to run a statement on either engine and read its rows, so that a
// part writes each table's mapping once and only its SQL per engine.
//
//   storage::Rows rows(std::move(database));       // the part's database
//   storage::Link link = rows.Acquire();            // one connection
//   if (!link) return ...;                          // none to be had
//   storage::Statement find = link.Run(kFind);      // kFind: a storage::Sql
//   find.Int(uid).Text(name);                       // parameters, in order
//   while (find.Next()) use(find.ColumnInt64(0), find.ColumnText(1));
//   if (!find.ok()) return Status::Failed("..." + link.error());
//
// SQLite statements are prepared once per connection and kept in its cache;
// PostgreSQL's are prepared once per connection by name, or sent unnamed
// behind a transaction pooler, as pg::Connection does. Nothing here builds
// SQL text: every statement is a constant of the program.
#ifndef TARN_STORAGE_ROWS_H_
#define TARN_STORAGE_ROWS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "storage/engine.h"
#include "storage/pg/pool.h"
#include "storage/sqlite/sqlite.h"

namespace tarn::storage {

// A statement's text with SQLite's placeholders `?N` rewritten to
// PostgreSQL's `$N`, at compile time: for the statements both dialects
// agree on. The text must hold no `?` other than placeholders.
template <size_t N>
struct Dollars {
  consteval explicit Dollars(const char (&sql)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = sql[i] == '?' ? '$' : sql[i];
  }
  char text[N] = {};
};

// One statement of a part: its text on each engine, and the name it is
// prepared under on PostgreSQL (null: sent unnamed, for one run on a
// connection). Both texts are constants of the program; SQLite's cache
// knows a statement by the address of its text.
struct Sql {
  const char* name;
  const char* sqlite;
  const char* postgres;
};

// A statement of one engine only, for a call whose statements differ in
// shape between the two.
constexpr Sql SqliteOnly(const char* sql) { return {nullptr, sql, nullptr}; }
constexpr Sql PostgresOnly(const char* name, const char* sql) { return {name, nullptr, sql}; }

// One statement being run on a Link: parameters bound in order (the first
// call binds ?1/$1), then its rows stepped. SQLite runs it as it steps;
// PostgreSQL runs it on the first Next or Execute, with every parameter.
// Never outlives its Link. One Statement of a given Sql at a time on a Link:
// SQLite's cache lends the one prepared statement, reset when the Statement
// ends. Not thread-safe.
class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Bind the next parameter. Text and blobs are copied. A value SQLite
  // refuses makes the statement fail (ok() false) without running.
  Statement& Int(int64_t value);
  Statement& Text(std::string_view text);
  Statement& Blob(std::string_view bytes);
  Statement& Null();

  // Steps to the next row: true while there is one. False at the end and
  // on a failure; ok() tells the two apart.
  bool Next();
  // Runs a statement whose rows, if any, are not read: true when it ran.
  bool Execute();
  // False once binding or running failed.
  bool ok() const { return !failed_; }

  // Column `i` (from 0) of the current row. A text or blob of a NULL is "".
  bool ColumnIsNull(int i) const;
  int64_t ColumnInt64(int i) const;
  std::string ColumnText(int i) const;
  std::string ColumnBlob(int i) const;

  // Rows changed by the statement (an INSERT, UPDATE or DELETE), once run.
  int64_t changes() const;
  // Whether the failure was a unique constraint or key that the row broke.
  bool Conflict() const;
  // Whether the failure was for lack of space: SQLite's SQLITE_FULL, or
  // PostgreSQL's SQLSTATE class 53 (insufficient resources; 53100: disk
  // full).
  bool OutOfSpace() const;

 private:
  friend class Link;
  Statement(sqlite::Connection* connection, const char* sql);
  Statement(pg::Connection* connection, const Sql& sql);
  bool RunPg();

  sqlite::Connection* sqlite_connection_ = nullptr;
  sqlite::Statement sqlite_{nullptr};
  int sqlite_rc_ = 0;
  pg::Connection* pg_connection_ = nullptr;
  pg::Query query_{nullptr, nullptr};
  std::vector<pg::Param> params_;
  pg::Result result_;
  bool run_ = false;
  int row_ = -1;
  int next_param_ = 1;
  bool failed_ = false;
};

// Exclusive use of one connection of a Rows' database, back to its pool at
// the end. Empty when none could be had. Not thread-safe.
class Link {
 public:
  explicit operator bool() const { return is_sqlite_ ? bool(sqlite_) : bool(pg_); }
  bool is_sqlite() const { return is_sqlite_; }

  // `sql`'s text for this engine, ready for its parameters.
  Statement Run(const Sql& sql);

  // The engine's text for the last failure on this connection (for
  // PostgreSQL its first line).
  std::string error() const;
  // Rows changed by the last statement on this connection (SQLite).
  int64_t sqlite_changes() const { return sqlite_->changes(); }
  // The rowid of the last row inserted on this connection (SQLite).
  int64_t last_insert_rowid() const { return sqlite_->last_insert_rowid(); }

  // Runs a write transaction: `body` (answering bool or Status) between
  // BEGIN (IMMEDIATE on SQLite) and COMMIT, ROLLBACK when it fails, as
  // sqlite::InTransaction and pg::InTransaction do.
  template <typename Body>
  Status InTransaction(Body&& body) {
    if (is_sqlite_) return sqlite::InTransaction(*sqlite_, body);
    return pg::InTransaction(*pg_, body);
  }

  // The engine's own connection, for what only one engine does.
  sqlite::Connection* sqlite() { return sqlite_; }
  pg::Connection* postgres() { return pg_ ? &*pg_ : nullptr; }

 private:
  friend class Rows;
  explicit Link(sqlite::Pool::Lease lease)
      : is_sqlite_(true),
        sqlite_lease_(std::move(lease)),
        sqlite_(sqlite_lease_ ? &*sqlite_lease_ : nullptr) {}
  explicit Link(pg::Pool::Lease lease) : is_sqlite_(false), pg_(std::move(lease)) {}
  // Another caller's connection, inside the write it commits (Rows::Write).
  explicit Link(sqlite::Connection& borrowed) : is_sqlite_(true), sqlite_(&borrowed) {}

  bool is_sqlite_;
  sqlite::Pool::Lease sqlite_lease_{nullptr, nullptr};
  sqlite::Connection* sqlite_ = nullptr;  // the lease's, or borrowed
  pg::Pool::Lease pg_{nullptr, nullptr};
};

// The database of one part on whichever engine opened it. Thread-safe;
// shares the pool.
class Rows {
 public:
  explicit Rows(std::shared_ptr<sqlite::Pool> pool) : sqlite_(std::move(pool)) {}
  explicit Rows(std::shared_ptr<pg::Pool> pool) : pg_(std::move(pool)) {}

  // A connection of the pool; empty when none could be had (see the pools'
  // Acquire).
  Link Acquire() const;
  bool is_sqlite() const { return sqlite_ != nullptr; }

  // Runs `body(tx)` (answering Status) as one write transaction, `link`
  // being one of this database's. On SQLite the writes of the process wait
  // for one another and are committed together (sqlite::Pool::Write), so
  // `tx` may be another caller's link, on another thread; on PostgreSQL it
  // is `link`, in a transaction of its own.
  template <typename Body>
  Status Write(Link& link, Body&& body) const {
    if (!link.is_sqlite()) return link.InTransaction([&] { return body(link); });
    return sqlite_->Write(*link.sqlite(), [&](sqlite::Connection& connection) {
      Link tx(connection);
      return body(tx);
    });
  }
  // The file's path, or the URI without its password.
  const std::string& name() const;

  const std::shared_ptr<sqlite::Pool>& sqlite_pool() const { return sqlite_; }
  const std::shared_ptr<pg::Pool>& pg_pool() const { return pg_; }

 private:
  std::shared_ptr<sqlite::Pool> sqlite_;
  std::shared_ptr<pg::Pool> pg_;
};

// For a store whose writes failed for lack of space: whether a write of its
// own commits again on `link`. SQLite: room on the file system and
// `write.sqlite` (constant SQL, several statements allowed) commits
// (sqlite::WritesAgain); PostgreSQL: `write`, then `clear`, run.
bool WritesAgain(Link& link, const Rows& rows, const Sql& write, const Sql& clear);

}  // namespace tarn::storage

#endif  // TARN_STORAGE_ROWS_H_
