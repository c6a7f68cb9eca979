/*
 * Supplies the StoreEngine methods an engine may inherit and opens the engine a database setting
 * names. The inherited operator's-view methods answer Unavailable without touching any state,
 * while ShareTokens builds its answer on the engine's own ListTokens. Both open functions hand
 * storage::OpenEngine the same schema and one factory per database kind; the second also wraps the
 * engine in a read cache.
 */
#include "service/store/store_engine.h"
#include "service/store/cached_engine.h"
#include "storage/engine.h"

namespace tarn::service {

// Unavailable rather than an empty list, which would tell the caller that no network holds any
// record.
Result<std::vector<NetworkCounts>> StoreEngine::CountNetworks() {
  return Status::Unavailable("this store keeps no counts");
}

Result<std::vector<AttentionRow>> StoreEngine::ListAttention(const AttentionKey&,
                                                             std::optional<unsigned int>, int) {
  return Status::Unavailable("this store keeps no list of accounts needing attention");
}

Result<std::vector<UnlinkRow>> StoreEngine::ListUnsettled(int64_t, std::optional<unsigned int>,
                                                          int) {
  return Status::Unavailable("this store keeps no list of unlinks");
}

// Not kNotFound: that would claim the unlink was looked for and does not exist.
Result<UnlinkRow> StoreEngine::FindUnlink(int64_t) {
  return Status::Unavailable("this store keeps no list of unlinks");
}

Status StoreEngine::CountRefresh(const std::string&, int64_t, bool) {
  return Status::Unavailable("this store keeps no counts");
}

Result<std::vector<RefreshCount>> StoreEngine::ListRefreshCounts(int64_t) {
  return Status::Unavailable("this store keeps no counts");
}

Status StoreEngine::PruneRefreshCounts(int64_t) {
  return Status::Unavailable("this store keeps no counts");
}

// Goes through the virtual ListTokens, so an engine that implements only that one still answers
// here. Each call makes a new list; a failure passes on with its status unchanged.
Result<std::shared_ptr<const std::vector<SealedToken>>> StoreEngine::ShareTokens(unsigned int uid) {
  Result<std::vector<SealedToken>> rows = ListTokens(uid);
  if (!rows.ok()) return rows.status();
  return std::make_shared<const std::vector<SealedToken>>(std::move(rows).value());
}

namespace {

storage::Schema StoreSchema() {
  return storage::Schema{.component = "service",
                         .sqlite = SqliteStoreMigrations(),
                         .postgres = PgStoreMigrations(),
                         .adopt_user_version = true};
}

}  // namespace

Result<std::shared_ptr<StoreEngine>> OpenStoreEngine(const std::string& database, bool create,
                                                     const storage::DatabaseSettings& settings) {
  Result<std::shared_ptr<StoreEngine>> engine = storage::OpenEngine<std::shared_ptr<StoreEngine>>(
      database, settings, StoreSchema(), create, SqliteStoreEngine, PgStoreEngine);
  // Whatever status code the opening gave, the caller sees Failed; only the message is carried
  // over.
  if (!engine.ok()) return Status::Failed("database_path: " + engine.status().message());
  return engine;
}

Result<std::shared_ptr<StoreEngine>> OpenKeptStoreEngine(const std::string& database,
                                                         const storage::DatabaseSettings& settings,
                                                         std::chrono::milliseconds keep) {
  Result<std::shared_ptr<StoreEngine>> engine = storage::OpenEngine<std::shared_ptr<StoreEngine>>(
      database, settings, StoreSchema(), true,
      [keep](std::shared_ptr<sqlite::Pool> pool) {
        return CacheReads(SqliteStoreEngine(std::move(pool)), keep);
      },
      [keep](std::shared_ptr<pg::Pool> pool) {
        // The pool is copied, not moved, because the engine and the cache around it both need it.
        return CacheSharedReads(PgStoreEngine(pool), pool, keep);
      });
  if (!engine.ok()) return Status::Failed("database_path: " + engine.status().message());
  return engine;
}

}  // namespace tarn::service
