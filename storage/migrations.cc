#include "storage/migrations.h"

#include <string>

#include "storage/pg/pool.h"
#include "storage/sqlite/sqlite.h"

namespace tarn::storage {
namespace {

// What the runner needs of an engine.
class Target {
 public:
  virtual ~Target() = default;
  // The version recorded without taking the lock; a failure only means
  // "look again under the lock".
  virtual Result<int64_t> Peek(const Migrations& migrations) = 0;
  // Exclusive until Unlock: no other process migrates meanwhile.
  virtual Status Lock() = 0;
  // Ends the lock; `ok` false undoes what can be undone.
  virtual Status Unlock(bool ok) = 0;
  // The version recorded for the component, 0 when none.
  virtual Result<int64_t> Version(const Migrations& migrations) = 0;
  // Runs steps[step] and records version step + 1.
  virtual Status Apply(const Migrations& migrations, size_t step) = 0;
};

Status Run(Target& target, const Migrations& migrations, bool create) {
  const std::string part = migrations.component;
  const auto newest = static_cast<int64_t>(migrations.steps.size());
  if (Result<int64_t> seen = target.Peek(migrations); seen.ok() && *seen == newest) {
    return Status::Ok();
  }
  if (Status locked = target.Lock(); !locked.ok()) {
    // The lock's own failure is the one returned; undoing it is best effort.
    target.Unlock(false).IgnoreError();
    return Status::Failed("database migration of " + part +
                          ": cannot take the migration lock: " + locked.message());
  }
  Status done = [&] {
    Result<int64_t> version = target.Version(migrations);
    if (!version.ok()) {
      return Status::Failed("database migration of " + part +
                            ": cannot read the schema version: " + version.status().message());
    }
    if (*version > newest) {
      return Status::Failed("database schema of " + part + " is version " +
                            std::to_string(*version) + ", newer than this program (" +
                            std::to_string(newest) + ")");
    }
    if (*version == 0 && !create) return Status::NotFound("not a " + part + " database");
    for (auto step = static_cast<size_t>(*version); step < migrations.steps.size(); ++step) {
      if (Status applied = target.Apply(migrations, step); !applied.ok()) {
        return Status::Failed("database migration of " + part + ": step " +
                              std::to_string(step + 1) + " failed: " + applied.message());
      }
    }
    return Status::Ok();
  }();
  Status unlocked = target.Unlock(done.ok());
  if (done.ok() && !unlocked.ok()) {
    return Status::Failed("database migration of " + part + ": " + unlocked.message());
  }
  return done;
}

constexpr const char* kSqliteHasTable =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'tarn_schema'";
constexpr const char* kSqliteVersion = "SELECT version FROM tarn_schema WHERE component = ?1";
constexpr const char* kSqliteSetVersion =
    "INSERT INTO tarn_schema (component, version) VALUES (?1, ?2) "
    "ON CONFLICT (component) DO UPDATE SET version = excluded.version";

// SQLite: the write lock of one IMMEDIATE transaction holding every step.
class SqliteTarget final : public Target {
 public:
  explicit SqliteTarget(sqlite::Connection& connection) : c_(connection) {}

  Result<int64_t> Peek(const Migrations& migrations) override { return Version(migrations); }

  Status Lock() override {
    Status begun = c_.Execute("BEGIN IMMEDIATE");
    if (!begun.ok()) return begun;
    return c_.Execute(
        "CREATE TABLE IF NOT EXISTS tarn_schema ("
        "component TEXT PRIMARY KEY, version INTEGER NOT NULL)");
  }

  Status Unlock(bool ok) override {
    if (ok) return c_.Execute("COMMIT");
    // Undoing a failed migration: a ROLLBACK that fails has nothing left to
    // undo, or lost the connection, which its next use finds.
    c_.Execute("ROLLBACK").IgnoreError();
    return Status::Ok();
  }

