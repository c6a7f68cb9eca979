// The SQLite engine: one file, reached through the service database's pool.
#include "pg/pool.h"
#include "service/database.h"
#include "service/store_engine.h"

namespace tarn::service {
namespace {

// Each method leases a connection, prepares one statement on it, binds and steps it. An empty
// lease, a statement that did not prepare or a failed bind ends the call before anything runs.
// connection is declared before st, so st is destroyed first, while the connection is still
// leased. Of the step codes, SQLITE_ROW brings a row, SQLITE_DONE is the normal end, and others
// are failures.
class SqliteEngine final : public StoreEngine {
 public:
  explicit SqliteEngine(std::shared_ptr<Database> database) : database_(std::move(database)) {}

  // An upsert: a second save for the same (uid, social_type) overwrites the row. The conflict
  // target needs a unique index on these two columns, or the statement does not prepare. Parameter
  // 6 is bound once and fills two columns, so a stored_at of 1000 also sets used_at to 1000, and
  // token.used_at is not read.
  StoreStatus SaveToken(const SealedToken& token) override {
    Database::Lease connection = database_->Acquire();
    if (!connection) return StoreStatus::kFailed;
    Statement st = connection->Prepare(
        "INSERT INTO tokens (uid, social_type, social_id, access_token, refresh_token, stored_at, "
        "used_at, key_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7) "
        "ON CONFLICT (uid, social_type) DO UPDATE SET social_id = excluded.social_id, "
        "access_token = excluded.access_token, refresh_token = excluded.refresh_token, "
        "stored_at = excluded.stored_at, used_at = excluded.used_at, key_id = excluded.key_id");
    if (!st.valid() || !st.BindInt64(1, token.uid) || !st.BindText(2, token.social_type) ||
        !st.BindText(3, token.social_id) || !st.BindBlob(4, token.access_sealed) ||
        !st.BindBlob(5, token.refresh_sealed) || !st.BindInt64(6, token.stored_at) ||
        !st.BindText(7, token.key_id)) {
      return StoreStatus::kFailed;
    }
    return st.Step() == SQLITE_DONE ? StoreStatus::kOk : StoreStatus::kFailed;
  }

  StoreStatus FindToken(unsigned int uid, const std::string& social_type,
                        SealedToken* out) override {
    Database::Lease connection = database_->Acquire();
    if (!connection) return StoreStatus::kFailed;
    Statement st = connection->Prepare(
        "SELECT social_id, access_token, refresh_token, stored_at, used_at, key_id FROM tokens "
        "WHERE uid = ?1 AND social_type = ?2");
    if (!st.valid() || !st.BindInt64(1, uid) || !st.BindText(2, social_type)) {
      return StoreStatus::kFailed;
    }
    int rc = st.Step();
    // No row on the first step means no such token, as distinct from a failure. Both returns come
    // before the first write to out, so it is untouched unless the answer is kOk.
    if (rc == SQLITE_DONE) return StoreStatus::kNotFound;
    if (rc != SQLITE_ROW) return StoreStatus::kFailed;
    out->uid = uid;
    out->social_type = social_type;
    out->social_id = st.ColumnText(0);
    out->access_sealed = st.ColumnBlob(1);
    out->refresh_sealed = st.ColumnBlob(2);
    out->stored_at = st.ColumnInt64(3);
    out->used_at = st.ColumnInt64(4);
    out->key_id = st.ColumnText(5);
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
    // A DELETE that matches nothing also ends in SQLITE_DONE, so the change count is what tells
    // kOk from kNotFound. The count belongs to the connection's latest change, so it is read while
    // the lease is still held.
    return sqlite3_changes(connection->handle()) > 0 ? StoreStatus::kOk : StoreStatus::kNotFound;
  }

  // The last condition limits how often a row is written. If kUseStampSeconds were 60 and now
  // 1000, a used_at of 939 would be stamped, while 940 or later would be left alone. Matching no
  // row is still kOk, whether the stamp is recent or the token does not exist.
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

