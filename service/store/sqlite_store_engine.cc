// The SQLite engine: one file, reached through a pool of connections.
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "service/store/store_engine.h"
#include "storage/sqlite/sqlite.h"

namespace tarn::service {
namespace {

using sqlite::Connection;
using sqlite::Statement;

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
};

#define TOKEN_COLUMNS                                                                    \
  "uid, social_type, social_id, access_token, refresh_token, stored_at, used_at, name, " \
  "linked_at, expires_at, attention_code, attention_status, attention_detail, key_id"

void ReadToken(const Statement& st, SealedToken* out) {
  out->uid = static_cast<unsigned int>(st.ColumnInt64(0));
  out->social_type = st.ColumnText(1);
  out->social_id = st.ColumnText(2);
  out->access_sealed = st.ColumnBlob(3);
  out->refresh_sealed = st.ColumnBlob(4);
  out->stored_at = st.ColumnInt64(5);
  out->used_at = st.ColumnInt64(6);
  out->name = st.ColumnText(7);
  out->linked_at = st.ColumnInt64(8);
  out->expires_at = st.ColumnInt64(9);
  out->attention.code = static_cast<int>(st.ColumnInt64(10));
  out->attention.status = static_cast<int>(st.ColumnInt64(11));
  out->attention.detail = st.ColumnText(12);
  out->key_id = st.ColumnText(13);
}

// The columns ReadToken reads, first in every row it is given.
constexpr int kTokenColumns = 14;

// Columns: those of ReadToken, then taken, failed_with, wait_ms.
ClaimedRecord ReadClaim(const Statement& st) {
  ClaimedRecord found;
  ReadToken(st, &found.token);
  found.claim.taken = st.ColumnInt64(kTokenColumns) == 1;
  found.claim.failed_with = static_cast<int>(st.ColumnInt64(kTokenColumns + 1));
  found.claim.wait_ms = st.ColumnInt64(kTokenColumns + 2);
  return found;
}

// What a failed statement answers; the message names no value.
Status Failed() { return Status::Failed("the token database failed"); }
Status Unreachable() { return Status::Unavailable("cannot open the token database"); }
Status NoRecord() { return Status::NotFound("no such record"); }

Result<std::vector<SealedToken>> ReadTokens(Statement& st) {
  std::vector<SealedToken> out;
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) {
    SealedToken token;
    ReadToken(st, &token);
    out.push_back(std::move(token));
  }
  if (rc != SQLITE_DONE) return Failed();
  return out;
}

Result<std::vector<UnlinkRow>> ReadUnlinks(Statement& st) {
  std::vector<UnlinkRow> out;
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) {
    UnlinkRow row;
    row.id = st.ColumnInt64(0);
    row.uid = static_cast<unsigned int>(st.ColumnInt64(1));
    row.social_type = st.ColumnText(2);
    row.at = st.ColumnInt64(3);
    row.revocation = RevocationOf(st.ColumnText(4));
    row.access_sealed = st.ColumnBlob(5);
    row.refresh_sealed = st.ColumnBlob(6);
    row.attempts = static_cast<int>(st.ColumnInt64(7));
    row.next_attempt_at = st.ColumnInt64(8);
    out.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return Failed();
  return out;
}