  Result<int64_t> Version(const Migrations& migrations) override {
    sqlite::Statement has = c_.Prepare(kSqliteHasTable);
    const int rc = has.Step();
    if (rc == SQLITE_ROW) {
      sqlite::Statement st = c_.Prepare(kSqliteVersion);
      if (!st.BindText(1, migrations.component)) return Status::Failed(c_.error());
      const int found = st.Step();
      if (found == SQLITE_ROW) return st.ColumnInt64(0);
      if (found != SQLITE_DONE) return Status::Failed(c_.error());
    } else if (rc != SQLITE_DONE) {
      return Status::Failed(c_.error());
    }
    if (!migrations.adopt_user_version) return int64_t{0};
    sqlite::Statement legacy = c_.Prepare("PRAGMA user_version");
    if (legacy.Step() != SQLITE_ROW) return Status::Failed(c_.error());
    return legacy.ColumnInt64(0);
  }

  Status Apply(const Migrations& migrations, size_t step) override {
    if (Status ran = c_.Execute(migrations.steps[step]); !ran.ok()) return ran;
    sqlite::Statement st = c_.Prepare(kSqliteSetVersion);
    if (!st.BindText(1, migrations.component) || !st.BindInt64(2, static_cast<int64_t>(step + 1)) ||
        st.Step() != SQLITE_DONE) {
      return Status::Failed(c_.error());
    }
    return Status::Ok();
  }

 private:
  sqlite::Connection& c_;
};

// The advisory lock every migration takes, whatever its component: they
// share the table tarn_schema, so they never run at once.
constexpr int64_t kMigrationLock = 0x7461726e6d696772;  // "tarnmigr"

// PostgreSQL: one transaction holding every step, under an advisory lock
// taken inside it and ended with it, so that nothing of the lock outlives
// the transaction (a transaction pooler may hand the connection's server
// side to another client after it).
class PgTarget final : public Target {
 public:
  explicit PgTarget(pg::Connection& connection)
      : c_(connection), key_(std::to_string(kMigrationLock)) {}

  // Always looked at under the lock.
  Result<int64_t> Peek(const Migrations&) override { return Status::Failed("not peeked"); }

  Status Lock() override {
    if (!c_.Exec("BEGIN").ok()) return Status::Unavailable(pg::LastError(c_));
    begun_ = true;
    if (!c_.Run({"tarn_migrate_lock", "SELECT pg_advisory_xact_lock($1::bigint)"}, {key_}).ok()) {
      return Status::Unavailable(pg::LastError(c_));
    }
    if (!c_.Exec("CREATE TABLE IF NOT EXISTS tarn_schema ("
                 "component TEXT PRIMARY KEY, version INTEGER NOT NULL)")
             .ok()) {
      return Status::Failed("cannot create tarn_schema: " + pg::LastError(c_));
    }
    return Status::Ok();
  }

  Status Unlock(bool ok) override {
    if (!begun_) return Status::Ok();
    begun_ = false;
    if (ok) {
      if (!c_.Exec("COMMIT").ok()) return Status::Failed("cannot commit: " + pg::LastError(c_));
      return Status::Ok();
    }
    c_.Exec("ROLLBACK");
    return Status::Ok();
  }

  Result<int64_t> Version(const Migrations& migrations) override {
    pg::Result current =
        c_.Run({"tarn_schema_version", "SELECT version FROM tarn_schema WHERE component = $1"},
               {migrations.component});
    if (!current.ok()) return Status::Failed(pg::LastError(c_));
    return current.rows() > 0 ? current.Int(0, 0) : int64_t{0};
  }

  Status Apply(const Migrations& migrations, size_t step) override {
    if (!c_.Exec(migrations.steps[step]).ok()) return Status::Failed(pg::LastError(c_));
    if (!c_.Run({"tarn_schema_set",
                 "INSERT INTO tarn_schema (component, version) VALUES ($1, $2) "
                 "ON CONFLICT (component) DO UPDATE SET version = excluded.version"},
                {migrations.component, static_cast<int64_t>(step + 1)})
             .ok()) {
      return Status::Failed(pg::LastError(c_));
    }
    return Status::Ok();
  }

 private:
  pg::Connection& c_;
  const std::string key_;
  bool begun_ = false;
};

}  // namespace

Status Migrate(sqlite::Connection& connection, const Migrations& migrations, bool create) {
  SqliteTarget target(connection);
  return Run(target, migrations, create);
}

Status Migrate(pg::Connection& connection, const Migrations& migrations) {
  PgTarget target(connection);
  return Run(target, migrations, true);
}

}  // namespace tarn::storage
