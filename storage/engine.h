// The choice of engine, made in one place: a postgresql:// (or postgres://)
// URI names a PostgreSQL database, anything else an SQLite file. OpenDatabase
// opens the pool of the engine named, with the settings, and brings the
// caller's tables up to date with the one migration runner.
#ifndef TARN_STORAGE_ENGINE_H_
#define TARN_STORAGE_ENGINE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "storage/migrations.h"
#include "storage/settings.h"

namespace tarn::sqlite {
class Pool;
}
namespace tarn::pg {
class Pool;
}

namespace tarn::storage {

enum class Engine { kSqlite, kPostgres };

// True when `database` names a PostgreSQL database rather than a file.
bool IsPostgresUri(std::string_view database);
Engine EngineOf(std::string_view database);

// What a part asks of its database.
struct Schema {
  const char* component;  // as recorded by the migration runner
  // The steps of its tables on each engine (see Migrations).
  std::vector<const char*> sqlite = {};
  std::vector<const char*> postgres = {};
  // SQLite: its version was kept in PRAGMA user_version before versions
  // were recorded per part.
  bool adopt_user_version = false;
  // SQLite: constant SQL every new connection runs (such as a PRAGMA the
  // part's tables rely on); null for none.
  const char* sqlite_connection_setup = nullptr;
};

// An open database: exactly one of the two pools is set. Both are
// thread-safe and shared.
struct Database {
  std::shared_ptr<sqlite::Pool> sqlite;
  std::shared_ptr<pg::Pool> postgres;
};

// Opens `database` (see above) with `settings` and brings `schema` up to
// date. An SQLite file is created owner-only when absent, with its tables,
// if `create`; without it a file that lacks them is kNotFound. A failure's
// message names the database (never its password).
Result<Database> OpenDatabase(const std::string& database, const DatabaseSettings& settings,
                              const Schema& schema, bool create = true);

// OpenDatabase, then the part's engine over the pool opened:
// `on_sqlite(std::shared_ptr<sqlite::Pool>)` or
// `on_postgres(std::shared_ptr<pg::Pool>)`, both answering a `Made`.
template <typename Made, typename OnSqlite, typename OnPostgres>
Result<Made> OpenEngine(const std::string& database, const DatabaseSettings& settings,
                        const Schema& schema, bool create, OnSqlite&& on_sqlite,
                        OnPostgres&& on_postgres) {
  Result<Database> opened = OpenDatabase(database, settings, schema, create);
  if (!opened.ok()) return opened.status();
  if (opened->postgres) return Made(on_postgres(std::move(opened->postgres)));
  return Made(on_sqlite(std::move(opened->sqlite)));
}

}  // namespace tarn::storage

#endif  // TARN_STORAGE_ENGINE_H_