  StoreStatus CountByKey(std::map<std::string, int64_t>* out) override {
    Database::Lease connection = database_->Acquire();
    if (!connection) return StoreStatus::kFailed;
    Statement st = connection->Prepare("SELECT key_id, count(*) FROM tokens GROUP BY key_id");
    if (!st.valid()) return StoreStatus::kFailed;
    // Earlier failures leave out as it was; a failure while stepping leaves the counts read so
    // far. Keys that seal no row are absent, not zero.
    out->clear();
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) (*out)[st.ColumnText(0)] = st.ColumnInt64(1);
    return rc == SQLITE_DONE ? StoreStatus::kOk : StoreStatus::kFailed;
  }

  // Keyset paging: the caller passes the uid and type of the last row it got. With rows (5, a),
  // (5, b) and (7, a), a start after (5, a) gives (5, b) and (7, a), since uid is compared first.
  // The inner comparison yields 1 or 0, so sealed_by false picks rows under keys other than
  // key_id. used_at is not selected and is not filled in.
  StoreStatus ListSealed(const std::string& key_id, bool sealed_by, unsigned int after_uid,
                         const std::string& after_type, int limit,
                         std::vector<SealedToken>* out) override {
    Database::Lease connection = database_->Acquire();
    if (!connection) return StoreStatus::kFailed;
    Statement st = connection->Prepare(
        "SELECT uid, social_type, social_id, key_id, access_token, refresh_token, stored_at "
        "FROM tokens WHERE (key_id = ?1) = ?2 AND (uid, social_type) > (?3, ?4) "
        "ORDER BY uid, social_type LIMIT ?5");
    if (!st.valid() || !st.BindText(1, key_id) || !st.BindInt64(2, sealed_by ? 1 : 0) ||
        !st.BindInt64(3, after_uid) || !st.BindText(4, after_type) || !st.BindInt64(5, limit)) {
      return StoreStatus::kFailed;
    }
    out->clear();
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
      SealedToken token;
      token.uid = static_cast<unsigned int>(st.ColumnInt64(0));
      token.social_type = st.ColumnText(1);
      token.social_id = st.ColumnText(2);
      token.key_id = st.ColumnText(3);
      token.access_sealed = st.ColumnBlob(4);
      token.refresh_sealed = st.ColumnBlob(5);
      token.stored_at = st.ColumnInt64(6);
      out->push_back(std::move(token));
    }
    return rc == SQLITE_DONE ? StoreStatus::kOk : StoreStatus::kFailed;
  }

  // Compare and swap: the row changes only if its key id and both sealed values are still those in
  // before. A token saved with other values since the caller's read therefore survives, and the
  // answer is kNotFound, as for a deleted row. stored_at and used_at stay as they are.
  StoreStatus ResealToken(const SealedToken& before, const SealedToken& after) override {
    Database::Lease connection = database_->Acquire();
    if (!connection) return StoreStatus::kFailed;
    Statement st = connection->Prepare(
        "UPDATE tokens SET key_id = ?3, access_token = ?4, refresh_token = ?5 "
        "WHERE uid = ?1 AND social_type = ?2 AND key_id = ?6 AND access_token = ?7 "
        "AND refresh_token = ?8");
    if (!st.valid() || !st.BindInt64(1, before.uid) || !st.BindText(2, before.social_type) ||
        !st.BindText(3, after.key_id) || !st.BindBlob(4, after.access_sealed) ||
        !st.BindBlob(5, after.refresh_sealed) || !st.BindText(6, before.key_id) ||
        !st.BindBlob(7, before.access_sealed) || !st.BindBlob(8, before.refresh_sealed)) {
      return StoreStatus::kFailed;
    }
    if (st.Step() != SQLITE_DONE) return StoreStatus::kFailed;
    return sqlite3_changes(connection->handle()) > 0 ? StoreStatus::kOk : StoreStatus::kNotFound;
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
    // RETURNING hands back the new id as a row, so success starts with SQLITE_ROW here. The second
    // step runs the statement to its end; message.id is already set if that step fails.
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
    // A read cut short gives nullopt, not a partial list; an empty outbox gives an empty vector.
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
  // Tested first so that a URI is not opened as a file name. create is used only for SQLite, and
  // settings only for the other engine.
  if (pg::IsUri(database)) return PgStoreEngine(database, settings);
  return SqliteStoreEngine(Database::Open(database, create));
}

}  // namespace tarn::service
