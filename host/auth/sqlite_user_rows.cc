// Users and sessions in the host's own SQLite file, on a pool of
// connections: readers run side by side (WAL), writers one at a time.
#include <climits>

#include "host/auth/user_rows.h"
#include "host/auth/user_rows_common.h"
#include "storage/rows.h"
#include "storage/sqlite/sqlite.h"

namespace tarn::host {
namespace {

// Version i+1 of the host's tables on SQLite is step i. The first step
// creates only what is absent: files from before versions were recorded
// hold those tables already.
const std::vector<const char*> kMigrations = {
    R"sql(
CREATE TABLE IF NOT EXISTS users (
  uid INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  token_hash BLOB PRIMARY KEY,
  uid INTEGER NOT NULL REFERENCES users(uid) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS sessions_by_uid ON sessions(uid);
CREATE TABLE IF NOT EXISTS link_states (
  state_hash BLOB PRIMARY KEY,
  social_type TEXT NOT NULL,
  uid INTEGER NOT NULL,
  session_hash BLOB NOT NULL,
  binding_hash BLOB NOT NULL,
  redirect_uri TEXT NOT NULL,
  expires_at INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS link_states_by_uid ON link_states(uid, expires_at);
)sql",
    // --- The operator's role (a user who may use the operator's view).
    R"sql(
ALTER TABLE users ADD COLUMN is_operator INTEGER NOT NULL DEFAULT 0;
)sql",
    // --- End of the operator's role.
};

constexpr const char* kInsertUser =
    "INSERT INTO users (name, password_hash, created_at, is_operator) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kDeleteUser = "DELETE FROM users WHERE name = ?1";
// Finds the uid through `users`, so it has to run before kDeleteUser takes the name away.
constexpr const char* kDeleteUserSessions =
    "DELETE FROM sessions WHERE uid IN (SELECT uid FROM users WHERE name = ?1)";
constexpr const char* kInsertSession =
    "INSERT INTO sessions (token_hash, uid, expires_at) VALUES (?1, ?2, ?3)";
// A row whose `expires_at` equals the current time is already expired. The link statements draw
// the line at the same point: at 1000, a link expiring at 1000 is purged and one expiring at 1001
// can still be taken.
constexpr const char* kDeleteExpired = "DELETE FROM sessions WHERE expires_at <= ?1";
constexpr const char* kPurgeLinks = "DELETE FROM link_states WHERE expires_at <= ?1";
// Keeps the ?2 links of the user that expire last and deletes the rest. SQLite takes OFFSET only
// after a LIMIT, and -1 means no limit.
constexpr const char* kDropOldestLink =
    "DELETE FROM link_states WHERE state_hash IN (SELECT state_hash FROM "
    "link_states WHERE uid = ?1 ORDER BY expires_at DESC LIMIT -1 OFFSET ?2)";
constexpr const char* kInsertLink =
    "INSERT INTO link_states (state_hash, social_type, uid, session_hash, "
    "binding_hash, redirect_uri, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// Deleting and reading in one statement lets a link be taken once: of two callers with the same
// state, the second finds no row. The order of the RETURNING columns must agree with what
// ReadLinkState reads.
constexpr const char* kTakeLink =
    "DELETE FROM link_states WHERE state_hash = ?1 AND social_type = ?2 AND "
    "binding_hash = ?3 AND expires_at > ?4 "
    "RETURNING social_type, uid, session_hash, binding_hash, redirect_uri, expires_at";
constexpr const char* kFindLink =
    "SELECT 1 FROM link_states WHERE state_hash = ?1 AND social_type = ?2 AND expires_at > ?3";

// Each write acquires a link from the pool and gives up with Unreachable() when it gets none.
// Statements that must hold together run in InTransaction, whose lambda reports failure through
// the Status it returns.
class SqliteRows final : public CommonUserRows {
 public:
  explicit SqliteRows(std::shared_ptr<sqlite::Pool> pool) : CommonUserRows(storage::Rows(pool)) {}

  // In one transaction, so that an id past UINT_MAX leaves no row behind.
  Status AddUser(std::string_view name, std::string_view password_hash, int64_t created_at,
                 bool is_operator) override {
    storage::Link link = rows_.Acquire();
    if (!link) return Unreachable();
    return link.InTransaction([&] {
      storage::Statement insert = link.Run(storage::SqliteOnly(kInsertUser));
      if (!insert.Text(name)
               .Text(password_hash)
               .Int(created_at)
               .Int(is_operator ? 1 : 0)
               .Execute()) {
        // The UNIQUE name column decides, not an earlier query, so two additions of one name at
        // once cannot both succeed.
        if (insert.Conflict()) return Status::Conflict("the user name is taken");
        return Failed("cannot add the user", link);
      }
      // SQLite row ids have 64 bits, the host's user ids are unsigned int. Where that has 32 bits,
      // 4294967295 is the last id accepted and 4294967296 is refused.
      if (link.last_insert_rowid() > UINT_MAX) return Status::Failed("no user id left");
      return Status::Ok();
    });
  }