bool InsertAudit(Connection& connection, const AccountAuditRow& row, const std::string& action) {
  Statement st = connection.Prepare(
      "INSERT INTO account_audit (time_us, uid, user_name, network, action, outcome, "
      "request_id, client) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  // A missing uid stays NULL.
  return st.valid() && st.BindInt64(1, row.time_us) &&
         (!row.uid || st.BindInt64(2, static_cast<int64_t>(*row.uid))) &&
         st.BindText(3, row.user_name) && st.BindText(4, row.network) && st.BindText(5, action) &&
         st.BindText(6, row.outcome) && st.BindText(7, row.request_id) &&
         st.BindText(8, row.client) && st.Step() == SQLITE_DONE;
}

// The rows of `with`, those of kSaveAction as kReplaceAction when `replaced`.
bool InsertRecords(Connection& connection, const ChangeRecords& with, bool replaced = false) {
  for (const AccountAuditRow& row : with.audit) {
    const bool save = row.action == kSaveAction;
    if (!InsertAudit(connection, row, save && replaced ? kReplaceAction : row.action)) return false;
  }
  return true;
}

bool InsertUnlink(Connection& connection, UnlinkRow& row) {
  Statement st = connection.Prepare(
      "INSERT INTO unlinks (uid, social_type, unlinked_at, revocation, access_token, "
      "refresh_token, attempts, next_attempt_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
      "RETURNING id");
  if (!st.valid() || !st.BindInt64(1, row.uid) || !st.BindText(2, row.social_type) ||
      !st.BindInt64(3, row.at) || !st.BindText(4, RevocationName(row.revocation)) ||
      !st.BindBlob(5, row.access_sealed) || !st.BindBlob(6, row.refresh_sealed) ||
      !st.BindInt64(7, row.attempts) || !st.BindInt64(8, row.next_attempt_at)) {
    return false;
  }
  if (st.Step() != SQLITE_ROW) return false;
  row.id = st.ColumnInt64(0);
  return st.Step() == SQLITE_DONE;
}

class SqliteEngine final : public StoreEngine {
 public:
  explicit SqliteEngine(std::shared_ptr<sqlite::Pool> database) : database_(std::move(database)) {}

  Status SaveToken(const SealedToken& token, const ChangeRecords& with) override {
    sqlite::Pool::Lease connection = database_->Acquire();
    if (!connection) return Unreachable();
    bool replaced = false;
    Status done = Write(*connection, [&]() -> Status {
      if (!with.audit.empty()) {
        Statement look =
            connection->Prepare("SELECT 1 FROM tokens WHERE uid = ?1 AND social_type = ?2");
        if (!look.valid() || !look.BindInt64(1, token.uid) || !look.BindText(2, token.social_type))
          return Failed();
        const int rc = look.Step();
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return StepFailed(*connection);
        replaced = rc == SQLITE_ROW;
      }
      // A save clears any mark and ends any refresh lease: the token is new.
      Statement st = connection->Prepare(
          "INSERT INTO tokens (uid, social_type, social_id, access_token, refresh_token, "
          "stored_at, used_at, name, linked_at, expires_at, attention_code, attention_status, "
          "attention_detail, key_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7, ?8, ?9, 0, 0, '', "
          "?10) ON CONFLICT (uid, social_type) DO UPDATE SET social_id = excluded.social_id, "
          "access_token = excluded.access_token, refresh_token = excluded.refresh_token, "
          "stored_at = excluded.stored_at, used_at = excluded.used_at, name = excluded.name, "
          "linked_at = excluded.linked_at, expires_at = excluded.expires_at, attention_code = 0, "
          "attention_status = 0, attention_detail = '', refresh_owner = '', refresh_until = 0, "
          "refresh_error = 0, key_id = excluded.key_id");
      if (!st.valid() || !st.BindInt64(1, token.uid) || !st.BindText(2, token.social_type) ||
          !st.BindText(3, token.social_id) || !st.BindBlob(4, token.access_sealed) ||
          !st.BindBlob(5, token.refresh_sealed) || !st.BindInt64(6, token.stored_at) ||
          !st.BindText(7, token.name) || !st.BindInt64(8, token.linked_at) ||
          !st.BindInt64(9, token.expires_at) || !st.BindText(10, token.key_id)) {
        return Failed();
      }
      if (st.Step() != SQLITE_DONE) return StepFailed(*connection);
      return InsertRecords(*connection, with, replaced) ? Status::Ok() : StepFailed(*connection);
    });
    return Settled(done);
  }

  Result<SealedToken> FindToken(unsigned int uid, const std::string& social_type) override {
    sqlite::Pool::Lease connection = database_->Acquire();
    if (!connection) return Unreachable();
    Statement st = connection->Prepare("SELECT " TOKEN_COLUMNS
                                       " FROM tokens WHERE uid = ?1 AND social_type = ?2");
    if (!st.valid() || !st.BindInt64(1, uid) || !st.BindText(2, social_type)) {
      return Failed();
    }
    int rc = st.Step();
    if (rc == SQLITE_DONE) return NoRecord();
    if (rc != SQLITE_ROW) return Failed();
    SealedToken found;
    ReadToken(st, &found);
    return found;
  }

  Result<std::vector<SealedToken>> ListTokens(unsigned int uid) override {
    sqlite::Pool::Lease connection = database_->Acquire();
    if (!connection) return Unreachable();
    Statement st = connection->Prepare("SELECT " TOKEN_COLUMNS
                                       " FROM tokens WHERE uid = ?1 ORDER BY social_type");
    if (!st.valid() || !st.BindInt64(1, uid)) return Failed();
    return ReadTokens(st);
  }

  Result<std::map<std::string, int64_t>> CountByKey() override {
    sqlite::Pool::Lease connection = database_->Acquire();
    if (!connection) return Unreachable();
    Statement st = connection->Prepare("SELECT key_id, count(*) FROM tokens GROUP BY key_id");
    if (!st.valid()) return Failed();
    std::map<std::string, int64_t> counts;
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) counts[st.ColumnText(0)] = st.ColumnInt64(1);
    if (rc != SQLITE_DONE) return Failed();
    return counts;
  }

  Result<std::vector<SealedToken>> ListSealed(const std::string& key_id, bool sealed_by,
                                              unsigned int after_uid, const std::string& after_type,
                                              int limit) override {
    sqlite::Pool::Lease connection = database_->Acquire();
    if (!connection) return Unreachable();
    Statement st = connection->Prepare(
        "SELECT " TOKEN_COLUMNS
        " FROM tokens WHERE (key_id = ?1) = ?2 AND (uid, social_type) > (?3, ?4) "
        "ORDER BY uid, social_type LIMIT ?5");
    if (!st.valid() || !st.BindText(1, key_id) || !st.BindInt64(2, sealed_by ? 1 : 0) ||
        !st.BindInt64(3, after_uid) || !st.BindText(4, after_type) || !st.BindInt64(5, limit)) {
      return Failed();
    }
    return ReadTokens(st);
  }

  Status ResealToken(const SealedToken& before, const SealedToken& after) override {
    sqlite::Pool::Lease connection = database_->Acquire();
    if (!connection) return Unreachable();
    Statement st = connection->Prepare(
        "UPDATE tokens SET key_id = ?3, access_token = ?4, refresh_token = ?5 "
        "WHERE uid = ?1 AND social_type = ?2 AND key_id = ?6 AND access_token = ?7 "
        "AND refresh_token = ?8");
    if (!st.valid() || !st.BindInt64(1, before.uid) || !st.BindText(2, before.social_type) ||
        !st.BindText(3, after.key_id) || !st.BindBlob(4, after.access_sealed) ||
        !st.BindBlob(5, after.refresh_sealed) || !st.BindText(6, before.key_id) ||
        !st.BindBlob(7, before.access_sealed) || !st.BindBlob(8, before.refresh_sealed)) {
      return Failed();
    }
    if (st.Step() != SQLITE_DONE) return Failed();
    return sqlite3_changes(connection->handle()) > 0 ? Status::Ok() : NoRecord();
  }

  Result<std::vector<SealedToken>> ListIdle(int64_t cutoff) override {
    sqlite::Pool::Lease connection = database_->Acquire();
    if (!connection) return Unreachable();
    Statement st = connection->Prepare("SELECT " TOKEN_COLUMNS
                                       " FROM tokens WHERE max(stored_at, used_at) <= ?1");
    if (!st.valid() || !st.BindInt64(1, cutoff)) return Failed();
    return ReadTokens(st);
  }

  Result<std::vector<SealedToken>> ListExpiring(int64_t after, int64_t before, int limit) override {
    sqlite::Pool::Lease connection = database_->Acquire();
    if (!connection) return Unreachable();
    Statement st = connection->Prepare(
        "SELECT " TOKEN_COLUMNS
        " FROM tokens WHERE expires_at > ?3 AND expires_at < ?1 AND attention_code = 0 "
        "ORDER BY expires_at LIMIT ?2");
    if (!st.valid() || !st.BindInt64(1, before) || !st.BindInt64(2, limit) ||
        !st.BindInt64(3, after)) {
      return Failed();
    }
    return ReadTokens(st);
  }

  Status MarkToken(unsigned int uid, const std::string& social_type, int64_t stored_at,
                   const Attention& attention) override {
    sqlite::Pool::Lease connection = database_->Acquire();
    if (!connection) return Unreachable();
    Statement st = connection->Prepare(
        "UPDATE tokens SET attention_code = ?4, attention_status = ?5, attention_detail = ?6 "
        "WHERE uid = ?1 AND social_type = ?2 AND stored_at = ?3");
    if (!st.valid() || !st.BindInt64(1, uid) || !st.BindText(2, social_type) ||
        !st.BindInt64(3, stored_at) || !st.BindInt64(4, attention.code) ||
        !st.BindInt64(5, attention.status) || !st.BindText(6, attention.detail)) {
      return Failed();
    }
    return st.Step() == SQLITE_DONE ? Status::Ok() : StepFailed(*connection);
  }

  Status UnlinkToken(UnlinkRow& row, const ChangeRecords& with) override {
    sqlite::Pool::Lease connection = database_->Acquire();
    if (!connection) return Unreachable();
    bool found = false;
    Status done = Write(*connection, [&]() -> Status {
      Statement st = connection->Prepare(
          "DELETE FROM tokens WHERE uid = ?1 AND social_type = ?2 AND "
          "(?3 = 0 OR (stored_at = ?3 AND used_at = ?4))");
      if (!st.valid() || !st.BindInt64(1, row.uid) || !st.BindText(2, row.social_type) ||
          !st.BindInt64(3, row.only_stored_at) || !st.BindInt64(4, row.only_used_at) ||
          st.Step() != SQLITE_DONE) {
        return StepFailed(*connection);
      }
      found = sqlite3_changes(connection->handle()) > 0;
      if (!found) return Status::Ok();
      return InsertUnlink(*connection, row) && InsertRecords(*connection, with)
                 ? Status::Ok()
                 : StepFailed(*connection);
    });
    if (!done.ok()) return Settled(done);
    return found ? Status::Ok() : NoRecord();
  }

  Status RecordUnlink(UnlinkRow& row) override {
    sqlite::Pool::Lease connection = database_->Acquire();
    if (!connection) return Unreachable();
    return InsertUnlink(*connection, row) ? Status::Ok() : Failed();
  }

  Status UpdateUnlink(const UnlinkRow& row, const ChangeRecords& with) override {
    sqlite::Pool::Lease connection = database_->Acquire();
    if (!connection) return Unreachable();
    return Settled(Write(*connection, [&]() -> Status {
      Statement st = connection->Prepare(
          "UPDATE unlinks SET revocation = ?2, attempts = ?3, next_attempt_at = ?4, "
          "access_token = CASE WHEN ?2 = 'pending' THEN access_token ELSE X'' END, "
          "refresh_token = CASE WHEN ?2 = 'pending' THEN refresh_token ELSE X'' END "
          "WHERE id = ?1");
      if (!st.valid() || !st.BindInt64(1, row.id) ||
          !st.BindText(2, RevocationName(row.revocation)) || !st.BindInt64(3, row.attempts) ||
          !st.BindInt64(4, row.next_attempt_at)) {
        return Failed();
      }
      if (st.Step() != SQLITE_DONE) return StepFailed(*connection);
      return InsertRecords(*connection, with) ? Status::Ok() : StepFailed(*connection);
    }));
  }

  Result<std::vector<UnlinkRow>> ListUnlinks(unsigned int uid, int64_t since) override {
    sqlite::Pool::Lease connection = database_->Acquire();
    if (!connection) return Unreachable();
    Statement st = connection->Prepare(
        "SELECT id, uid, social_type, unlinked_at, revocation, X'', X'', attempts, "
        "next_attempt_at FROM unlinks WHERE uid = ?1 AND unlinked_at >= ?2 "
        "ORDER BY unlinked_at DESC, id DESC");
    if (!st.valid() || !st.BindInt64(1, uid) || !st.BindInt64(2, since)) {
      return Failed();
    }
    return ReadUnlinks(st);
  }

  Status ResealUnlink(const UnlinkRow& row) override {
    sqlite::Pool::Lease connection = database_->Acquire();
    if (!connection) return Unreachable();
    Statement st = connection->Prepare(
        "UPDATE unlinks SET access_token = ?2, refresh_token = ?3 "
        "WHERE id = ?1 AND revocation = 'pending'");
    if (!st.valid() || !st.BindInt64(1, row.id) || !st.BindBlob(2, row.access_sealed) ||
        !st.BindBlob(3, row.refresh_sealed)) {
      return Failed();
    }
    return st.Step() == SQLITE_DONE ? Status::Ok() : Failed();
  }

  Status PruneUnlinks(int64_t before) override {
    sqlite::Pool::Lease connection = database_->Acquire();
    if (!connection) return Unreachable();
    Statement st = connection->Prepare(
        "DELETE FROM unlinks WHERE unlinked_at < ?1 AND revocation != 'pending'");
    if (!st.valid() || !st.BindInt64(1, before)) return Failed();
    return st.Step() == SQLITE_DONE ? Status::Ok() : Failed();
  }

  Result<std::vector<UnlinkRow>> DueRevocations(int64_t now, int limit) override {
    sqlite::Pool::Lease connection = database_->Acquire();
    if (!connection) return Unreachable();
    Statement st = connection->Prepare(
        "SELECT id, uid, social_type, unlinked_at, revocation, access_token, refresh_token, "
        "attempts, next_attempt_at FROM unlinks WHERE revocation = 'pending' AND "
        "next_attempt_at <= ?1 ORDER BY next_attempt_at LIMIT ?2");
    if (!st.valid() || !st.BindInt64(1, now) || !st.BindInt64(2, limit)) {
      return Failed();
    }
    return ReadUnlinks(st);
  }

  Status DeleteToken(unsigned int uid, const std::string& social_type) override {
    sqlite::Pool::Lease connection = database_->Acquire();
    if (!connection) return Unreachable();
    Statement st = connection->Prepare("DELETE FROM tokens WHERE uid = ?1 AND social_type = ?2");
    if (!st.valid() || !st.BindInt64(1, uid) || !st.BindText(2, social_type)) {
      return Failed();
    }
    if (st.Step() != SQLITE_DONE) return Failed();
    return sqlite3_changes(connection->handle()) > 0 ? Status::Ok() : NoRecord();
  }

  Status TouchToken(unsigned int uid, const std::string& social_type, int64_t now) override {
    sqlite::Pool::Lease connection = database_->Acquire();
    if (!connection) return Unreachable();
    Statement st = connection->Prepare(
        "UPDATE tokens SET used_at = ?3 WHERE uid = ?1 AND social_type = ?2 AND used_at < ?4");
    if (!st.valid() || !st.BindInt64(1, uid) || !st.BindText(2, social_type) ||
        !st.BindInt64(3, now) || !st.BindInt64(4, now - kUseStampSeconds)) {
      return Failed();
    }
    return st.Step() == SQLITE_DONE ? Status::Ok() : StepFailed(*connection);
  }

  // One host uses the file, so the lease is timed by its clock.
  Result<ClaimedRecord> ClaimRefresh(unsigned int uid, const std::string& social_type,
                                     const std::string& owner, int64_t hold_ms) override {
    sqlite::Pool::Lease connection = database_->Acquire();
    if (!connection) return Unreachable();
    const int64_t now = NowMs();
    Statement take = connection->Prepare(
        "UPDATE tokens SET refresh_owner = ?3, refresh_until = ?4, refresh_error = 0 "
        "WHERE uid = ?1 AND social_type = ?2 AND refresh_until <= ?5 "
        "RETURNING " TOKEN_COLUMNS ", 1, 0, 0");
    if (!take.valid() || !take.BindInt64(1, uid) || !take.BindText(2, social_type) ||
        !take.BindText(3, owner) || !take.BindInt64(4, now + hold_ms) || !take.BindInt64(5, now)) {
      return Failed();
    }
    int rc = take.Step();
    if (rc == SQLITE_ROW) {
      ClaimedRecord found = ReadClaim(take);
      if (take.Step() != SQLITE_DONE) return Failed();
      return found;
    }
    if (rc != SQLITE_DONE) return Failed();
    Statement look = connection->Prepare("SELECT " TOKEN_COLUMNS
                                         ", 0, refresh_error, refresh_until - ?3 FROM tokens "
                                         "WHERE uid = ?1 AND social_type = ?2");
    if (!look.valid() || !look.BindInt64(1, uid) || !look.BindText(2, social_type) ||
        !look.BindInt64(3, now)) {
      return Failed();
    }
    rc = look.Step();
    if (rc == SQLITE_DONE) return NoRecord();
    if (rc != SQLITE_ROW) return Failed();
    return ReadClaim(look);
  }

  // A renewal keeps the account's name and link time and clears any mark.
  Status FinishRefresh(const SealedToken& token, const std::string& owner) override {
    sqlite::Pool::Lease connection = database_->Acquire();
    if (!connection) return Unreachable();
    Statement st = connection->Prepare(
        "UPDATE tokens SET access_token = ?4, refresh_token = ?5, stored_at = ?6, used_at = ?6, "
        "expires_at = ?7, attention_code = 0, attention_status = 0, attention_detail = '', "
        "refresh_owner = '', refresh_until = 0, refresh_error = 0, key_id = ?8 "
        "WHERE uid = ?1 AND social_type = ?2 AND refresh_owner = ?3");
    if (!st.valid() || !st.BindInt64(1, token.uid) || !st.BindText(2, token.social_type) ||
        !st.BindText(3, owner) || !st.BindBlob(4, token.access_sealed) ||
        !st.BindBlob(5, token.refresh_sealed) || !st.BindInt64(6, token.stored_at) ||
        !st.BindInt64(7, token.expires_at) || !st.BindText(8, token.key_id)) {
      return Failed();
    }
    if (st.Step() != SQLITE_DONE) return Failed();
    return sqlite3_changes(connection->handle()) > 0 ? Status::Ok() : NoRecord();
  }

  Status FailRefresh(unsigned int uid, const std::string& social_type, const std::string& owner,
                     int error, int64_t hold_ms) override {
    sqlite::Pool::Lease connection = database_->Acquire();
    if (!connection) return Unreachable();
    Statement st = connection->Prepare(
        "UPDATE tokens SET refresh_error = ?4, refresh_until = ?5 "
        "WHERE uid = ?1 AND social_type = ?2 AND refresh_owner = ?3");
    if (!st.valid() || !st.BindInt64(1, uid) || !st.BindText(2, social_type) ||
        !st.BindText(3, owner) || !st.BindInt64(4, error) || !st.BindInt64(5, NowMs() + hold_ms)) {
      return Failed();
    }
    return st.Step() == SQLITE_DONE ? Status::Ok() : Failed();
  }

  Result<std::vector<std::string>> PurgeTokens(
      unsigned int uid, const std::string& social_type,
      const std::optional<AccountAuditRow>& each) override {
    sqlite::Pool::Lease connection = database_->Acquire();
    if (!connection) return Status::Unavailable("cannot open the token database");
    std::vector<std::string> removed;
    // What it reports is exactly what it removed, and each removal's row.
    Status done = Write(*connection, [&]() -> Status {
      Statement st = connection->Prepare(
          "DELETE FROM tokens WHERE uid = ?1 AND (?2 = '' OR social_type = ?2) "
          "RETURNING social_type");
      if (!st.valid() || !st.BindInt64(1, uid) || !st.BindText(2, social_type)) return Failed();
      int rc;
      while ((rc = st.Step()) == SQLITE_ROW) removed.push_back(st.ColumnText(0));
      if (rc != SQLITE_DONE) return StepFailed(*connection);
      if (!each) return Status::Ok();
      for (const std::string& network : removed) {
        AccountAuditRow row = *each;
        row.network = network;
        if (!InsertAudit(*connection, row, row.action)) return StepFailed(*connection);
      }
      return Status::Ok();
    });
    if (!done.ok()) return Status::Unavailable("cannot purge tokens: " + Settled(done).message());
    return removed;
  }

  Result<std::vector<AccountAuditRow>> ListAudit(const AccountAuditQuery& query) override {
    sqlite::Pool::Lease connection = database_->Acquire();
    if (!connection) return Unreachable();
    Statement st = connection->Prepare(
        "SELECT time_us, uid, user_name, network, action, outcome, request_id, client "
        "FROM account_audit WHERE time_us >= ?1 AND "
        "(?2 = '' OR user_name = ?2 OR (user_name = '' AND uid = ?4)) ORDER BY id LIMIT ?3");
    if (!st.valid() || !st.BindInt64(1, query.since_us) || !st.BindText(2, query.user_name) ||
        !st.BindInt64(3, query.limit) ||
        (query.uid && !st.BindInt64(4, static_cast<int64_t>(*query.uid)))) {
      return Failed();
    }
    std::vector<AccountAuditRow> rows;
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
      AccountAuditRow row;
      row.time_us = st.ColumnInt64(0);
      if (!st.ColumnIsNull(1)) row.uid = static_cast<unsigned int>(st.ColumnInt64(1));
      row.user_name = st.ColumnText(2);
      row.network = st.ColumnText(3);
      row.action = st.ColumnText(4);
      row.outcome = st.ColumnText(5);
      row.request_id = st.ColumnText(6);
      row.client = st.ColumnText(7);
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return Failed();
    return rows;
  }

  Status Probe() override {
    Result<std::unique_ptr<Connection>> connection =
        Connection::Open(database_->path(), false, kProbeTimeoutMs, nullptr);
    bool answers = false;
    if (connection.ok()) {
      Statement st = (*connection)->Prepare("SELECT count(*) FROM tokens WHERE uid < 0");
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

  Status RecordMessage(OutboxMessage& message) override {
    sqlite::Pool::Lease connection = database_->Acquire();
    if (!connection) return Unreachable();
    Statement st = connection->Prepare(
        "INSERT INTO outbox (social_type, uid, from_id, to_id, message, links, sent_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) RETURNING id");
    if (!st.valid() || !st.BindText(1, message.social_type) || !st.BindInt64(2, message.uid) ||
        !st.BindText(3, message.from) || !st.BindText(4, message.to) ||
        !st.BindText(5, message.message) || !st.BindText(6, message.links) ||
        !st.BindInt64(7, message.sent_at)) {
      return Failed();
    }
    if (st.Step() != SQLITE_ROW) return StepFailed(*connection);
    message.id = st.ColumnInt64(0);
    return st.Step() == SQLITE_DONE ? Status::Ok() : Failed();
  }

  Result<std::vector<OutboxMessage>> ListMessages() override {
    sqlite::Pool::Lease connection = database_->Acquire();
    if (!connection) return Unreachable();
    Statement st = connection->Prepare(
        "SELECT id, social_type, uid, from_id, to_id, message, links, sent_at FROM outbox "
        "ORDER BY id");
    if (!st.valid()) return Failed();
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
    if (rc != SQLITE_DONE) return Failed();
    return messages;
  }

 private:
  // A write transaction of this process's, one at a time: the others wait
  // here and go on as soon as it commits, where SQLite's busy handler would
  // have them sleep and try again (for up to 100 ms each time).
  template <typename Body>
  Status Write(Connection& connection, Body&& body) {
    std::lock_guard lock(writing_);
    return sqlite::InTransaction(connection, std::forward<Body>(body));
  }

  // The failure of the statement that just failed on `connection`; a full
  // disk is remembered until the readiness look writes again.
  Status StepFailed(const Connection& connection) {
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

  static Status NoSpace() {
    return Status::Unavailable("the token database failed: no space left");
  }

  std::shared_ptr<sqlite::Pool> database_;
  std::mutex writing_;
  std::atomic<bool> out_of_space_{false};
};

}  // namespace

const std::vector<const char*>& SqliteStoreMigrations() { return kMigrations; }

std::shared_ptr<StoreEngine> SqliteStoreEngine(std::shared_ptr<sqlite::Pool> pool) {
  return std::make_shared<SqliteEngine>(std::move(pool));
}

}  // namespace tarn::service
