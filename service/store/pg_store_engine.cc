// The PostgreSQL engine: the token records and the outbox in a database that
// several hosts share.

#include <atomic>

#include "service/store/store_engine.h"
#include "storage/pg/pool.h"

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
    R"sql(
ALTER TABLE tokens ADD COLUMN name TEXT NOT NULL DEFAULT '';
ALTER TABLE tokens ADD COLUMN linked_at BIGINT NOT NULL DEFAULT 0;
ALTER TABLE tokens ADD COLUMN expires_at BIGINT NOT NULL DEFAULT 0;
ALTER TABLE tokens ADD COLUMN attention_code INTEGER NOT NULL DEFAULT 0;
ALTER TABLE tokens ADD COLUMN attention_status INTEGER NOT NULL DEFAULT 0;
ALTER TABLE tokens ADD COLUMN attention_detail TEXT NOT NULL DEFAULT '';
UPDATE tokens SET linked_at = stored_at;
CREATE TABLE unlinks (
  id              BIGSERIAL PRIMARY KEY,
  uid             BIGINT  NOT NULL,
  social_type     TEXT    NOT NULL,
  unlinked_at     BIGINT  NOT NULL,
  revocation      TEXT    NOT NULL,
  access_token    BYTEA   NOT NULL,
  refresh_token   BYTEA   NOT NULL,
  attempts        INTEGER NOT NULL,
  next_attempt_at BIGINT  NOT NULL
);
CREATE INDEX unlinks_by_user ON unlinks (uid, unlinked_at);
CREATE INDEX unlinks_due ON unlinks (revocation, next_attempt_at);
)sql",
    // The refresh lease: who renews the record, until when (milliseconds by
    // the server's clock), and how the last attempt failed.
    R"sql(
ALTER TABLE tokens ADD COLUMN refresh_owner TEXT NOT NULL DEFAULT '',
                   ADD COLUMN refresh_until BIGINT NOT NULL DEFAULT 0,
                   ADD COLUMN refresh_error INTEGER NOT NULL DEFAULT 0;
)sql",
    // Which master key sealed each record; '' for records sealed before
    // records said so (by the single key of those builds).
    R"sql(
ALTER TABLE tokens ADD COLUMN key_id TEXT NOT NULL DEFAULT '';
CREATE INDEX tokens_by_key ON tokens (key_id, uid, social_type);
)sql",
    // The account trail, written in the transaction of each change, and the
    // row the readiness look writes after the disk was found full.
    R"sql(
CREATE TABLE account_audit (
  id         BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  time_us    BIGINT NOT NULL,
  uid        BIGINT,
  user_name  TEXT   NOT NULL,
  network    TEXT   NOT NULL,
  action     TEXT   NOT NULL,
  outcome    TEXT   NOT NULL,
  request_id TEXT   NOT NULL,
  client     TEXT   NOT NULL
);
CREATE INDEX account_audit_by_time ON account_audit (time_us);
CREATE FUNCTION account_audit_append_only() RETURNS trigger LANGUAGE plpgsql AS $$
  BEGIN RAISE EXCEPTION 'the account trail is append-only'; END $$;
CREATE TRIGGER account_audit_no_change BEFORE UPDATE OR DELETE ON account_audit
  FOR EACH ROW EXECUTE FUNCTION account_audit_append_only();
CREATE TRIGGER account_audit_no_truncate BEFORE TRUNCATE ON account_audit
  FOR EACH STATEMENT EXECUTE FUNCTION account_audit_append_only();
CREATE TABLE write_probe (id INTEGER PRIMARY KEY, filler BYTEA NOT NULL);
)sql",
    // Every change to a token row (save, replace, delete, unlink, purge,
    // mark, use, refresh) is announced in its own transaction, as "uid
    // network", to the hosts that keep token reads (cached_engine.h).
    R"sql(
CREATE FUNCTION tarn_token_changed() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'DELETE' THEN
    PERFORM pg_notify('tarn_tokens', OLD.uid || ' ' || OLD.social_type);
  ELSE
    PERFORM pg_notify('tarn_tokens', NEW.uid || ' ' || NEW.social_type);
  END IF;
  RETURN NULL;
