#include "host/maintenance/token_purge.h"

#include <algorithm>
#include <climits>

#include "storage/pg/pool.h"

namespace tarn::host {

int64_t RetentionPolicy::For(const std::string& network) const {
  auto it = by_network.find(network);
  return it == by_network.end() ? default_seconds : it->second;
}

bool RetentionPolicy::Enabled() const {
  if (default_seconds > 0) return true;
  return std::any_of(by_network.begin(), by_network.end(),
                     [](const auto& entry) { return entry.second > 0; });
}

// Opens without creating: creating opens and closes a descriptor of the
// file, which would drop the locks of the service's connections to it.
TokenPurger::TokenPurger(const std::string& path) {
  if (pg::IsUri(path)) {
    pool_ = pg::Pool::Open(path, pg::PoolOptions{.size = 2});
  } else {
    database_ = service::Database::Open(path, false);
  }
}

bool TokenPurger::PurgeUserPg(unsigned int uid, const std::string& network,
                              std::vector<PurgedToken>* purged, std::string* error) {
  pg::Pool::Lease c = pool_->Acquire();
  if (!c) {
    *error = "cannot reach the token database";
    return false;
  }
  // One statement: what it reports is exactly what it removed.
  pg::Result r = c->Run({"tarn_purge_user",
                         "DELETE FROM tokens WHERE uid = $1 AND ($2 = '' OR social_type = $2) "
                         "RETURNING social_type"},
                        {int64_t{uid}, network});
  if (!r.ok()) {
    *error = "cannot purge tokens";
    return false;
  }
  for (int row = 0; row < r.rows(); ++row) purged->push_back({uid, r.Text(row, 0)});
  return true;
}

bool TokenPurger::PurgeExpiredPg(const RetentionPolicy& policy, int64_t cutoff, int64_t now,
                                 std::vector<PurgedToken>* purged, std::string* error) {
  pg::Pool::Lease c = pool_->Acquire();
  if (!c) {
    *error = "cannot reach the token database";
    return false;
  }
  pg::Result candidates = c->Run({"tarn_purge_candidates",
                                  "SELECT uid, social_type, stored_at, used_at FROM tokens "
                                  "WHERE GREATEST(stored_at, used_at) <= $1"},
                                 {cutoff});
  if (!candidates.ok()) {
    *error = "cannot purge expired tokens";
    return false;
  }
  for (int row = 0; row < candidates.rows(); ++row) {
    const unsigned int uid = static_cast<unsigned int>(candidates.Int(row, 0));
    std::string network = candidates.Text(row, 1);
    const int64_t stored_at = candidates.Int(row, 2);
    const int64_t used_at = candidates.Int(row, 3);
    const int64_t keep = policy.For(network);
    if (keep <= 0 || std::max(stored_at, used_at) > now - keep) continue;
    // Matching both stamps leaves a token saved or used again since the
    // select, through this host or another.
    pg::Result removed = c->Run({"tarn_purge_one",
                                 "DELETE FROM tokens WHERE uid = $1 AND social_type = $2 AND "
                                 "stored_at = $3 AND used_at = $4"},
                                {int64_t{uid}, network, stored_at, used_at});
    if (!removed.ok()) {
      *error = "cannot purge expired tokens";
      return false;
    }
    if (removed.changed() > 0) purged->push_back({uid, std::move(network)});
  }
  return true;
}

bool TokenPurger::PurgeUser(unsigned int uid, const std::string& network,
                            std::vector<PurgedToken>* purged, std::string* error) {
  if (pool_) return PurgeUserPg(uid, network, purged, error);
  service::Database::Lease connection = database_->Acquire();
  if (!connection) {
    *error = "cannot open the token database";
    return false;
  }
  std::vector<PurgedToken> found;
  bool ok = service::InTransaction(*connection.operator->(), [&] {
    {
      service::Statement select = connection->Prepare(
          "SELECT social_type FROM tokens WHERE uid = ?1 AND (?2 = '' OR social_type = ?2)");
      if (!select.valid() || !select.BindInt64(1, uid) || !select.BindText(2, network)) {
        return false;
      }
      int rc;
      while ((rc = select.Step()) == SQLITE_ROW) found.push_back({uid, select.ColumnText(0)});
      if (rc != SQLITE_DONE) return false;
    }
    service::Statement remove =
        connection->Prepare("DELETE FROM tokens WHERE uid = ?1 AND (?2 = '' OR social_type = ?2)");
    return remove.valid() && remove.BindInt64(1, uid) && remove.BindText(2, network) &&
           remove.Step() == SQLITE_DONE;
  });
  if (!ok) {
    *error = std::string("cannot purge tokens: ") + sqlite3_errmsg(connection->handle());
    return false;
  }
  purged->insert(purged->end(), found.begin(), found.end());
  return true;
}

bool TokenPurger::PurgeExpired(const RetentionPolicy& policy, int64_t now,
                               std::vector<PurgedToken>* purged, std::string* error) {
  if (!policy.Enabled()) return true;
  int64_t shortest = INT64_MAX;
  if (policy.default_seconds > 0) shortest = policy.default_seconds;
  for (const auto& [network, seconds] : policy.by_network) {
    if (seconds > 0) shortest = std::min(shortest, seconds);
  }
  if (pool_) return PurgeExpiredPg(policy, now - shortest, now, purged, error);
  service::Database::Lease connection = database_->Acquire();
  if (!connection) {
    *error = "cannot open the token database";
    return false;
  }
  struct Row {
    unsigned int uid;
    std::string network;
    int64_t stored_at;
    int64_t used_at;
  };
  std::vector<Row> expired, gone;
  bool ok = service::InTransaction(*connection.operator->(), [&] {
    {
      service::Statement select = connection->Prepare(
          "SELECT uid, social_type, stored_at, used_at FROM tokens "
          "WHERE max(stored_at, used_at) <= ?1");
      if (!select.valid() || !select.BindInt64(1, now - shortest)) return false;
      int rc;
      while ((rc = select.Step()) == SQLITE_ROW) {
        Row row{static_cast<unsigned int>(select.ColumnInt64(0)), select.ColumnText(1),
                select.ColumnInt64(2), select.ColumnInt64(3)};
        const int64_t keep = policy.For(row.network);
        if (keep > 0 && std::max(row.stored_at, row.used_at) <= now - keep) {
          expired.push_back(std::move(row));
        }
      }
      if (rc != SQLITE_DONE) return false;
    }
    for (const Row& row : expired) {
      // Matching both stamps leaves a token saved or used again since the
      // select.
      service::Statement remove = connection->Prepare(
          "DELETE FROM tokens WHERE uid = ?1 AND social_type = ?2 AND "
          "stored_at = ?3 AND used_at = ?4");
      if (!remove.valid() || !remove.BindInt64(1, row.uid) || !remove.BindText(2, row.network) ||
          !remove.BindInt64(3, row.stored_at) || !remove.BindInt64(4, row.used_at) ||
          remove.Step() != SQLITE_DONE) {
        return false;
      }
      if (sqlite3_changes(connection->handle()) > 0) gone.push_back(row);
    }
    return true;
  });
  if (!ok) {
    *error = std::string("cannot purge expired tokens: ") + sqlite3_errmsg(connection->handle());
    return false;
  }
  for (Row& row : gone) purged->push_back({row.uid, std::move(row.network)});
  return true;
}

}  // namespace tarn::host
