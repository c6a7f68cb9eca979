// The SQLite engine: one file, reached through a pool of connections. Its
// writes of several statements wait for one another in this process and are
// committed together (storage::Rows::Write); what both engines do alike is
// in rows_engine.cc.
#include <chrono>
#include <utility>

#include "base/clock.h"
#include "service/store/rows_engine.h"
#include "service/store/store_engine.h"
#include "storage/rows.h"
#include "storage/sqlite/sqlite.h"

namespace tarn::service {
namespace {

// The longest the readiness look waits for a lock.
constexpr int kProbeTimeoutMs = 1000;
// The readiness look's write after the disk was full: some pages, removed.
constexpr const char* kProbeWrite =
    "INSERT OR REPLACE INTO write_probe (id, filler) VALUES (1, zeroblob(65536)); "
    "DELETE FROM write_probe;";

// Version i+1 of the service's tables on SQLite is step i. Files written
// before versions were recorded per part kept it in PRAGMA user_version, which
// the steps still set.
const std::vector<const char*> kMigrations = {
    R"sql(
CREATE TABLE tokens (
  uid           INTEGER NOT NULL,
  social_type   TEXT    NOT NULL,
  social_id     TEXT    NOT NULL,
  access_token  BLOB    NOT NULL,
  refresh_token BLOB    NOT NULL,
  stored_at     INTEGER NOT NULL,
  PRIMARY KEY (uid, social_type)
) WITHOUT ROWID;
CREATE TABLE outbox (
  id          INTEGER PRIMARY KEY AUTOINCREMENT,
  social_type TEXT    NOT NULL,
  uid         INTEGER NOT NULL,
  from_id     TEXT    NOT NULL,
  to_id       TEXT    NOT NULL,
  message     TEXT    NOT NULL,
  links       TEXT    NOT NULL,
  sent_at     INTEGER NOT NULL
);
PRAGMA user_version = 1;
)sql",
    // When each record was last used; 0 for records not used since.
    R"sql(
ALTER TABLE tokens ADD COLUMN used_at INTEGER NOT NULL DEFAULT 0;
PRAGMA user_version = 2;
)sql",
    // The account's name and link time, the token's expiry, why a record
    // needs its user; unlinked accounts and their revocations.
    R"sql(
ALTER TABLE tokens ADD COLUMN name TEXT NOT NULL DEFAULT '';
ALTER TABLE tokens ADD COLUMN linked_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE tokens ADD COLUMN expires_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE tokens ADD COLUMN attention_code INTEGER NOT NULL DEFAULT 0;
ALTER TABLE tokens ADD COLUMN attention_status INTEGER NOT NULL DEFAULT 0;
ALTER TABLE tokens ADD COLUMN attention_detail TEXT NOT NULL DEFAULT '';
UPDATE tokens SET linked_at = stored_at;
CREATE TABLE unlinks (
  id              INTEGER PRIMARY KEY AUTOINCREMENT,
  uid             INTEGER NOT NULL,
  social_type     TEXT    NOT NULL,
  unlinked_at     INTEGER NOT NULL,
  revocation      TEXT    NOT NULL,
  access_token    BLOB    NOT NULL,
  refresh_token   BLOB    NOT NULL,
  attempts        INTEGER NOT NULL,
  next_attempt_at INTEGER NOT NULL
);
CREATE INDEX unlinks_by_user ON unlinks (uid, unlinked_at);
CREATE INDEX unlinks_due ON unlinks (revocation, next_attempt_at);
PRAGMA user_version = 3;
)sql",
    // The refresh lease: who renews the record, until when (milliseconds
    // since the epoch), and how the last attempt failed.
    R"sql(
ALTER TABLE tokens ADD COLUMN refresh_owner TEXT NOT NULL DEFAULT '';
ALTER TABLE tokens ADD COLUMN refresh_until INTEGER NOT NULL DEFAULT 0;
ALTER TABLE tokens ADD COLUMN refresh_error INTEGER NOT NULL DEFAULT 0;
PRAGMA user_version = 4;
)sql",
    // Which master key sealed each record; "" for records sealed before
    // records said so (by the single key of those builds).
    R"sql(
