// The PostgreSQL engine: the token records and the outbox in a database that
// several hosts share. Its changes are one statement each where they can be;
// what both engines do alike is in rows_engine.cc.
#include <algorithm>

#include "service/store/rows_engine.h"
#include "service/store/store_engine.h"
#include "storage/pg/pool.h"
#include "storage/rows.h"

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
    // The events for the operator's endpoints, written with each change,
    // and their delivery: the claim of the attempt under way (whose, until
    // when, milliseconds), the next attempt, the last outcome.
    R"sql(
CREATE TABLE events (
  id              BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  event_id        TEXT    NOT NULL CHECK (event_id <> ''),
  type            TEXT    NOT NULL,
  uid             BIGINT  NOT NULL,
  network         TEXT    NOT NULL,
  payload         TEXT    NOT NULL,
  created_us      BIGINT  NOT NULL,
  state           TEXT    NOT NULL,
  attempts        INTEGER NOT NULL,
  next_attempt_ms BIGINT  NOT NULL,
  claim_owner     TEXT    NOT NULL,
  claim_until_ms  BIGINT  NOT NULL,
  last_outcome    TEXT    NOT NULL
);
CREATE INDEX events_pending ON events (id) WHERE state = 'pending';
)sql",
    // --- The operator's view: when a record was first marked, the marked
    // records by that time, the records by network for the counts.
    R"sql(
ALTER TABLE tokens ADD COLUMN attention_at BIGINT NOT NULL DEFAULT 0;
CREATE INDEX tokens_needing_attention ON tokens (attention_at, uid, social_type)
  WHERE attention_code <> 0;
CREATE INDEX tokens_by_network ON tokens (social_type, attention_code);
CREATE TABLE refresh_counts (
  social_type TEXT    NOT NULL,
  hour        BIGINT  NOT NULL,
  ok          BIGINT  NOT NULL,
  failed      BIGINT  NOT NULL,
  PRIMARY KEY (social_type, hour)
);
)sql",
    // --- End of the operator's view.
    // The operator's view of the events: the undelivered ones counted by
    // state and network, and one found by its id to be sent again.
    R"sql(
CREATE INDEX events_undelivered ON events (state, network) WHERE state IN ('pending', 'dead');
CREATE INDEX events_by_event_id ON events (event_id);
)sql",
    // The pending events by user (with their network, for the counts) for
    // the claim's look for an older one; an event is indexed by id, or among
    // the dead, once it leaves the queue.
    R"sql(
DROP INDEX events_undelivered;
DROP INDEX events_by_event_id;
CREATE INDEX events_pending_by_user ON events (uid, id) INCLUDE (network) WHERE state = 'pending';
CREATE INDEX events_dead ON events (network) WHERE state = 'dead';
CREATE INDEX events_by_event_id ON events (event_id) WHERE state <> 'pending';
)sql",
};

// A row written by the insert has no xmax; one the update replaced has.
constexpr storage::Sql kSaveTokenReplaced =
    storage::PostgresOnly("tarn_token_save_replaced", TARN_SAVE_TOKEN("$") " RETURNING xmax <> 0");
// The save and its one audit row in one statement (a kSaveAction row named
// kReplaceAction when a record was replaced). NULLIF: a row without a uid
// carries -1 here.
constexpr storage::Sql kSaveTokenAudited = storage::PostgresOnly(
    "tarn_token_save_audited",
    "WITH saved AS (" TARN_SAVE_TOKEN("$") " RETURNING xmax <> 0 AS replaced) "
    "INSERT INTO account_audit (time_us, uid, user_name, network, action, outcome, request_id, "
    "client) SELECT $11, NULLIF($12::bigint, -1), $13, $14, "
    "CASE WHEN replaced AND $15 = 'token_save' THEN 'token_replace' ELSE $15 END, $16, $17, $18 "
    "FROM saved");
