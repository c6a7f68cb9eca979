// The SQLite engine: one file, reached through the service database's pool.
#include <chrono>

#include "pg/pool.h"
#include "service/database.h"
#include "service/store_engine.h"

namespace tarn::service {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Columns from `first`: social_id, access_token, refresh_token, stored_at,
// used_at.
void ReadToken(Statement& st, unsigned int uid, const std::string& social_type, SealedToken* out,
               int first = 0) {
  out->uid = uid;
  out->social_type = social_type;
  out->social_id = st.ColumnText(first);
  out->access_sealed = st.ColumnBlob(first + 1);
  out->refresh_sealed = st.ColumnBlob(first + 2);
  out->stored_at = st.ColumnInt64(first + 3);
  out->used_at = st.ColumnInt64(first + 4);
}

// Columns: those of ReadToken, then taken, failed_with, wait_ms.
void ReadClaim(Statement& st, unsigned int uid, const std::string& social_type, SealedToken* out,
               RefreshClaim* claim) {
  ReadToken(st, uid, social_type, out);
  claim->taken = st.ColumnInt64(5) == 1;
  claim->failed_with = static_cast<int>(st.ColumnInt64(6));
  claim->wait_ms = st.ColumnInt64(7);
}

class SqliteEngine final : public StoreEngine {
 public:
  explicit SqliteEngine(std::shared_ptr<Database> database) : database_(std::move(database)) {}

  StoreStatus SaveToken(const SealedToken& token) override {
    Database::Lease connection = database_->Acquire();
    if (!connection) return StoreStatus::kFailed;
    Statement st = connection->Prepare(
        "INSERT INTO tokens (uid, social_type, social_id, access_token, refresh_token, stored_at, "
        "used_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6) "
        "ON CONFLICT (uid, social_type) DO UPDATE SET social_id = excluded.social_id, "
        "access_token = excluded.access_token, refresh_token = excluded.refresh_token, "
        "stored_at = excluded.stored_at, used_at = excluded.used_at, refresh_owner = '', "
        "refresh_until = 0, refresh_error = 0");
    if (!st.valid() || !st.BindInt64(1, token.uid) || !st.BindText(2, token.social_type) ||
        !st.BindText(3, token.social_id) || !st.BindBlob(4, token.access_sealed) ||
        !st.BindBlob(5, token.refresh_sealed) || !st.BindInt64(6, token.stored_at)) {
      return StoreStatus::kFailed;
    }
    return st.Step() == SQLITE_DONE ? StoreStatus::kOk : StoreStatus::kFailed;
  }

  StoreStatus FindToken(unsigned int uid, const std::string& social_type,
                        SealedToken* out) override {
    Database::Lease connection = database_->Acquire();
    if (!connection) return StoreStatus::kFailed;
    Statement st = connection->Prepare(
        "SELECT social_id, access_token, refresh_token, stored_at, used_at FROM tokens "
        "WHERE uid = ?1 AND social_type = ?2");
    if (!st.valid() || !st.BindInt64(1, uid) || !st.BindText(2, social_type)) {
      return StoreStatus::kFailed;
    }
    int rc = st.Step();
    if (rc == SQLITE_DONE) return StoreStatus::kNotFound;
    if (rc != SQLITE_ROW) return StoreStatus::kFailed;
    ReadToken(st, uid, social_type, out);
    return StoreStatus::kOk;
  }

  StoreStatus DeleteToken(unsigned int uid, const std::string& social_type) override {
    Database::Lease connection = database_->Acquire();
    if (!connection) return StoreStatus::kFailed;
    Statement st = connection->Prepare("DELETE FROM tokens WHERE uid = ?1 AND social_type = ?2");
    if (!st.valid() || !st.BindInt64(1, uid) || !st.BindText(2, social_type)) {
      return StoreStatus::kFailed;
    }
    if (st.Step() != SQLITE_DONE) return StoreStatus::kFailed;
    return sqlite3_changes(connection->handle()) > 0 ? StoreStatus::kOk : StoreStatus::kNotFound;
  }

  StoreStatus TouchToken(unsigned int uid, const std::string& social_type, int64_t now) override {
    Database::Lease connection = database_->Acquire();
    if (!connection) return StoreStatus::kFailed;
    Statement st = connection->Prepare(
        "UPDATE tokens SET used_at = ?3 WHERE uid = ?1 AND social_type = ?2 AND used_at < ?4");
    if (!st.valid() || !st.BindInt64(1, uid) || !st.BindText(2, social_type) ||
        !st.BindInt64(3, now) || !st.BindInt64(4, now - kUseStampSeconds)) {
      return StoreStatus::kFailed;
    }
    return st.Step() == SQLITE_DONE ? StoreStatus::kOk : StoreStatus::kFailed;
  }

