/*
 * Opens the user rows by giving storage::OpenEngine one schema with both engines' migrations and a
 * factory for each engine, then unwraps the result. Callers get usable rows or an exception, so
 * they have no status to check.
 */
#include <stdexcept>

#include "host/auth/user_rows.h"
#include "storage/engine.h"

namespace tarn::host {

std::unique_ptr<UserRows> OpenUserRows(const std::string& database,
                                       const storage::DatabaseSettings& settings) {
  // SQLite: the sessions of a removed user go with it (ON DELETE CASCADE).
  const storage::Schema schema{.component = "host",
                               .sqlite = SqliteUserMigrations(),
                               .postgres = PgUserMigrations(),
                               .sqlite_connection_setup = "PRAGMA foreign_keys = ON"};
  Result<std::unique_ptr<UserRows>> rows = storage::OpenEngine<std::unique_ptr<UserRows>>(
      database, settings, schema, true, SqliteUserRows, PgUserRows);
  // Only the status message is passed on, behind a fixed prefix.
  if (!rows.ok())
    throw std::runtime_error("cannot open the user database: " + rows.status().message());
  return std::move(rows).value();
}

}  // namespace tarn::host
