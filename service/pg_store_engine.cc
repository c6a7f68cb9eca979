// The PostgreSQL engine: the token records and the outbox in a database that
// several hosts share.

#include "pg/pool.h"
#include "service/store_engine.h"

namespace tarn::service {
namespace {

// Version i+1 of the service's schema is kMigrations[i]; a step once shipped
// is never changed, only followed by new ones.
const std::vector<const char*> kMigrations = {
    R"sql(
CREATE TABLE tokens (
  uid           BIGINT NOT NULL,
  social_type   TEXT   NOT NULL,
  social_id     TEXT   NOT NULL,
  access_token  BYTEA  NOT NULL,
  refresh_token BYTEA  NOT NULL,
  stored_at     BIGINT NOT NULL,
  PRIMARY KEY (uid, social_type)
);
CREATE TABLE outbox (
  id          BIGSERIAL PRIMARY KEY,
  social_type TEXT   NOT NULL,
  uid         BIGINT NOT NULL,
  from_id     TEXT   NOT NULL,
  to_id       TEXT   NOT NULL,
  message     TEXT   NOT NULL,
  links       TEXT   NOT NULL,
  sent_at     BIGINT NOT NULL
);
)sql",
    R"sql(
ALTER TABLE tokens ADD COLUMN used_at BIGINT NOT NULL DEFAULT 0;
)sql",
    // Which master key sealed each record; '' for records sealed before
    // records said so (by the single key of those builds).
    R"sql(
ALTER TABLE tokens ADD COLUMN key_id TEXT NOT NULL DEFAULT '';
CREATE INDEX tokens_by_key ON tokens (key_id, uid, social_type);
)sql",
};

// An upsert: a user has one record per social type, and saving again replaces it whole. $6 appears
// twice because a fresh record counts as used at the moment it was stored.
constexpr pg::Query kSaveToken = {
    "tarn_token_save",
    "INSERT INTO tokens (uid, social_type, social_id, access_token, refresh_token, stored_at, "
    "used_at, key_id) VALUES ($1, $2, $3, $4, $5, $6, $6, $7) "
    "ON CONFLICT (uid, social_type) DO UPDATE SET social_id = excluded.social_id, "
    "access_token = excluded.access_token, refresh_token = excluded.refresh_token, "
    "stored_at = excluded.stored_at, used_at = excluded.used_at, key_id = excluded.key_id"};
constexpr pg::Query kFindToken = {
    "tarn_token_find",
    "SELECT social_id, access_token, refresh_token, stored_at, used_at, key_id FROM tokens "
    "WHERE uid = $1 AND social_type = $2"};
constexpr pg::Query kCountByKey = {"tarn_token_count_by_key",
                                   "SELECT key_id, count(*) FROM tokens GROUP BY key_id"};
// The comparison of two booleans lets one statement serve both questions: $2 = 1 selects records
// sealed by key $1, $2 = 0 those sealed by any other. The row comparison resumes after the last
// record seen, so after (7, "b") come (7, "c") and then (8, "a"). Unlike an OFFSET, this skips
// nothing when earlier records leave the selection between batches.
constexpr pg::Query kListSealed = {
    "tarn_token_list_sealed",
    "SELECT uid, social_type, social_id, key_id, access_token, refresh_token, stored_at "
    "FROM tokens WHERE (key_id = $1) = ($2 = 1) AND (uid, social_type) > ($3, $4) "
    "ORDER BY uid, social_type LIMIT $5"};
// Compare-and-swap: the row changes only if its key and both sealed values are still the ones that
// were read. A token saved in the meantime, perhaps by another host, is therefore not overwritten
// with a resealed old one. stored_at and used_at stay as they were.
constexpr pg::Query kResealToken = {
    "tarn_token_reseal",
    "UPDATE tokens SET key_id = $3, access_token = $4, refresh_token = $5 "
    "WHERE uid = $1 AND social_type = $2 AND key_id = $6 AND access_token = $7 "
    "AND refresh_token = $8"};