END $$;
CREATE TRIGGER tokens_changed AFTER INSERT OR UPDATE OR DELETE ON tokens
  FOR EACH ROW EXECUTE FUNCTION tarn_token_changed();
)sql",
};

#define TOKEN_COLUMNS                                                                    \
  "uid, social_type, social_id, access_token, refresh_token, stored_at, used_at, name, " \
  "linked_at, expires_at, attention_code, attention_status, attention_detail, key_id"
#define UNLINK_COLUMNS                                                                     \
  "id, uid, social_type, unlinked_at, revocation, access_token, refresh_token, attempts, " \
  "next_attempt_at"

// A save clears any mark and ends any refresh lease: the token is new.
#define SAVE_TOKEN                                                                             \
  "INSERT INTO tokens (uid, social_type, social_id, access_token, refresh_token, stored_at, "  \
  "used_at, name, linked_at, expires_at, attention_code, attention_status, attention_detail, " \
  "key_id) VALUES ($1, $2, $3, $4, $5, $6, $6, $7, $8, $9, 0, 0, '', $10) "                    \
  "ON CONFLICT (uid, social_type) DO UPDATE SET social_id = excluded.social_id, "              \
  "access_token = excluded.access_token, refresh_token = excluded.refresh_token, "             \
  "stored_at = excluded.stored_at, used_at = excluded.used_at, name = excluded.name, "         \
  "linked_at = excluded.linked_at, expires_at = excluded.expires_at, attention_code = 0, "     \
  "attention_status = 0, attention_detail = '', refresh_owner = '', refresh_until = 0, "       \
  "refresh_error = 0, key_id = excluded.key_id"
constexpr pg::Query kSaveToken = {"tarn_token_save", SAVE_TOKEN};
// A row written by the insert has no xmax; one the update replaced has.
constexpr pg::Query kSaveTokenReplaced = {"tarn_token_save_replaced",
                                          SAVE_TOKEN " RETURNING xmax <> 0"};
// The save and its one audit row in one statement (a kSaveAction row named
// kReplaceAction when a record was replaced).
constexpr pg::Query kSaveTokenAudited = {
    "tarn_token_save_audited",
    "WITH saved AS (" SAVE_TOKEN
    " RETURNING xmax <> 0 AS replaced) "
    "INSERT INTO account_audit (time_us, uid, user_name, network, action, outcome, request_id, "
    "client) SELECT $11, NULLIF($12::bigint, -1), $13, $14, "
    "CASE WHEN replaced AND $15 = 'token_save' THEN 'token_replace' ELSE $15 END, $16, $17, $18 "
    "FROM saved"};
constexpr pg::Query kFindToken = {
    "tarn_token_find", "SELECT " TOKEN_COLUMNS " FROM tokens WHERE uid = $1 AND social_type = $2"};
constexpr pg::Query kListTokens = {
    "tarn_token_list", "SELECT " TOKEN_COLUMNS " FROM tokens WHERE uid = $1 ORDER BY social_type"};
constexpr pg::Query kCountByKey = {"tarn_token_count_by_key",
                                   "SELECT key_id, count(*) FROM tokens GROUP BY key_id"};
constexpr pg::Query kListSealed = {
    "tarn_token_list_sealed",
    "SELECT " TOKEN_COLUMNS
    " FROM tokens WHERE (key_id = $1) = ($2 = 1) AND (uid, social_type) > ($3, $4) "
    "ORDER BY uid, social_type LIMIT $5"};
constexpr pg::Query kResealToken = {
    "tarn_token_reseal",
    "UPDATE tokens SET key_id = $3, access_token = $4, refresh_token = $5 "
    "WHERE uid = $1 AND social_type = $2 AND key_id = $6 AND access_token = $7 "
    "AND refresh_token = $8"};
constexpr pg::Query kListIdle = {"tarn_token_idle",
                                 "SELECT " TOKEN_COLUMNS
                                 " FROM tokens WHERE GREATEST(stored_at, used_at) <= $1"};
