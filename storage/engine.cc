/*
 * Picks an engine from the form of the database name, opens its pool and borrows one connection to
 * migrate the tables. The pool is handed to the caller only once the migration has succeeded.
 */
#include "storage/engine.h"

#include "storage/pg/pool.h"
#include "storage/pg/uri.h"
#include "storage/sqlite/sqlite.h"

namespace tarn::storage {
namespace {

Result<Database> OpenSqlite(const std::string& path, const DatabaseSettings& settings,
                            const Schema& schema, bool create) {
  Result<std::shared_ptr<sqlite::Pool>> pool = sqlite::Pool::Open(
      path, settings, {.create = create, .connection_setup = schema.sqlite_connection_setup});
  if (!pool.ok()) return pool.status();
  // Declared after `pool`, so on an early return the connection goes back before the pool can be
  // destroyed. On success the returned Database already owns the pool when the lease ends.
  sqlite::Pool::Lease connection = (*pool)->Acquire();
  if (!connection) return Status::Unavailable(path + ": no connection");
  const Migrations migrations{schema.component, schema.sqlite, schema.adopt_user_version};
  if (Status migrated = Migrate(*connection, migrations, create); !migrated.ok()) {
    // kNotFound is kept apart so that a caller can tell a file without the tables from a migration
    // that failed; other codes become kFailed.
    return Status(migrated.code() == Status::Code::kNotFound
                      ? Status::NotFound(path + ": " + migrated.message())
                      : Status::Failed(path + ": " + migrated.message()));
  }
  return Database{.sqlite = std::move(pool).value(), .postgres = nullptr};
}

Result<Database> OpenPostgres(const std::string& uri, const DatabaseSettings& settings,
                              const Schema& schema) {
  Result<std::shared_ptr<pg::Pool>> pool = pg::Pool::Open(uri, settings);
  if (!pool.ok()) return pool.status();
  pg::Pool::Lease connection = (*pool)->Acquire();
  if (!connection) return Status::Unavailable("cannot connect to " + (*pool)->name());
  const Migrations migrations{schema.component, schema.postgres, false};
  if (Status migrated = Migrate(*connection, migrations); !migrated.ok()) return migrated;
  return Database{.sqlite = nullptr, .postgres = std::move(pool).value()};
}

}  // namespace

bool IsPostgresUri(std::string_view database) { return pg::IsUri(database); }

Engine EngineOf(std::string_view database) {
  return IsPostgresUri(database) ? Engine::kPostgres : Engine::kSqlite;
}

Result<Database> OpenDatabase(const std::string& database, const DatabaseSettings& settings,
                              const Schema& schema, bool create) {
  switch (EngineOf(database)) {
    case Engine::kPostgres:
      // `create` is not passed on: a PostgreSQL database gets its tables either way.
      return OpenPostgres(database, settings, schema);
    case Engine::kSqlite:
      return OpenSqlite(database, settings, schema, create);
  }
  return Status::Failed("unknown engine");
}

}  // namespace tarn::storage