ALTER TABLE tokens ADD COLUMN key_id TEXT NOT NULL DEFAULT '';
CREATE INDEX tokens_by_key ON tokens (key_id, uid, social_type);
PRAGMA user_version = 5;
)sql",
    // The account trail, written in the transaction of each change, and the
    // row the readiness look writes after the disk was found full.
    R"sql(
CREATE TABLE account_audit (
  id         INTEGER PRIMARY KEY AUTOINCREMENT,
  time_us    INTEGER NOT NULL,
  uid        INTEGER,
  user_name  TEXT    NOT NULL,
  network    TEXT    NOT NULL,
  action     TEXT    NOT NULL,
  outcome    TEXT    NOT NULL,
  request_id TEXT    NOT NULL,
  client     TEXT    NOT NULL
);
CREATE INDEX account_audit_by_time ON account_audit (time_us);
CREATE TRIGGER account_audit_no_update BEFORE UPDATE ON account_audit
  BEGIN SELECT RAISE(ABORT, 'the account trail is append-only'); END;
CREATE TRIGGER account_audit_no_delete BEFORE DELETE ON account_audit
  BEGIN SELECT RAISE(ABORT, 'the account trail is append-only'); END;
CREATE TABLE write_probe (id INTEGER PRIMARY KEY, filler BLOB NOT NULL);
PRAGMA user_version = 6;
)sql",
    // The events for the operator's endpoints, written with each change,
    // and their delivery: the claim of the attempt under way (whose, until
    // when, milliseconds), the next attempt, the last outcome. Rows are
    // only appended while events are pending, so the rowid alone keeps
    // their order (no AUTOINCREMENT, whose counter is one more write).
    R"sql(
CREATE TABLE events (
  id              INTEGER PRIMARY KEY,
  event_id        TEXT    NOT NULL CHECK (event_id <> ''),
  type            TEXT    NOT NULL,
  uid             INTEGER NOT NULL,
  network         TEXT    NOT NULL,
  payload         TEXT    NOT NULL,
  created_us      INTEGER NOT NULL,
  state           TEXT    NOT NULL,
  attempts        INTEGER NOT NULL,
  next_attempt_ms INTEGER NOT NULL,
  claim_owner     TEXT    NOT NULL,
  claim_until_ms  INTEGER NOT NULL,
  last_outcome    TEXT    NOT NULL
);
CREATE INDEX events_pending ON events (id) WHERE state = 'pending';
PRAGMA user_version = 7;
)sql",
    // --- The operator's view: when a record was first marked, the marked
    // records by that time, the records by network for the counts.
    R"sql(
ALTER TABLE tokens ADD COLUMN attention_at INTEGER NOT NULL DEFAULT 0;
CREATE INDEX tokens_needing_attention ON tokens (attention_at, uid, social_type)
  WHERE attention_code <> 0;
CREATE INDEX tokens_by_network ON tokens (social_type, attention_code);
CREATE TABLE refresh_counts (
  social_type TEXT    NOT NULL,
  hour        INTEGER  NOT NULL,
  ok          INTEGER  NOT NULL,
  failed      INTEGER  NOT NULL,
  PRIMARY KEY (social_type, hour)
);
PRAGMA user_version = 8;
)sql",
    // --- End of the operator's view.
    // The operator's view of the events: the undelivered ones counted by
    // state and network, and one found by its id to be sent again.
    R"sql(
CREATE INDEX events_undelivered ON events (state, network) WHERE state IN ('pending', 'dead');
CREATE INDEX events_by_event_id ON events (event_id);
PRAGMA user_version = 9;
)sql",
    // The page an event adds to its change is the table's alone: the queue
    // in order is the table from a low mark on (see event_rows.cc); an event
    // is indexed by id, or among the dead, once it leaves the queue.
    R"sql(