constexpr pg::Query kListExpiring = {
    "tarn_token_expiring",
    "SELECT " TOKEN_COLUMNS
    " FROM tokens WHERE expires_at > $3 AND expires_at < $1 AND attention_code = 0 "
    "ORDER BY expires_at LIMIT $2"};
constexpr pg::Query kMarkToken = {
    "tarn_token_mark",
    "UPDATE tokens SET attention_code = $4, attention_status = $5, attention_detail = $6 "
    "WHERE uid = $1 AND social_type = $2 AND stored_at = $3"};
// The lease is timed by the server's clock, so the hosts' clocks need not
// agree. A claim that loses a race to another returns the row as it was
// before, free; the caller then asks again.
constexpr pg::Query kClaimRefresh = {
    "tarn_token_claim_refresh",
    "WITH clock AS (SELECT (extract(epoch FROM clock_timestamp()) * 1000)::bigint AS ms), "
    "taken AS (UPDATE tokens SET refresh_owner = $3, "
    "refresh_until = (SELECT ms FROM clock) + $4::bigint, refresh_error = 0 "
    "WHERE uid = $1 AND social_type = $2 AND refresh_until <= (SELECT ms FROM clock) "
    "RETURNING " TOKEN_COLUMNS
    ") "
    "SELECT " TOKEN_COLUMNS
    ", 1, 0, 0::bigint FROM taken UNION ALL "
    "SELECT " TOKEN_COLUMNS
    ", 0, refresh_error, refresh_until - (SELECT ms FROM clock) "
    "FROM tokens WHERE uid = $1 AND social_type = $2 AND NOT EXISTS (SELECT 1 FROM taken)"};
// A renewal keeps the account's name and link time and clears any mark.
constexpr pg::Query kFinishRefresh = {
    "tarn_token_finish_refresh",
    "UPDATE tokens SET access_token = $4, refresh_token = $5, stored_at = $6, used_at = $6, "
    "expires_at = $7, attention_code = 0, attention_status = 0, attention_detail = '', "
    "refresh_owner = '', refresh_until = 0, refresh_error = 0, key_id = $8 "
    "WHERE uid = $1 AND social_type = $2 AND refresh_owner = $3"};
constexpr pg::Query kFailRefresh = {
    "tarn_token_fail_refresh",
    "UPDATE tokens SET refresh_error = $4, "
    "refresh_until = (extract(epoch FROM clock_timestamp()) * 1000)::bigint + $5::bigint "
    "WHERE uid = $1 AND social_type = $2 AND refresh_owner = $3"};
// One statement: the unlink row exists exactly when a record went.
constexpr pg::Query kUnlinkToken = {
    "tarn_token_unlink",
    "WITH gone AS (DELETE FROM tokens WHERE uid = $1 AND social_type = $2 AND "
    "($9 = 0 OR (stored_at = $9 AND used_at = $10)) RETURNING uid) "
    "INSERT INTO unlinks (uid, social_type, unlinked_at, revocation, access_token, "
    "refresh_token, attempts, next_attempt_at) SELECT $1, $2, $3, $4, $5, $6, $7, $8 FROM gone "
    "RETURNING id"};
constexpr pg::Query kRecordUnlink = {
    "tarn_unlink_record",
    "INSERT INTO unlinks (uid, social_type, unlinked_at, revocation, access_token, "
    "refresh_token, attempts, next_attempt_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) "
    "RETURNING id"};
constexpr pg::Query kUpdateUnlink = {
    "tarn_unlink_update",
    "UPDATE unlinks SET revocation = $2, attempts = $3, next_attempt_at = $4, "
    "access_token = CASE WHEN $2 = 'pending' THEN access_token ELSE '\\x'::bytea END, "
    "refresh_token = CASE WHEN $2 = 'pending' THEN refresh_token ELSE '\\x'::bytea END "
    "WHERE id = $1"};