  Status RemoveUser(std::string_view name) override {
    storage::Link link = rows_.Acquire();
    if (!link) return Unreachable();
    return link.InTransaction([&] {
      // Sessions are deleted explicitly rather than left to ON DELETE CASCADE, which SQLite
      // applies only on connections with foreign keys enabled.
      storage::Statement sessions = link.Run(storage::SqliteOnly(kDeleteUserSessions));
      if (!sessions.Text(name).Execute()) return Failed("cannot remove the user", link);
      storage::Statement remove = link.Run(storage::SqliteOnly(kDeleteUser));
      if (!remove.Text(name).Execute()) return Failed("cannot remove the user", link);
      return remove.changes() > 0 ? Status::Ok() : Status::NotFound("no such user");
    });
  }

  Status InsertSession(std::string_view token_hash, unsigned int uid, int64_t expires_at,
                       int64_t now) override {
    storage::Link link = rows_.Acquire();
    if (!link) return Unreachable();
    (void)link.Run(storage::SqliteOnly(kDeleteExpired)).Int(now).Execute();
    // The sweep of expired sessions above is housekeeping: its result is dropped and it shares no
    // transaction with this insert, so its failure does not keep the new session from being
    // stored.
    storage::Statement insert = link.Run(storage::SqliteOnly(kInsertSession));
    if (!insert.Blob(token_hash).Int(uid).Int(expires_at).Execute()) {
      return Failed("cannot store a session", link);
    }
    return Status::Ok();
  }

  // One transaction: two starts of one user at once never leave more than
  // `max_per_user` pending.
  Status InsertLinkState(std::string_view state_hash, const LinkStateRow& row, int64_t now,
                         int max_per_user) override {
    storage::Link link = rows_.Acquire();
    if (!link) return Unreachable();
    return link.InTransaction([&] {
      // One place is left free for the new link. With `max_per_user` 5 and 6 live links pending,
      // the 4 that expire last stay, 2 go, and the insert makes 5.
      if (!link.Run(storage::SqliteOnly(kPurgeLinks)).Int(now).Execute() ||
          !link.Run(storage::SqliteOnly(kDropOldestLink))
               .Int(row.uid)
               .Int(max_per_user - 1)
               .Execute()) {
        return Failed("cannot store a pending link", link);
      }
      storage::Statement insert = link.Run(storage::SqliteOnly(kInsertLink));
      BindLinkState(insert, state_hash, row);
      const bool stored = insert.Execute();
      return stored ? Status::Ok() : Failed("cannot store a pending link", link);
    });
  }

  // One transaction: a link pending under another binding is told from
  // one gone meanwhile.
  Result<LinkStateRow> TakeLinkState(std::string_view state_hash, std::string_view social_type,
                                     std::string_view binding_hash, int64_t now) override {
    storage::Link link = rows_.Acquire();
    if (!link) return Unreachable();
    LinkStateRow taken;
    Status done = link.InTransaction([&] {
      {
        storage::Statement take = link.Run(storage::SqliteOnly(kTakeLink));
        if (take.Blob(state_hash).Text(social_type).Blob(binding_hash).Int(now).Next()) {
          taken = ReadLinkState(take);
          // The row is read before this because stepping on replaces it. The second Next runs the
          // DELETE to its end; `state_hash` is the primary key, so a further row is unexpected and
          // fails like an error.
          if (take.Next() || !take.ok()) return Failed("cannot take the pending link", link);
          return Status::Ok();
        }
        if (!take.ok()) return Failed("cannot take the pending link", link);
      }
      storage::Statement find = link.Run(storage::SqliteOnly(kFindLink));
      // The delete matched nothing in this same transaction, so a live row found here can differ
      // only in its binding. It stays in the table, and the holder of the right binding can still
      // take it.
      if (find.Blob(state_hash).Text(social_type).Int(now).Next()) {
        return Status::Conflict("pending under another binding");
      }
      if (find.ok()) return Status::NotFound("no such pending link");
      return Failed("cannot take the pending link", link);
    });
    // `taken` is handed out only once the whole transaction has succeeded.
    if (!done.ok()) return done;
    return taken;
  }

  bool shared() const override { return false; }
};

}  // namespace

// A step's position is its version, so a new step belongs at the end; two steps make version 2 the
// newest.
const std::vector<const char*>& SqliteUserMigrations() { return kMigrations; }

std::unique_ptr<UserRows> SqliteUserRows(std::shared_ptr<sqlite::Pool> pool) {
  return std::make_unique<SqliteRows>(std::move(pool));
}

}  // namespace tarn::host