DROP INDEX events_pending;
DROP INDEX events_undelivered;
DROP INDEX events_by_event_id;
CREATE INDEX events_dead ON events (network) WHERE state = 'dead';
CREATE INDEX events_by_event_id ON events (event_id) WHERE state <> 'pending';
CREATE TABLE events_low (
  one INTEGER PRIMARY KEY CHECK (one = 1),
  low INTEGER NOT NULL
);
INSERT INTO events_low VALUES (1, coalesce((SELECT min(id) FROM events WHERE state = 'pending'),
                                           (SELECT max(id) FROM events), 0));
PRAGMA user_version = 10;
)sql",
};

constexpr const char* kLookToken =
    "SELECT attention_code FROM tokens WHERE uid = ?1 AND social_type = ?2";
constexpr const char* kUnlinkDelete =
    "DELETE FROM tokens WHERE uid = ?1 AND social_type = ?2 AND "
    "(?3 = 0 OR (stored_at = ?3 AND used_at = ?4))";
// One host uses the file, so the lease is timed by its clock.
constexpr const char* kClaimTake =
    "UPDATE tokens SET refresh_owner = ?3, refresh_until = ?4, refresh_error = 0 "
    "WHERE uid = ?1 AND social_type = ?2 AND refresh_until <= ?5 "
    "RETURNING " TARN_TOKEN_COLUMNS ", 1, 0, 0";
constexpr const char* kClaimLook = "SELECT " TARN_TOKEN_COLUMNS
                                   ", 0, refresh_error, refresh_until - ?3 FROM tokens "
                                   "WHERE uid = ?1 AND social_type = ?2";
constexpr const char* kProbe = "SELECT count(*) FROM tokens WHERE uid < 0";

class SqliteEngine final : public RowsEngine {
 public:
  explicit SqliteEngine(std::shared_ptr<sqlite::Pool> database)
      : RowsEngine(storage::Rows(database)), database_(std::move(database)) {}

  Status SaveToken(const SealedToken& token, const ChangeRecords& with) override {
    storage::Link link = rows_.Acquire();
    if (!link) return Unreachable();
    bool replaced = false;
    bool was_marked = false;
    Status done = rows_.Write(link, [&](storage::Link& tx) -> Status {
      if (!with.empty()) {
        storage::Statement look = tx.Run(storage::SqliteOnly(kLookToken));
        replaced = look.Int(token.uid).Text(token.social_type).Next();
        was_marked = replaced && look.ColumnInt64(0) != 0;
        if (!look.ok()) return Wrote(look);
      }
      if (Status saved = SaveRow(tx, token); !saved.ok()) return saved;
      return InsertRecords(tx, with, replaced, was_marked);
    });
    return Settled(done);
  }

  Status UnlinkToken(UnlinkRow& row, const ChangeRecords& with) override {
    storage::Link link = rows_.Acquire();
    if (!link) return Unreachable();
    bool found = false;
    Status done = rows_.Write(link, [&](storage::Link& tx) -> Status {
      storage::Statement st = tx.Run(storage::SqliteOnly(kUnlinkDelete));
      st.Int(row.uid).Text(row.social_type).Int(row.only_stored_at).Int(row.only_used_at);
      if (!st.Execute()) return Wrote(st);
      found = st.changes() > 0;
      if (!found) return Status::Ok();
      if (!InsertUnlink(tx, row)) return StepFailed(*tx.sqlite());
      return InsertRecords(tx, with);
    });
    if (!done.ok()) return Settled(done);
    return found ? Status::Ok() : NoRecord();
  }

  Status UpdateUnlink(const UnlinkRow& row, const ChangeRecords& with) override {
    storage::Link link = rows_.Acquire();
    if (!link) return Unreachable();
    return Settled(rows_.Write(link, [&](storage::Link& tx) -> Status {
      if (Status updated = UpdateUnlinkRow(tx, row); !updated.ok()) return updated;
      return InsertRecords(tx, with);
    }));
  }