constexpr pg::Query kListUnlinks = {
    "tarn_unlink_list",
    "SELECT id, uid, social_type, unlinked_at, revocation, '\\x'::bytea, '\\x'::bytea, attempts, "
    "next_attempt_at FROM unlinks WHERE uid = $1 AND unlinked_at >= $2 "
    "ORDER BY unlinked_at DESC, id DESC"};
constexpr pg::Query kResealUnlink = {"tarn_unlink_reseal",
                                     "UPDATE unlinks SET access_token = $2, refresh_token = $3 "
                                     "WHERE id = $1 AND revocation = 'pending'"};
constexpr pg::Query kPruneUnlinks = {
    "tarn_unlink_prune", "DELETE FROM unlinks WHERE unlinked_at < $1 AND revocation != 'pending'"};
constexpr pg::Query kDueRevocations = {
    "tarn_unlink_due", "SELECT " UNLINK_COLUMNS
                       " FROM unlinks WHERE revocation = 'pending' AND next_attempt_at <= $1 "
                       "ORDER BY next_attempt_at LIMIT $2"};

// The columns ReadToken reads, first in every row it is given.
constexpr int kTokenColumns = 14;

void ReadToken(const pg::Result& r, int row, SealedToken* out) {
  out->uid = static_cast<unsigned int>(r.Int(row, 0));
  out->social_type = r.Text(row, 1);
  out->social_id = r.Text(row, 2);
  out->access_sealed = r.Bytes(row, 3);
  out->refresh_sealed = r.Bytes(row, 4);
  out->stored_at = r.Int(row, 5);
  out->used_at = r.Int(row, 6);
  out->name = r.Text(row, 7);
  out->linked_at = r.Int(row, 8);
  out->expires_at = r.Int(row, 9);
  out->attention.code = static_cast<int>(r.Int(row, 10));
  out->attention.status = static_cast<int>(r.Int(row, 11));
  out->attention.detail = r.Text(row, 12);
  out->key_id = r.Text(row, 13);
}

// What a failed statement answers; the message names no value.
Status Failed() { return Status::Failed("the token database failed"); }
Status Unreachable() { return Status::Unavailable("cannot reach the token database"); }
Status NoRecord() { return Status::NotFound("no such record"); }

tarn::Result<std::vector<SealedToken>> ReadTokens(const pg::Result& r) {
  if (!r.ok()) return Failed();
  std::vector<SealedToken> out;
  for (int row = 0; row < r.rows(); ++row) {
    SealedToken token;
    ReadToken(r, row, &token);
    out.push_back(std::move(token));
  }
  return out;
}

