// Users and sessions in the host's own SQLite file, on a pool of
// connections: readers run side by side (WAL), writers one at a time.
#include <climits>

#include "host/auth/user_rows.h"
#include "host/auth/user_rows_common.h"
#include "storage/sqlite/sqlite.h"

namespace tarn::host {
namespace {

using sqlite::Statement;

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
};

constexpr const char* kInsertUser =
    "INSERT INTO users (name, password_hash, created_at) VALUES (?1, ?2, ?3)";
constexpr const char* kDeleteUser = "DELETE FROM users WHERE name = ?1";
constexpr const char* kDeleteUserSessions =
    "DELETE FROM sessions WHERE uid IN (SELECT uid FROM users WHERE name = ?1)";
constexpr const char* kInsertSession =
    "INSERT INTO sessions (token_hash, uid, expires_at) VALUES (?1, ?2, ?3)";
constexpr const char* kDeleteExpired = "DELETE FROM sessions WHERE expires_at <= ?1";
constexpr const char* kPurgeLinks = "DELETE FROM link_states WHERE expires_at <= ?1";
constexpr const char* kDropOldestLink =
    "DELETE FROM link_states WHERE state_hash IN (SELECT state_hash FROM "
    "link_states WHERE uid = ?1 ORDER BY expires_at DESC LIMIT -1 OFFSET ?2)";
constexpr const char* kInsertLink =
    "INSERT INTO link_states (state_hash, social_type, uid, session_hash, "
    "binding_hash, redirect_uri, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr const char* kTakeLink =
    "DELETE FROM link_states WHERE state_hash = ?1 AND social_type = ?2 AND "
    "binding_hash = ?3 AND expires_at > ?4 "
    "RETURNING social_type, uid, session_hash, binding_hash, redirect_uri, expires_at";
constexpr const char* kFindLink =
    "SELECT 1 FROM link_states WHERE state_hash = ?1 AND social_type = ?2 AND expires_at > ?3";

class SqliteRows final : public CommonUserRows {
 public:
  explicit SqliteRows(std::shared_ptr<sqlite::Pool> pool)
      : CommonUserRows(storage::Rows(pool)), pool_(std::move(pool)) {}

  // In one transaction, so that an id past UINT_MAX leaves no row behind.
  Status AddUser(std::string_view name, std::string_view password_hash,
                 int64_t created_at) override {
    sqlite::Pool::Lease c = pool_->Acquire();
    if (!c) return Unreachable();
    Status done = sqlite::InTransaction(*c, [&] {
      Statement insert = c->Prepare(kInsertUser);
      if (!insert.BindText(1, name) || !insert.BindText(2, password_hash) ||
          !insert.BindInt64(3, created_at)) {
        return Failed("cannot add the user", *c);
      }
      const int rc = insert.Step();
      if ((rc & 0xff) == SQLITE_CONSTRAINT) return Status::Conflict("the user name is taken");
      if (rc != SQLITE_DONE) return Failed("cannot add the user", *c);
      if (c->last_insert_rowid() > UINT_MAX) return Status::Failed("no user id left");
      return Status::Ok();
    });
    return done;
  }

  Status RemoveUser(std::string_view name) override {
    sqlite::Pool::Lease c = pool_->Acquire();
    if (!c) return Unreachable();
    return sqlite::InTransaction(*c, [&] {
      Statement sessions = c->Prepare(kDeleteUserSessions);
      if (!sessions.BindText(1, name) || sessions.Step() != SQLITE_DONE) {
        return Failed("cannot remove the user", *c);
      }
      Statement remove = c->Prepare(kDeleteUser);
      if (!remove.BindText(1, name) || remove.Step() != SQLITE_DONE) {
        return Failed("cannot remove the user", *c);
      }
      return c->changes() > 0 ? Status::Ok() : Status::NotFound("no such user");
    });
  }

  Status InsertSession(std::string_view token_hash, unsigned int uid, int64_t expires_at,
                       int64_t now) override {
    sqlite::Pool::Lease c = pool_->Acquire();
    if (!c) return Unreachable();
    {
      Statement purge = c->Prepare(kDeleteExpired);
      if (purge.BindInt64(1, now)) (void)purge.Step();
    }
    Statement insert = c->Prepare(kInsertSession);
    if (!insert.BindBlob(1, token_hash) || !insert.BindInt64(2, int64_t{uid}) ||
        !insert.BindInt64(3, expires_at) || insert.Step() != SQLITE_DONE) {
      return Failed("cannot store a session", *c);
    }
    return Status::Ok();
  }