// The same with up to kSaveEventSlots events of the saved account, each
// written as its condition ($23, $28, $33: always, new, replaced, marked,
// or none for a slot left empty) says of the record the save found (`old`,
// read in the statement's snapshot, before the save).
constexpr int kSaveEventSlots = 3;
constexpr storage::Sql kSaveTokenEvented = storage::PostgresOnly(
    "tarn_token_save_evented",
    "WITH old AS (SELECT attention_code <> 0 AS marked FROM tokens WHERE uid = $1 AND "
    "social_type = $2), saved AS (" TARN_SAVE_TOKEN("$") " RETURNING xmax <> 0 AS replaced), "
    "audited AS (INSERT INTO account_audit (time_us, uid, user_name, network, action, outcome, "
    "request_id, client) SELECT $11, NULLIF($12::bigint, -1), $13, $14, "
    "CASE WHEN replaced AND $15 = 'token_save' THEN 'token_replace' ELSE $15 END, $16, $17, $18 "
    "FROM saved) "
    "INSERT INTO events (event_id, type, uid, network, payload, created_us, state, attempts, "
    "next_attempt_ms, claim_owner, claim_until_ms, last_outcome) "
    "SELECT e.id, e.type, $1, $2, e.payload, e.at, 'pending', 0, 0, '', 0, '' FROM saved, "
    "(VALUES ($19, $20, $21, $22::bigint, $23), ($24, $25, $26, $27::bigint, $28), "
    "($29, $30, $31, $32::bigint, $33)) AS e(id, type, payload, at, cond) "
    "WHERE e.cond = 'always' OR (e.cond = 'new' AND NOT saved.replaced) OR "
    "(e.cond = 'replaced' AND saved.replaced) OR "
    "(e.cond = 'marked' AND saved.replaced AND EXISTS (SELECT 1 FROM old WHERE marked))");
constexpr storage::Sql kLookMark = storage::PostgresOnly(
    "tarn_token_look_mark",
    "SELECT attention_code <> 0 FROM tokens WHERE uid = $1 AND social_type = $2");

const char* ConditionName(EventWhen when) {
  switch (when) {
    case EventWhen::kAlways:
      return "always";
    case EventWhen::kIfNew:
      return "new";
    case EventWhen::kIfReplaced:
      return "replaced";
    case EventWhen::kIfWasMarked:
      return "marked";
  }
  return "always";
}

// The lease is timed by the server's clock, so the hosts' clocks need not
// agree. A claim that loses a race to another returns the row as it was
// before, free; the caller then asks again.
constexpr storage::Sql kClaimRefresh = storage::PostgresOnly(
    "tarn_token_claim_refresh",
    "WITH clock AS (SELECT (extract(epoch FROM clock_timestamp()) * 1000)::bigint AS ms), "
    "taken AS (UPDATE tokens SET refresh_owner = $3, "
    "refresh_until = (SELECT ms FROM clock) + $4::bigint, refresh_error = 0 "
    "WHERE uid = $1 AND social_type = $2 AND refresh_until <= (SELECT ms FROM clock) "
    "RETURNING " TARN_TOKEN_COLUMNS
    ") "
    "SELECT " TARN_TOKEN_COLUMNS
    ", 1, 0, 0::bigint FROM taken UNION ALL "
    "SELECT " TARN_TOKEN_COLUMNS
    ", 0, refresh_error, refresh_until - (SELECT ms FROM clock) "
    "FROM tokens WHERE uid = $1 AND social_type = $2 AND NOT EXISTS (SELECT 1 FROM taken)");
// One statement: the unlink row exists exactly when a record went.
constexpr storage::Sql kUnlinkToken = storage::PostgresOnly(
    "tarn_token_unlink",
    "WITH gone AS (DELETE FROM tokens WHERE uid = $1 AND social_type = $2 AND "
    "($9 = 0 OR (stored_at = $9 AND used_at = $10)) RETURNING uid) "
    "INSERT INTO unlinks (uid, social_type, unlinked_at, revocation, access_token, "
    "refresh_token, attempts, next_attempt_at) SELECT $1, $2, $3, $4, $5, $6, $7, $8 FROM gone "
    "RETURNING id");
constexpr pg::Query kProbeWrite = {
    "tarn_probe_write",
    "INSERT INTO write_probe (id, filler) VALUES (1, decode(repeat('00', 65536), 'hex')) "
    "ON CONFLICT (id) DO UPDATE SET filler = excluded.filler"};
constexpr pg::Query kProbeClear = {"tarn_probe_clear", "DELETE FROM write_probe"};
// The longest the readiness look waits for a connection and its query.
constexpr int kProbeTimeoutMs = 1000;
// Unnamed: run once on a connection of its own.
constexpr pg::Query kProbe = {nullptr, "SELECT count(*) FROM tokens WHERE uid < 0"};

class PgEngine final : public RowsEngine {
 public:
  explicit PgEngine(std::shared_ptr<pg::Pool> pool)
      : RowsEngine(storage::Rows(pool)), pool_(std::move(pool)) {}