  Result<ClaimedRecord> ClaimRefresh(unsigned int uid, const std::string& social_type,
                                     const std::string& owner, int64_t hold_ms) override {
    storage::Link link = rows_.Acquire();
    if (!link) return Unreachable();
    const int64_t now = NowMs();
    storage::Statement take = link.Run(storage::SqliteOnly(kClaimTake));
    take.Int(uid).Text(social_type).Text(owner).Int(now + hold_ms).Int(now);
    if (take.Next()) {
      ClaimedRecord found = ReadClaim(take);
      if (take.Next() || !take.ok()) return Failed();
      return found;
    }
    if (!take.ok()) return Failed();
    storage::Statement look = link.Run(storage::SqliteOnly(kClaimLook));
    if (!look.Int(uid).Text(social_type).Int(now).Next()) return look.ok() ? NoRecord() : Failed();
    return ReadClaim(look);
  }

  Result<std::vector<std::string>> PurgeTokens(
      unsigned int uid, const std::string& social_type, const std::optional<AccountAuditRow>& each,
      const std::function<std::vector<EventRow>(const std::string&)>& events) override {
    storage::Link link = rows_.Acquire();
    if (!link) return Unreachable();
    std::vector<std::string> removed;
    // What it reports is exactly what it removed, and each removal's row.
    Status done = rows_.Write(link, [&](storage::Link& tx) -> Status {
      return PurgeRows(tx, uid, social_type, each, events, &removed);
    });
    if (!done.ok()) return Status::Unavailable("cannot purge tokens: " + Settled(done).message());
    return removed;
  }

  Status Probe() override {
    Result<std::unique_ptr<sqlite::Connection>> connection =
        sqlite::Connection::Open(database_->path(), false, kProbeTimeoutMs, nullptr);
    bool answers = false;
    if (connection.ok()) {
      sqlite::Statement st = (*connection)->Prepare(kProbe);
      answers = st.Step() == SQLITE_ROW;
    }
    if (!answers) return Status::Unavailable("the token store does not answer");
    if (out_of_space_.load(std::memory_order_relaxed)) {
      if (!sqlite::WritesAgain(**connection, database_->path(), kProbeWrite)) {
        return Status::Unavailable("the token store cannot write: no space left");
      }
      out_of_space_.store(false, std::memory_order_relaxed);
    }
    return Status::Ok();
  }

 private:
  // The failure of the statement that just failed on `connection`; a full
  // disk is remembered until the readiness look writes again.
  Status StepFailed(const sqlite::Connection& connection) {
    if (!sqlite::OutOfSpace(connection)) return Failed();
    out_of_space_.store(true, std::memory_order_relaxed);
    return NoSpace();
  }

  // A transaction's outcome as the engine answers it: a COMMIT refused for
  // lack of space says so only in its text.
  Status Settled(const Status& done) {
    if (done.ok()) return done;
    if (done.message() == NoSpace().message() || done.message() == sqlite3_errstr(SQLITE_FULL)) {
      out_of_space_.store(true, std::memory_order_relaxed);
      return NoSpace();
    }
    return Failed();
  }

  // Shared, so the pool lives at least as long as the engine.
  std::shared_ptr<sqlite::Pool> database_;
};

}  // namespace

// A step's place in the list is its version, so new steps go at the end; inserting or reordering
// would renumber those already applied to existing files.
const std::vector<const char*>& SqliteStoreMigrations() { return kMigrations; }

// Creates no tables itself: the pool's file must already have been brought up to the latest step.
std::shared_ptr<StoreEngine> SqliteStoreEngine(std::shared_ptr<sqlite::Pool> pool) {
  return std::make_shared<SqliteEngine>(std::move(pool));
}

}  // namespace tarn::service