  // One transaction: two starts of one user at once never leave more than
  // `max_per_user` pending.
  Status InsertLinkState(std::string_view state_hash, const LinkStateRow& row, int64_t now,
                         int max_per_user) override {
    sqlite::Pool::Lease c = pool_->Acquire();
    if (!c) return Unreachable();
    return sqlite::InTransaction(*c, [&] {
      Statement purge = c->Prepare(kPurgeLinks);
      if (!purge.BindInt64(1, now) || purge.Step() != SQLITE_DONE) {
        return Failed("cannot store a pending link", *c);
      }
      Statement drop = c->Prepare(kDropOldestLink);
      if (!drop.BindInt64(1, int64_t{row.uid}) || !drop.BindInt64(2, int64_t{max_per_user - 1}) ||
          drop.Step() != SQLITE_DONE) {
        return Failed("cannot store a pending link", *c);
      }
      Statement insert = c->Prepare(kInsertLink);
      if (!insert.BindBlob(1, state_hash) || !insert.BindText(2, row.social_type) ||
          !insert.BindInt64(3, int64_t{row.uid}) || !insert.BindBlob(4, row.session_hash) ||
          !insert.BindBlob(5, row.binding_hash) || !insert.BindText(6, row.redirect_uri) ||
          !insert.BindInt64(7, row.expires_at) || insert.Step() != SQLITE_DONE) {
        return Failed("cannot store a pending link", *c);
      }
      return Status::Ok();
    });
  }

  // One transaction: a link pending under another binding is told from
  // one gone meanwhile.
  Result<LinkStateRow> TakeLinkState(std::string_view state_hash, std::string_view social_type,
                                     std::string_view binding_hash, int64_t now) override {
    sqlite::Pool::Lease c = pool_->Acquire();
    if (!c) return Unreachable();
    LinkStateRow taken;
    Status done = sqlite::InTransaction(*c, [&] {
      {
        Statement take = c->Prepare(kTakeLink);
        if (!take.BindBlob(1, state_hash) || !take.BindText(2, social_type) ||
            !take.BindBlob(3, binding_hash) || !take.BindInt64(4, now)) {
          return Failed("cannot take the pending link", *c);
        }
        const int rc = take.Step();
        if (rc == SQLITE_ROW) {
          taken = LinkStateRow{take.ColumnText(0), static_cast<unsigned int>(take.ColumnInt64(1)),
                               take.ColumnBlob(2), take.ColumnBlob(3),
                               take.ColumnText(4), take.ColumnInt64(5)};
          if (take.Step() != SQLITE_DONE) return Failed("cannot take the pending link", *c);
          return Status::Ok();
        }
        if (rc != SQLITE_DONE) return Failed("cannot take the pending link", *c);
      }
      Statement find = c->Prepare(kFindLink);
      if (!find.BindBlob(1, state_hash) || !find.BindText(2, social_type) ||
          !find.BindInt64(3, now)) {
        return Failed("cannot take the pending link", *c);
      }
      const int rc = find.Step();
      if (rc == SQLITE_ROW) return Status::Conflict("pending under another binding");
      if (rc == SQLITE_DONE) return Status::NotFound("no such pending link");
      return Failed("cannot take the pending link", *c);
    });
    if (!done.ok()) return done;
    return taken;
  }

  bool shared() const override { return false; }

 private:
  static Status Failed(const char* what, const sqlite::Connection& c) {
    return Status::Failed(std::string(what) + ": " + c.error());
  }

  std::shared_ptr<sqlite::Pool> pool_;
};

}  // namespace

const std::vector<const char*>& SqliteUserMigrations() { return kMigrations; }

std::unique_ptr<UserRows> SqliteUserRows(std::shared_ptr<sqlite::Pool> pool) {
  return std::make_unique<SqliteRows>(std::move(pool));
}

}  // namespace tarn::host
