/*
 * Opens the store on SQLite or Postgres, as the database string selects, and shares a user's token
 * list through a pointer.
 */
#include <stdexcept>

#include "service/store/store_engine.h"
#include "storage/engine.h"

namespace tarn::service {

// Each call runs ListTokens anew. The vector is const, so its holders can share it without
// copying.
Result<std::shared_ptr<const std::vector<SealedToken>>> StoreEngine::ShareTokens(unsigned int uid) {
  Result<std::vector<SealedToken>> rows = ListTokens(uid);
  if (!rows.ok()) return rows.status();
  return std::make_shared<const std::vector<SealedToken>>(std::move(rows).value());
}

// Both schemas and factories are passed along; a failure is thrown, not returned, so the result
// needs no check.
std::shared_ptr<StoreEngine> OpenStoreEngine(const std::string& database, bool create,
                                             const storage::DatabaseSettings& settings) {
  const storage::Schema schema{.component = "service",
                               .sqlite = SqliteStoreMigrations(),
                               .postgres = PgStoreMigrations(),
                               .adopt_user_version = true};
  Result<std::shared_ptr<StoreEngine>> engine = storage::OpenEngine<std::shared_ptr<StoreEngine>>(
      database, settings, schema, create, SqliteStoreEngine, PgStoreEngine);
  if (!engine.ok()) throw std::runtime_error("database_path: " + engine.status().message());
  return std::move(engine).value();
}

}  // namespace tarn::service