  Status SaveToken(const SealedToken& token, const ChangeRecords& with) override {
    storage::Link link = rows_.Acquire();
    if (!link) return Unreachable();
    if (with.empty()) return SaveRow(link, token);
    const bool own_events =
        with.events.size() <= kSaveEventSlots &&
        std::all_of(with.events.begin(), with.events.end(), [&](const EventRow& e) {
          return e.uid == token.uid && e.network == token.social_type;
        });
    if (with.audit.size() == 1 && own_events) {
      const AccountAuditRow& row = with.audit[0];
      storage::Statement st = link.Run(with.events.empty() ? kSaveTokenAudited : kSaveTokenEvented);
      BindSave(st, token);
      st.Int(row.time_us)
          .Int(row.uid ? int64_t{*row.uid} : -1)
          .Text(row.user_name)
          .Text(row.network)
          .Text(row.action)
          .Text(row.outcome)
          .Text(row.request_id)
          .Text(row.client);
      if (!with.events.empty()) {
        for (size_t i = 0; i < kSaveEventSlots; ++i) {
          const bool used = i < with.events.size();
          const EventRow& e = used ? with.events[i] : with.events[0];
          st.Text(e.event_id).Text(e.type).Text(e.payload).Int(e.created_us);
          st.Text(used ? ConditionName(e.when) : "none");
        }
      }
      st.Execute();
      return Wrote(st);
    }
    return Settled(link.InTransaction([&]() -> Status {
      bool was_marked = false;
      if (!with.events.empty()) {
        storage::Statement look = link.Run(kLookMark);
        was_marked =
            look.Int(token.uid).Text(token.social_type).Next() && look.ColumnText(0) == "t";
        if (!look.ok()) return Wrote(look);
      }
      storage::Statement saved = link.Run(kSaveTokenReplaced);
      BindSave(saved, token);
      const bool row = saved.Next();
      if (!saved.ok()) return Wrote(saved);
      return InsertRecords(link, with, row && saved.ColumnText(0) == "t", was_marked);
    }));
  }

  Status UnlinkToken(UnlinkRow& row, const ChangeRecords& with) override {
    storage::Link link = rows_.Acquire();
    if (!link) return Unreachable();
    bool found = false;
    Status done = link.InTransaction([&]() -> Status {
      storage::Statement st = link.Run(kUnlinkToken);
      BindUnlink(st, row);
      st.Int(row.only_stored_at).Int(row.only_used_at);
      found = st.Next();
      if (!st.ok()) return Wrote(st);
      if (!found) return Status::Ok();
      row.id = st.ColumnInt64(0);
      return InsertRecords(link, with);
    });
    if (!done.ok()) return Settled(done);
    return found ? Status::Ok() : NoRecord();
  }

  Status UpdateUnlink(const UnlinkRow& row, const ChangeRecords& with) override {
    storage::Link link = rows_.Acquire();
    if (!link) return Unreachable();
    if (with.empty()) return UpdateUnlinkRow(link, row);
    return Settled(link.InTransaction([&]() -> Status {
      if (Status updated = UpdateUnlinkRow(link, row); !updated.ok()) return updated;
      return InsertRecords(link, with);
    }));
  }

  Result<ClaimedRecord> ClaimRefresh(unsigned int uid, const std::string& social_type,
                                     const std::string& owner, int64_t hold_ms) override {
    storage::Link link = rows_.Acquire();
    if (!link) return Unreachable();
    storage::Statement st = link.Run(kClaimRefresh);
    if (!st.Int(uid).Text(social_type).Text(owner).Int(hold_ms).Next()) {
      return st.ok() ? NoRecord() : Failed();
    }
    return ReadClaim(st);
  }

  Result<std::vector<std::string>> PurgeTokens(
      unsigned int uid, const std::string& social_type, const std::optional<AccountAuditRow>& each,
      const std::function<std::vector<EventRow>(const std::string&)>& events) override {
    storage::Link link = rows_.Acquire();
    if (!link) return Unreachable();
    std::vector<std::string> removed;
    // What it reports is exactly what it removed, and each removal's row.
    Status done = link.InTransaction(
        [&]() -> Status { return PurgeRows(link, uid, social_type, each, events, &removed); });
    if (!done.ok()) return Status::Unavailable("cannot purge tokens");
    return removed;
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

 private:
  // A transaction's outcome as the engine answers it.
  static Status Settled(const Status& done) {
    if (done.ok() || done.message() == NoSpace().message()) return done;
    return Failed();
  }

  // Shared ownership keeps the pool alive for as long as the engine exists.
  std::shared_ptr<pg::Pool> pool_;
};

}  // namespace

// Only hands out the list; PgStoreEngine does not apply it. The engine's statements use columns up
// to the last step, so the schema must be at that version before they run.
const std::vector<const char*>& PgStoreMigrations() { return kMigrations; }

// Does not touch the database, so an unreachable server shows only in the first call on the
// engine.
std::shared_ptr<StoreEngine> PgStoreEngine(std::shared_ptr<pg::Pool> pool) {
  return std::make_shared<PgEngine>(std::move(pool));
}

}  // namespace tarn::service