tarn::Result<std::vector<UnlinkRow>> ReadUnlinks(const pg::Result& r) {
  if (!r.ok()) return Failed();
  std::vector<UnlinkRow> out;
  for (int i = 0; i < r.rows(); ++i) {
    UnlinkRow row;
    row.id = r.Int(i, 0);
    row.uid = static_cast<unsigned int>(r.Int(i, 1));
    row.social_type = r.Text(i, 2);
    row.at = r.Int(i, 3);
    row.revocation = RevocationOf(r.Text(i, 4));
    row.access_sealed = r.Bytes(i, 5);
    row.refresh_sealed = r.Bytes(i, 6);
    row.attempts = static_cast<int>(r.Int(i, 7));
    row.next_attempt_at = r.Int(i, 8);
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<pg::Param> UnlinkParams(const UnlinkRow& row) {
  return {int64_t{row.uid},
          row.social_type,
          row.at,
          RevocationName(row.revocation),
          pg::Param::Binary(row.access_sealed),
          pg::Param::Binary(row.refresh_sealed),
          int64_t{row.attempts},
          row.next_attempt_at};
}

// SQLSTATE class 53: insufficient resources (53100: disk full).
bool IsFull(const pg::Result& r) { return r.sqlstate().rfind("53", 0) == 0; }

constexpr pg::Query kTouchToken = {
    "tarn_token_touch",
    "UPDATE tokens SET used_at = $3 WHERE uid = $1 AND social_type = $2 AND used_at < $4"};
constexpr pg::Query kDeleteToken = {"tarn_token_delete",
                                    "DELETE FROM tokens WHERE uid = $1 AND social_type = $2"};
constexpr pg::Query kRecordMessage = {
    "tarn_outbox_record",
    "INSERT INTO outbox (social_type, uid, from_id, to_id, message, links, sent_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id"};
// NULLIF: a row without a uid carries -1 here.
constexpr pg::Query kInsertAudit = {
    "tarn_account_audit_insert",
    "INSERT INTO account_audit (time_us, uid, user_name, network, action, outcome, request_id, "
    "client) VALUES ($1, NULLIF($2::bigint, -1), $3, $4, $5, $6, $7, $8)"};
constexpr pg::Query kListAudit = {
    "tarn_account_audit_list",
    "SELECT time_us, uid, user_name, network, action, outcome, request_id, client "
    "FROM account_audit WHERE time_us >= $1 AND "
    "($2 = '' OR user_name = $2 OR (user_name = '' AND uid = $4)) ORDER BY id LIMIT $3"};
constexpr pg::Query kProbeWrite = {
    "tarn_probe_write",
    "INSERT INTO write_probe (id, filler) VALUES (1, decode(repeat('00', 65536), 'hex')) "
    "ON CONFLICT (id) DO UPDATE SET filler = excluded.filler"};
constexpr pg::Query kProbeClear = {"tarn_probe_clear", "DELETE FROM write_probe"};
constexpr pg::Query kPurgeTokens = {
    "tarn_token_purge",
    "DELETE FROM tokens WHERE uid = $1 AND ($2 = '' OR social_type = $2) RETURNING social_type"};
// The longest the readiness look waits for a connection and its query.
constexpr int kProbeTimeoutMs = 1000;
// Unnamed: run once on a connection of its own.
constexpr pg::Query kProbe = {nullptr, "SELECT count(*) FROM tokens WHERE uid < 0"};
constexpr pg::Query kListMessages = {
    "tarn_outbox_list",
    "SELECT id, social_type, uid, from_id, to_id, message, links, sent_at FROM outbox "
    "ORDER BY id"};

class PgEngine final : public StoreEngine {
 public:
  explicit PgEngine(std::shared_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}

  Status SaveToken(const SealedToken& token, const ChangeRecords& with) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return Unreachable();
    const std::vector<pg::Param> params = {int64_t{token.uid},
                                           token.social_type,
                                           token.social_id,
                                           pg::Param::Binary(token.access_sealed),
                                           pg::Param::Binary(token.refresh_sealed),
                                           token.stored_at,
                                           token.name,
                                           token.linked_at,
                                           token.expires_at,
                                           token.key_id};
    if (with.audit.empty()) return Wrote(connection->Run(kSaveToken, params));
    if (with.audit.size() == 1) {
      const AccountAuditRow& row = with.audit[0];
      std::vector<pg::Param> audited = params;
      for (pg::Param p :
           {pg::Param(row.time_us), pg::Param(row.uid ? int64_t{*row.uid} : -1),
            pg::Param(row.user_name), pg::Param(row.network), pg::Param(row.action),
            pg::Param(row.outcome), pg::Param(row.request_id), pg::Param(row.client)}) {
        audited.push_back(std::move(p));
      }
      return Wrote(connection->Run(kSaveTokenAudited, audited));
    }
    return Settled(pg::InTransaction(*connection, [&]() -> Status {
      pg::Result saved = connection->Run(kSaveTokenReplaced, params);
      if (!saved.ok()) return Wrote(saved);
      return Records(*connection, with, saved.rows() == 1 && saved.Text(0, 0) == "t");
    }));
  }

  tarn::Result<SealedToken> FindToken(unsigned int uid, const std::string& social_type) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return Unreachable();
    pg::Result r = connection->Run(kFindToken, {int64_t{uid}, social_type});
    if (!r.ok()) return Failed();
    if (r.rows() == 0) return NoRecord();
    SealedToken found;
    ReadToken(r, 0, &found);
    return found;
  }

  tarn::Result<std::vector<SealedToken>> ListTokens(unsigned int uid) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return Unreachable();
    return ReadTokens(connection->Run(kListTokens, {int64_t{uid}}));
  }

  tarn::Result<std::map<std::string, int64_t>> CountByKey() override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return Unreachable();
    pg::Result r = connection->Run(kCountByKey);
    if (!r.ok()) return Failed();
    std::map<std::string, int64_t> counts;
    for (int row = 0; row < r.rows(); ++row) counts[r.Text(row, 0)] = r.Int(row, 1);
    return counts;
  }

  tarn::Result<std::vector<SealedToken>> ListSealed(const std::string& key_id, bool sealed_by,
                                                    unsigned int after_uid,
                                                    const std::string& after_type,
                                                    int limit) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return Unreachable();
    return ReadTokens(connection->Run(
        kListSealed,
        {key_id, int64_t{sealed_by ? 1 : 0}, int64_t{after_uid}, after_type, int64_t{limit}}));
  }

  Status ResealToken(const SealedToken& before, const SealedToken& after) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return Unreachable();
    pg::Result r =
        connection->Run(kResealToken, {int64_t{before.uid}, before.social_type, after.key_id,
                                       pg::Param::Binary(after.access_sealed),
                                       pg::Param::Binary(after.refresh_sealed), before.key_id,
                                       pg::Param::Binary(before.access_sealed),
                                       pg::Param::Binary(before.refresh_sealed)});
    if (!r.ok()) return Failed();
    return r.changed() > 0 ? Status::Ok() : NoRecord();
  }

  tarn::Result<std::vector<SealedToken>> ListIdle(int64_t cutoff) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return Unreachable();
    return ReadTokens(connection->Run(kListIdle, {cutoff}));
  }

  tarn::Result<std::vector<SealedToken>> ListExpiring(int64_t after, int64_t before,
                                                      int limit) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return Unreachable();
    return ReadTokens(connection->Run(kListExpiring, {before, int64_t{limit}, after}));
  }

  Status MarkToken(unsigned int uid, const std::string& social_type, int64_t stored_at,
                   const Attention& attention) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return Unreachable();
    pg::Result r =
        connection->Run(kMarkToken, {int64_t{uid}, social_type, stored_at, int64_t{attention.code},
                                     int64_t{attention.status}, attention.detail});
    return Wrote(r);
  }

  Status UnlinkToken(UnlinkRow& row, const ChangeRecords& with) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return Unreachable();
    std::vector<pg::Param> params = UnlinkParams(row);
    params.emplace_back(row.only_stored_at);
    params.emplace_back(row.only_used_at);
    bool found = false;
    Status done = pg::InTransaction(*connection, [&]() -> Status {
      pg::Result r = connection->Run(kUnlinkToken, params);
      if (!r.ok()) return Wrote(r);
      found = r.rows() > 0;
      if (!found) return Status::Ok();
      row.id = r.Int(0, 0);
      return Records(*connection, with);
    });
    if (!done.ok()) return Settled(done);
    return found ? Status::Ok() : NoRecord();
  }

  Status RecordUnlink(UnlinkRow& row) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return Unreachable();
    pg::Result r = connection->Run(kRecordUnlink, UnlinkParams(row));
    if (!r.ok() || r.rows() != 1) return Failed();
    row.id = r.Int(0, 0);
    return Status::Ok();
  }

  Status UpdateUnlink(const UnlinkRow& row, const ChangeRecords& with) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return Unreachable();
    const std::vector<pg::Param> params = {row.id, RevocationName(row.revocation),
                                           int64_t{row.attempts}, row.next_attempt_at};
    if (with.audit.empty()) return Wrote(connection->Run(kUpdateUnlink, params));
    return Settled(pg::InTransaction(*connection, [&]() -> Status {
      if (Status updated = Wrote(connection->Run(kUpdateUnlink, params)); !updated.ok())
        return updated;
      return Records(*connection, with);
    }));
  }

  tarn::Result<std::vector<UnlinkRow>> ListUnlinks(unsigned int uid, int64_t since) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return Unreachable();
    return ReadUnlinks(connection->Run(kListUnlinks, {int64_t{uid}, since}));
  }

  Status ResealUnlink(const UnlinkRow& row) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return Unreachable();
    pg::Result r = connection->Run(kResealUnlink, {row.id, pg::Param::Binary(row.access_sealed),
                                                   pg::Param::Binary(row.refresh_sealed)});
    return r.ok() ? Status::Ok() : Failed();
  }

  Status PruneUnlinks(int64_t before) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return Unreachable();
    return connection->Run(kPruneUnlinks, {before}).ok() ? Status::Ok() : Failed();
  }

  tarn::Result<std::vector<UnlinkRow>> DueRevocations(int64_t now, int limit) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return Unreachable();
    return ReadUnlinks(connection->Run(kDueRevocations, {now, int64_t{limit}}));
  }

  Status DeleteToken(unsigned int uid, const std::string& social_type) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return Unreachable();
    pg::Result r = connection->Run(kDeleteToken, {int64_t{uid}, social_type});
    if (!r.ok()) return Failed();
    return r.changed() > 0 ? Status::Ok() : NoRecord();
  }

  Status TouchToken(unsigned int uid, const std::string& social_type, int64_t now) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return Unreachable();
    pg::Result r =
        connection->Run(kTouchToken, {int64_t{uid}, social_type, now, now - kUseStampSeconds});
    return Wrote(r);
  }

  tarn::Result<ClaimedRecord> ClaimRefresh(unsigned int uid, const std::string& social_type,
                                           const std::string& owner, int64_t hold_ms) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return Unreachable();
    pg::Result r = connection->Run(kClaimRefresh, {int64_t{uid}, social_type, owner, hold_ms});
    if (!r.ok()) return Failed();
    if (r.rows() == 0) return NoRecord();
    ClaimedRecord found;
    ReadToken(r, 0, &found.token);
    found.claim.taken = r.Int(0, kTokenColumns) == 1;
    found.claim.failed_with = static_cast<int>(r.Int(0, kTokenColumns + 1));
    found.claim.wait_ms = r.Int(0, kTokenColumns + 2);
    return found;
  }

  Status FinishRefresh(const SealedToken& token, const std::string& owner) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return Unreachable();
    pg::Result r = connection->Run(
        kFinishRefresh,
        {int64_t{token.uid}, token.social_type, owner, pg::Param::Binary(token.access_sealed),
         pg::Param::Binary(token.refresh_sealed), token.stored_at, token.expires_at, token.key_id});
    if (!r.ok()) return Failed();
    return r.changed() > 0 ? Status::Ok() : NoRecord();
  }

  Status FailRefresh(unsigned int uid, const std::string& social_type, const std::string& owner,
                     int error, int64_t hold_ms) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return Unreachable();
    pg::Result r =
        connection->Run(kFailRefresh, {int64_t{uid}, social_type, owner, int64_t{error}, hold_ms});
    return r.ok() ? Status::Ok() : Failed();
  }

  Result<std::vector<std::string>> PurgeTokens(
      unsigned int uid, const std::string& social_type,
      const std::optional<AccountAuditRow>& each) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return Status::Unavailable("cannot reach the token database");
    std::vector<std::string> removed;
    // What it reports is exactly what it removed, and each removal's row.
    Status done = pg::InTransaction(*connection, [&]() -> Status {
      pg::Result r = connection->Run(kPurgeTokens, {int64_t{uid}, social_type});
      if (!r.ok()) return Wrote(r);
      for (int row = 0; row < r.rows(); ++row) removed.push_back(r.Text(row, 0));
      if (!each) return Status::Ok();
      ChangeRecords with;
      for (const std::string& network : removed) {
        with.audit.push_back(*each);
        with.audit.back().network = network;
      }
      return Records(*connection, with);
    });
    if (!done.ok()) return Status::Unavailable("cannot purge tokens");
    return removed;
  }

  tarn::Result<std::vector<AccountAuditRow>> ListAudit(const AccountAuditQuery& query) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return Unreachable();
    pg::Result r = connection->Run(kListAudit, {query.since_us, query.user_name, query.limit,
                                                query.uid ? int64_t{*query.uid} : int64_t{-1}});
    if (!r.ok()) return Failed();
    std::vector<AccountAuditRow> rows;
    for (int i = 0; i < r.rows(); ++i) {
      AccountAuditRow row;
      row.time_us = r.Int(i, 0);
      if (!r.null(i, 1)) row.uid = static_cast<unsigned int>(r.Int(i, 1));
      row.user_name = r.Text(i, 2);
      row.network = r.Text(i, 3);
      row.action = r.Text(i, 4);
      row.outcome = r.Text(i, 5);
      row.request_id = r.Text(i, 6);
      row.client = r.Text(i, 7);
      rows.push_back(std::move(row));
    }
    return rows;
  }

  Status Probe() override {
    tarn::Result<std::unique_ptr<pg::Connection>> connection =
        pool_->ConnectDedicated(kProbeTimeoutMs);
    bool answers = false;
    if (connection.ok()) {
      pg::Result r = (*connection)->Run(kProbe);
      answers = r.ok() && r.rows() == 1;
    }
    if (!answers) return Status::Unavailable("the token store does not answer");
    if (out_of_space_.load(std::memory_order_relaxed)) {
      // A write of some pages, committed, then removed.
      const bool wrote =
          (*connection)->Run(kProbeWrite).ok() && (*connection)->Run(kProbeClear).ok();
      if (!wrote) return Status::Unavailable("the token store cannot write: no space left");
      out_of_space_.store(false, std::memory_order_relaxed);
    }
    return Status::Ok();
  }

  Status RecordMessage(OutboxMessage& message) override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return Unreachable();
    pg::Result r = connection->Run(
        kRecordMessage, {message.social_type, int64_t{message.uid}, message.from, message.to,
                         message.message, message.links, message.sent_at});
    if (!r.ok()) return Wrote(r);
    if (r.rows() != 1) return Failed();
    message.id = r.Int(0, 0);
    return Status::Ok();
  }

  tarn::Result<std::vector<OutboxMessage>> ListMessages() override {
    pg::Pool::Lease connection = pool_->Acquire();
    if (!connection) return Unreachable();
    pg::Result r = connection->Run(kListMessages);
    if (!r.ok()) return Failed();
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
  // Ok when `r` ran; else the failure, a full disk remembered until the
  // readiness look writes again.
  Status Wrote(const pg::Result& r) {
    if (r.ok()) return Status::Ok();
    if (!IsFull(r)) return Failed();
    out_of_space_.store(true, std::memory_order_relaxed);
    return NoSpace();
  }
  Status Records(pg::Connection& connection, const ChangeRecords& with, bool replaced = false) {
    for (const AccountAuditRow& row : with.audit) {
      const bool save = row.action == kSaveAction;
      pg::Result r = connection.Run(
          kInsertAudit, {row.time_us, row.uid ? int64_t{*row.uid} : int64_t{-1}, row.user_name,
                         row.network, save && replaced ? std::string(kReplaceAction) : row.action,
                         row.outcome, row.request_id, row.client});
      if (!r.ok()) return Wrote(r);
    }
    return Status::Ok();
  }
  // A transaction's outcome as the engine answers it.
  static Status Settled(const Status& done) {
    if (done.ok() || done.message() == NoSpace().message()) return done;
    return Failed();
  }
  static Status NoSpace() {
    return Status::Unavailable("the token database failed: no space left");
  }

  std::shared_ptr<pg::Pool> pool_;
  std::atomic<bool> out_of_space_{false};
};

}  // namespace

const std::vector<const char*>& PgStoreMigrations() { return kMigrations; }

std::shared_ptr<StoreEngine> PgStoreEngine(std::shared_ptr<pg::Pool> pool) {
  return std::make_shared<PgEngine>(std::move(pool));
}

}  // namespace tarn::service