// The used_at condition limits how often a busy record is written. If the interval were 60, at now
// = 1000 a stamp of 950 would stay and one of 930 would become 1000.
constexpr pg::Query kTouchToken = {
    "tarn_token_touch",
    "UPDATE tokens SET used_at = $3 WHERE uid = $1 AND social_type = $2 AND used_at < $4"};
constexpr pg::Query kDeleteToken = {"tarn_token_delete",
                                    "DELETE FROM tokens WHERE uid = $1 AND social_type = $2"};
constexpr pg::Query kRecordMessage = {
    "tarn_outbox_record",
    "INSERT INTO outbox (social_type, uid, from_id, to_id, message, links, sent_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id"};
constexpr pg::Query kListMessages = {
    "tarn_outbox_list",
    "SELECT id, social_type, uid, from_id, to_id, message, links, sent_at FROM outbox "
    "ORDER BY id"};

// Holds no state but the pool. Each method leases a connection until it returns and runs a single
// statement on it, so a method's effect is atomic but no transaction spans two calls. Tokens pass
// through in sealed form; nothing here opens them.
class PgEngine final : public StoreEngine {
 public:
  explicit PgEngine(std::shared_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}

  StoreStatus SaveToken(const SealedToken& token) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return StoreStatus::kFailed;
    // uid is widened to 64 bits because the column is BIGINT: an unsigned 32-bit id such as
    // 4294967295 would not fit a signed 32-bit integer. The sealed values go as binary parameters
    // for the BYTEA columns.
    pg::Result r = connection->Run(
        kSaveToken, {int64_t{token.uid}, token.social_type, token.social_id,
                     pg::Param::Binary(token.access_sealed),
                     pg::Param::Binary(token.refresh_sealed), token.stored_at, token.key_id});
    return r.ok() ? StoreStatus::kOk : StoreStatus::kFailed;
  }

  // `out` is written only when a record is found, so it keeps its old content on kFailed and
  // kNotFound. The column numbers below follow the SELECT list of kFindToken and must change with
  // it.
  StoreStatus FindToken(unsigned int uid, const std::string& social_type,
                        SealedToken* out) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return StoreStatus::kFailed;
    pg::Result r = connection->Run(kFindToken, {int64_t{uid}, social_type});
    if (!r.ok()) return StoreStatus::kFailed;
    if (r.rows() == 0) return StoreStatus::kNotFound;
    out->uid = uid;
    out->social_type = social_type;
    out->social_id = r.Text(0, 0);
    out->access_sealed = r.Bytes(0, 1);
    out->refresh_sealed = r.Bytes(0, 2);
    out->stored_at = r.Int(0, 3);
    out->used_at = r.Int(0, 4);
    out->key_id = r.Text(0, 5);
    return StoreStatus::kOk;
  }

  StoreStatus DeleteToken(unsigned int uid, const std::string& social_type) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return StoreStatus::kFailed;
    pg::Result r = connection->Run(kDeleteToken, {int64_t{uid}, social_type});
    if (!r.ok()) return StoreStatus::kFailed;
    // Deleting a record that is not there is told apart from a failure, by the count of rows
    // removed.
    return r.changed() > 0 ? StoreStatus::kOk : StoreStatus::kNotFound;
  }

  // kOk means the statement ran, not that a stamp was written: a recent stamp and a missing record
  // both update no row and still give kOk.
  StoreStatus TouchToken(unsigned int uid, const std::string& social_type, int64_t now) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return StoreStatus::kFailed;
    pg::Result r =
        connection->Run(kTouchToken, {int64_t{uid}, social_type, now, now - kUseStampSeconds});
    return r.ok() ? StoreStatus::kOk : StoreStatus::kFailed;
  }

  // A key that seals no record has no entry in the map, rather than a zero. Records from before
  // key ids were kept are counted under "".
  StoreStatus CountByKey(std::map<std::string, int64_t>* out) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return StoreStatus::kFailed;
    pg::Result r = connection->Run(kCountByKey);
    if (!r.ok()) return StoreStatus::kFailed;
    out->clear();
    for (int row = 0; row < r.rows(); ++row) (*out)[r.Text(row, 0)] = r.Int(row, 1);
    return StoreStatus::kOk;
  }

  // Returns one batch of at most `limit` records. To walk them all, start with uid 0 and an empty
  // type, then pass the uid and social_type of the last record received until a batch comes back
  // empty. `out` is replaced, not appended to, and used_at is not filled in.
  StoreStatus ListSealed(const std::string& key_id, bool sealed_by, unsigned int after_uid,
                         const std::string& after_type, int limit,
                         std::vector<SealedToken>* out) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return StoreStatus::kFailed;
    pg::Result r = connection->Run(kListSealed, {key_id, int64_t{sealed_by ? 1 : 0},
                                                 int64_t{after_uid}, after_type, int64_t{limit}});
    if (!r.ok()) return StoreStatus::kFailed;
    out->clear();
    for (int row = 0; row < r.rows(); ++row) {
      SealedToken token;
      token.uid = static_cast<unsigned int>(r.Int(row, 0));
      token.social_type = r.Text(row, 1);
      token.social_id = r.Text(row, 2);
      token.key_id = r.Text(row, 3);
      token.access_sealed = r.Bytes(row, 4);
      token.refresh_sealed = r.Bytes(row, 5);
      token.stored_at = r.Int(row, 6);
      out->push_back(std::move(token));
    }
    return StoreStatus::kOk;
  }

  // `before` must carry the key id and sealed bytes exactly as they were read, since they are the
  // condition of the update. The row is located by before's uid and social_type; those of `after`
  // are ignored. kNotFound means that the record was deleted or has changed since, so the caller
  // has to read it again before another try.
  StoreStatus ResealToken(const SealedToken& before, const SealedToken& after) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return StoreStatus::kFailed;
    pg::Result r =
        connection->Run(kResealToken, {int64_t{before.uid}, before.social_type, after.key_id,
                                       pg::Param::Binary(after.access_sealed),
                                       pg::Param::Binary(after.refresh_sealed), before.key_id,
                                       pg::Param::Binary(before.access_sealed),
                                       pg::Param::Binary(before.refresh_sealed)});
    if (!r.ok()) return StoreStatus::kFailed;
    return r.changed() > 0 ? StoreStatus::kOk : StoreStatus::kNotFound;
  }

  // Stores sent_at as the caller set it and fills in only the id, which is left alone on failure.
  bool RecordMessage(OutboxMessage& message) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return false;
    pg::Result r = connection->Run(
        kRecordMessage, {message.social_type, int64_t{message.uid}, message.from, message.to,
                         message.message, message.links, message.sent_at});
    if (!r.ok() || r.rows() != 1) return false;
    message.id = r.Int(0, 0);
    return true;
  }

  // An empty outbox gives an empty vector; nullopt is kept for a database failure.
  std::optional<std::vector<OutboxMessage>> ListMessages() override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return std::nullopt;
    pg::Result r = connection->Run(kListMessages);
    if (!r.ok()) return std::nullopt;
    std::vector<OutboxMessage> messages;
    for (int row = 0; row < r.rows(); ++row) {
      OutboxMessage m;
      m.id = r.Int(row, 0);
      m.social_type = r.Text(row, 1);
      m.uid = static_cast<unsigned int>(r.Int(row, 2));
      m.from = r.Text(row, 3);
      m.to = r.Text(row, 4);
      m.message = r.Text(row, 5);
      m.links = r.Text(row, 6);
      m.sent_at = r.Int(row, 7);
      messages.push_back(std::move(m));
    }
    return messages;
  }

 private:
  std::shared_ptr<pg::Pool> pool_;
};

}  // namespace

// The queries above name columns that later migrations add, such as used_at and key_id, so the
// engine is built only on a pool opened together with kMigrations. A query that needs a new column
// needs a new step at the end of that list.
std::shared_ptr<StoreEngine> PgStoreEngine(const std::string& uri, const StoreSettings& settings) {
  const pg::PoolOptions options{.size = settings.pool_size,
                                .statement_timeout_ms = settings.statement_timeout_ms};
  return std::make_shared<PgEngine>(pg::OpenMigrated(uri, options, "service", kMigrations));
}

}  // namespace tarn::service
