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
    // The refresh lease: who renews the record, until when (milliseconds by
    // the server's clock), and how the last attempt failed.
    R"sql(
ALTER TABLE tokens ADD COLUMN refresh_owner TEXT NOT NULL DEFAULT '',
                   ADD COLUMN refresh_until BIGINT NOT NULL DEFAULT 0,
                   ADD COLUMN refresh_error INTEGER NOT NULL DEFAULT 0;
)sql",
};

constexpr pg::Query kSaveToken = {
    "tarn_token_save",
    "INSERT INTO tokens (uid, social_type, social_id, access_token, refresh_token, stored_at, "
    "used_at) VALUES ($1, $2, $3, $4, $5, $6, $6) "
    "ON CONFLICT (uid, social_type) DO UPDATE SET social_id = excluded.social_id, "
    "access_token = excluded.access_token, refresh_token = excluded.refresh_token, "
    "stored_at = excluded.stored_at, used_at = excluded.used_at, refresh_owner = '', "
    "refresh_until = 0, refresh_error = 0"};
constexpr pg::Query kFindToken = {
    "tarn_token_find",
    "SELECT social_id, access_token, refresh_token, stored_at, used_at FROM tokens "
    "WHERE uid = $1 AND social_type = $2"};
constexpr pg::Query kTouchToken = {
    "tarn_token_touch",
    "UPDATE tokens SET used_at = $3 WHERE uid = $1 AND social_type = $2 AND used_at < $4"};
// The lease is timed by the server's clock, so the hosts' clocks need not
// agree. A claim that loses a race to another returns the row as it was
// before, free; the caller then asks again.
constexpr pg::Query kClaimRefresh = {
    "tarn_token_claim_refresh",
    "WITH clock AS (SELECT (extract(epoch FROM clock_timestamp()) * 1000)::bigint AS ms), "
    "taken AS (UPDATE tokens SET refresh_owner = $3, "
    "refresh_until = (SELECT ms FROM clock) + $4::bigint, refresh_error = 0 "
    "WHERE uid = $1 AND social_type = $2 AND refresh_until <= (SELECT ms FROM clock) "
    "RETURNING social_id, access_token, refresh_token, stored_at, used_at) "
    "SELECT social_id, access_token, refresh_token, stored_at, used_at, 1, 0, 0::bigint "
    "FROM taken UNION ALL "
    "SELECT social_id, access_token, refresh_token, stored_at, used_at, 0, refresh_error, "
    "refresh_until - (SELECT ms FROM clock) FROM tokens "
    "WHERE uid = $1 AND social_type = $2 AND NOT EXISTS (SELECT 1 FROM taken)"};
constexpr pg::Query kFinishRefresh = {
    "tarn_token_finish_refresh",
    "UPDATE tokens SET access_token = $4, refresh_token = $5, stored_at = $6, used_at = $6, "
    "refresh_owner = '', refresh_until = 0, refresh_error = 0 "
    "WHERE uid = $1 AND social_type = $2 AND refresh_owner = $3"};
constexpr pg::Query kFailRefresh = {
    "tarn_token_fail_refresh",
    "UPDATE tokens SET refresh_error = $4, "
    "refresh_until = (extract(epoch FROM clock_timestamp()) * 1000)::bigint + $5::bigint "
    "WHERE uid = $1 AND social_type = $2 AND refresh_owner = $3"};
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

// Columns from `first`: social_id, access_token, refresh_token, stored_at,
// used_at.
void ReadToken(const pg::Result& r, int row, unsigned int uid, const std::string& social_type,
               SealedToken* out, int first = 0) {
  out->uid = uid;
  out->social_type = social_type;
  out->social_id = r.Text(row, first);
  out->access_sealed = r.Bytes(row, first + 1);
  out->refresh_sealed = r.Bytes(row, first + 2);
  out->stored_at = r.Int(row, first + 3);
  out->used_at = r.Int(row, first + 4);
}

class PgEngine final : public StoreEngine {
 public:
  explicit PgEngine(std::shared_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}

  StoreStatus SaveToken(const SealedToken& token) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return StoreStatus::kFailed;
    pg::Result r =
        connection->Run(kSaveToken, {int64_t{token.uid}, token.social_type, token.social_id,
                                     pg::Param::Binary(token.access_sealed),
                                     pg::Param::Binary(token.refresh_sealed), token.stored_at});
    return r.ok() ? StoreStatus::kOk : StoreStatus::kFailed;
  }

  StoreStatus FindToken(unsigned int uid, const std::string& social_type,
                        SealedToken* out) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return StoreStatus::kFailed;
    pg::Result r = connection->Run(kFindToken, {int64_t{uid}, social_type});
    if (!r.ok()) return StoreStatus::kFailed;
    if (r.rows() == 0) return StoreStatus::kNotFound;
    ReadToken(r, 0, uid, social_type, out);
    return StoreStatus::kOk;
  }

  StoreStatus DeleteToken(unsigned int uid, const std::string& social_type) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return StoreStatus::kFailed;
    pg::Result r = connection->Run(kDeleteToken, {int64_t{uid}, social_type});
    if (!r.ok()) return StoreStatus::kFailed;
    return r.changed() > 0 ? StoreStatus::kOk : StoreStatus::kNotFound;
  }

  StoreStatus TouchToken(unsigned int uid, const std::string& social_type, int64_t now) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return StoreStatus::kFailed;
    pg::Result r =
        connection->Run(kTouchToken, {int64_t{uid}, social_type, now, now - kUseStampSeconds});
    return r.ok() ? StoreStatus::kOk : StoreStatus::kFailed;
  }

  StoreStatus ClaimRefresh(unsigned int uid, const std::string& social_type,
                           const std::string& owner, int64_t hold_ms, SealedToken* out,
                           RefreshClaim* claim) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return StoreStatus::kFailed;
    pg::Result r = connection->Run(kClaimRefresh, {int64_t{uid}, social_type, owner, hold_ms});
    if (!r.ok()) return StoreStatus::kFailed;
    if (r.rows() == 0) return StoreStatus::kNotFound;
    ReadToken(r, 0, uid, social_type, out);
    claim->taken = r.Int(0, 5) == 1;
    claim->failed_with = static_cast<int>(r.Int(0, 6));
    claim->wait_ms = r.Int(0, 7);
    return StoreStatus::kOk;
  }

  StoreStatus FinishRefresh(const SealedToken& token, const std::string& owner) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return StoreStatus::kFailed;
    pg::Result r =
        connection->Run(kFinishRefresh, {int64_t{token.uid}, token.social_type, owner,
                                         pg::Param::Binary(token.access_sealed),
                                         pg::Param::Binary(token.refresh_sealed), token.stored_at});
    if (!r.ok()) return StoreStatus::kFailed;
    return r.changed() > 0 ? StoreStatus::kOk : StoreStatus::kNotFound;
  }

  StoreStatus FailRefresh(unsigned int uid, const std::string& social_type,
                          const std::string& owner, int error, int64_t hold_ms) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return StoreStatus::kFailed;
    pg::Result r =
        connection->Run(kFailRefresh, {int64_t{uid}, social_type, owner, int64_t{error}, hold_ms});
    return r.ok() ? StoreStatus::kOk : StoreStatus::kFailed;
  }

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

std::shared_ptr<StoreEngine> PgStoreEngine(const std::string& uri, const StoreSettings& settings) {
  const pg::PoolOptions options{.size = settings.pool_size,
                                .statement_timeout_ms = settings.statement_timeout_ms};
  return std::make_shared<PgEngine>(pg::OpenMigrated(uri, options, "service", kMigrations));
}

}  // namespace tarn::service