  // One host uses the file, so the lease is timed by its clock.
  StoreStatus ClaimRefresh(unsigned int uid, const std::string& social_type,
                           const std::string& owner, int64_t hold_ms, SealedToken* out,
                           RefreshClaim* claim) override {
    Database::Lease connection = database_->Acquire();
    if (!connection) return StoreStatus::kFailed;
    const int64_t now = NowMs();
    Statement take = connection->Prepare(
        "UPDATE tokens SET refresh_owner = ?3, refresh_until = ?4, refresh_error = 0 "
        "WHERE uid = ?1 AND social_type = ?2 AND refresh_until <= ?5 "
        "RETURNING social_id, access_token, refresh_token, stored_at, used_at, 1, 0, 0");
    if (!take.valid() || !take.BindInt64(1, uid) || !take.BindText(2, social_type) ||
        !take.BindText(3, owner) || !take.BindInt64(4, now + hold_ms) || !take.BindInt64(5, now)) {
      return StoreStatus::kFailed;
    }
    int rc = take.Step();
    if (rc == SQLITE_ROW) {
      ReadClaim(take, uid, social_type, out, claim);
      return take.Step() == SQLITE_DONE ? StoreStatus::kOk : StoreStatus::kFailed;
    }
    if (rc != SQLITE_DONE) return StoreStatus::kFailed;
    Statement look = connection->Prepare(
        "SELECT social_id, access_token, refresh_token, stored_at, used_at, 0, refresh_error, "
        "refresh_until - ?3 FROM tokens WHERE uid = ?1 AND social_type = ?2");
    if (!look.valid() || !look.BindInt64(1, uid) || !look.BindText(2, social_type) ||
        !look.BindInt64(3, now)) {
      return StoreStatus::kFailed;
    }
    rc = look.Step();
    if (rc == SQLITE_DONE) return StoreStatus::kNotFound;
    if (rc != SQLITE_ROW) return StoreStatus::kFailed;
    ReadClaim(look, uid, social_type, out, claim);
    return StoreStatus::kOk;
  }

  StoreStatus FinishRefresh(const SealedToken& token, const std::string& owner) override {
    Database::Lease connection = database_->Acquire();
    if (!connection) return StoreStatus::kFailed;
    Statement st = connection->Prepare(
        "UPDATE tokens SET access_token = ?4, refresh_token = ?5, stored_at = ?6, used_at = ?6, "
        "refresh_owner = '', refresh_until = 0, refresh_error = 0 "
        "WHERE uid = ?1 AND social_type = ?2 AND refresh_owner = ?3");
    if (!st.valid() || !st.BindInt64(1, token.uid) || !st.BindText(2, token.social_type) ||
        !st.BindText(3, owner) || !st.BindBlob(4, token.access_sealed) ||
        !st.BindBlob(5, token.refresh_sealed) || !st.BindInt64(6, token.stored_at)) {
      return StoreStatus::kFailed;
    }
    if (st.Step() != SQLITE_DONE) return StoreStatus::kFailed;
    return sqlite3_changes(connection->handle()) > 0 ? StoreStatus::kOk : StoreStatus::kNotFound;
  }

  StoreStatus FailRefresh(unsigned int uid, const std::string& social_type,
                          const std::string& owner, int error, int64_t hold_ms) override {
    Database::Lease connection = database_->Acquire();
    if (!connection) return StoreStatus::kFailed;
    Statement st = connection->Prepare(
        "UPDATE tokens SET refresh_error = ?4, refresh_until = ?5 "
        "WHERE uid = ?1 AND social_type = ?2 AND refresh_owner = ?3");
    if (!st.valid() || !st.BindInt64(1, uid) || !st.BindText(2, social_type) ||
        !st.BindText(3, owner) || !st.BindInt64(4, error) || !st.BindInt64(5, NowMs() + hold_ms)) {
      return StoreStatus::kFailed;
    }
    return st.Step() == SQLITE_DONE ? StoreStatus::kOk : StoreStatus::kFailed;
  }

  bool RecordMessage(OutboxMessage& message) override {
    Database::Lease connection = database_->Acquire();
    if (!connection) return false;
    Statement st = connection->Prepare(
        "INSERT INTO outbox (social_type, uid, from_id, to_id, message, links, sent_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) RETURNING id");
    if (!st.valid() || !st.BindText(1, message.social_type) || !st.BindInt64(2, message.uid) ||
        !st.BindText(3, message.from) || !st.BindText(4, message.to) ||
        !st.BindText(5, message.message) || !st.BindText(6, message.links) ||
        !st.BindInt64(7, message.sent_at)) {
      return false;
    }
    if (st.Step() != SQLITE_ROW) return false;
    message.id = st.ColumnInt64(0);
    return st.Step() == SQLITE_DONE;
  }

  std::optional<std::vector<OutboxMessage>> ListMessages() override {
    Database::Lease connection = database_->Acquire();
    if (!connection) return std::nullopt;
    Statement st = connection->Prepare(
        "SELECT id, social_type, uid, from_id, to_id, message, links, sent_at FROM outbox "
        "ORDER BY id");
    if (!st.valid()) return std::nullopt;
    std::vector<OutboxMessage> messages;
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
      OutboxMessage m;
      m.id = st.ColumnInt64(0);
      m.social_type = st.ColumnText(1);
      m.uid = static_cast<unsigned int>(st.ColumnInt64(2));
      m.from = st.ColumnText(3);
      m.to = st.ColumnText(4);
      m.message = st.ColumnText(5);
      m.links = st.ColumnText(6);
      m.sent_at = st.ColumnInt64(7);
      messages.push_back(std::move(m));
    }
    if (rc != SQLITE_DONE) return std::nullopt;
    return messages;
  }

 private:
  std::shared_ptr<Database> database_;
};

}  // namespace

std::shared_ptr<StoreEngine> SqliteStoreEngine(std::shared_ptr<Database> database) {
  return std::make_shared<SqliteEngine>(std::move(database));
}

std::shared_ptr<StoreEngine> OpenStoreEngine(const std::string& database, bool create,
                                             const StoreSettings& settings) {
  if (pg::IsUri(database)) return PgStoreEngine(database, settings);
  return SqliteStoreEngine(Database::Open(database, create));
}

}  // namespace tarn::service
