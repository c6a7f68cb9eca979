// Users and sessions in the host's own SQLite file, on a pool of
// connections: readers run side by side (WAL), writers one at a time.
#include <climits>
#include <cstdio>

#include "host/auth/user_rows.h"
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
constexpr const char* kFindUser = "SELECT uid, password_hash FROM users WHERE name = ?1";
constexpr const char* kDeleteUser = "DELETE FROM users WHERE name = ?1";
constexpr const char* kDeleteUserSessions =
    "DELETE FROM sessions WHERE uid IN (SELECT uid FROM users WHERE name = ?1)";
constexpr const char* kListUsers = "SELECT uid, name FROM users ORDER BY uid";
constexpr const char* kCountUsers = "SELECT COUNT(*) FROM users";
constexpr const char* kInsertSession =
    "INSERT INTO sessions (token_hash, uid, expires_at) VALUES (?1, ?2, ?3)";
constexpr const char* kFindSession =
    "SELECT s.uid, u.name, s.expires_at FROM sessions s JOIN users u "
    "ON u.uid = s.uid WHERE s.token_hash = ?1 AND s.expires_at > ?2";
constexpr const char* kDeleteSession = "DELETE FROM sessions WHERE token_hash = ?1";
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

class SqliteRows final : public UserRows {
 public:
  explicit SqliteRows(std::shared_ptr<sqlite::Pool> pool) : pool_(std::move(pool)) {}

  // In one transaction, so that an id past UINT_MAX leaves no row behind.
  RowsStatus AddUser(std::string_view name, std::string_view password_hash, int64_t created_at,
                     std::string* error) override {
    sqlite::Pool::Lease c = pool_->Acquire();
    if (!c) return Unreachable(error);
    RowsStatus status = RowsStatus::kOk;
    Status done = sqlite::InTransaction(*c, [&] {
      Statement insert = c->Prepare(kInsertUser);
      if (!insert.BindText(1, name) || !insert.BindText(2, password_hash) ||
          !insert.BindInt64(3, created_at)) {
        return Status::Failed(c->error());
      }
      const int rc = insert.Step();
      if ((rc & 0xff) == SQLITE_CONSTRAINT) {
        status = RowsStatus::kConflict;
        return Status::Conflict("taken");
      }
      if (rc != SQLITE_DONE) return Status::Failed(c->error());
      if (c->last_insert_rowid() > UINT_MAX) return Status::Failed("no user id left");
      return Status::Ok();
    });
    if (status == RowsStatus::kConflict) return status;
    if (!done.ok()) {
      *error = "cannot add the user: " + done.message();
      return RowsStatus::kFailed;
    }
    return RowsStatus::kOk;
  }

  RowsStatus RemoveUser(std::string_view name, std::string* error) override {
    sqlite::Pool::Lease c = pool_->Acquire();
    if (!c) return Unreachable(error);
    Status done = sqlite::InTransaction(*c, [&] {
      Statement sessions = c->Prepare(kDeleteUserSessions);
      if (!sessions.BindText(1, name) || sessions.Step() != SQLITE_DONE) {
        return Status::Failed(c->error());
      }
      Statement remove = c->Prepare(kDeleteUser);
      if (!remove.BindText(1, name) || remove.Step() != SQLITE_DONE) {
        return Status::Failed(c->error());
      }
      return c->changes() > 0 ? Status::Ok() : Status::NotFound("no such user");
    });
    if (done.IsNotFound()) return RowsStatus::kNotFound;
    if (!done.ok()) {
      *error = "cannot remove the user: " + done.message();
      return RowsStatus::kFailed;
    }
    return RowsStatus::kOk;
  }

  std::optional<std::vector<User>> ListUsers(std::string* error) override {
    sqlite::Pool::Lease c = pool_->Acquire();
    if (!c) {
      Unreachable(error);
      return std::nullopt;
    }
    std::vector<User> users;
    Statement list = c->Prepare(kListUsers);
    int rc;
    while ((rc = list.Step()) == SQLITE_ROW) {
      users.push_back(User{static_cast<unsigned int>(list.ColumnInt64(0)), list.ColumnText(1)});
    }
    if (rc != SQLITE_DONE) {
      *error = "cannot list users: " + c->error();
      return std::nullopt;
    }
    return users;
  }

  std::optional<int64_t> CountUsers() override {
    sqlite::Pool::Lease c = pool_->Acquire();
    if (!c) return std::nullopt;
    Statement count = c->Prepare(kCountUsers);
    if (count.Step() != SQLITE_ROW) return std::nullopt;
    return count.ColumnInt64(0);
  }

  RowsStatus FindUser(std::string_view name, unsigned int* uid,
                      std::string* password_hash) override {
    sqlite::Pool::Lease c = pool_->Acquire();
    if (!c) return RowsStatus::kFailed;
    Statement find = c->Prepare(kFindUser);
    if (!find.BindText(1, name)) return RowsStatus::kFailed;
    const int rc = find.Step();
    if (rc == SQLITE_DONE) return RowsStatus::kNotFound;
    if (rc != SQLITE_ROW) return RowsStatus::kFailed;
    *uid = static_cast<unsigned int>(find.ColumnInt64(0));
    *password_hash = find.ColumnText(1);
    return RowsStatus::kOk;
  }

  bool InsertSession(std::string_view token_hash, unsigned int uid, int64_t expires_at,
                     int64_t now) override {
    sqlite::Pool::Lease c = pool_->Acquire();
    if (!c) return false;
    {
      Statement purge = c->Prepare(kDeleteExpired);
      if (purge.BindInt64(1, now)) (void)purge.Step();
    }
    Statement insert = c->Prepare(kInsertSession);
    if (!insert.BindBlob(1, token_hash) || !insert.BindInt64(2, int64_t{uid}) ||
        !insert.BindInt64(3, expires_at) || insert.Step() != SQLITE_DONE) {
      std::fprintf(stderr, "tarn-host: user database: cannot store a session: %s\n",
                   c->error().c_str());
      return false;
    }
    return true;
  }

  RowsStatus FindSession(std::string_view token_hash, int64_t now, Session* out) override {
    sqlite::Pool::Lease c = pool_->Acquire();
    if (!c) return RowsStatus::kFailed;
    Statement find = c->Prepare(kFindSession);
    if (!find.BindBlob(1, token_hash) || !find.BindInt64(2, now)) return RowsStatus::kFailed;
    const int rc = find.Step();
    if (rc == SQLITE_DONE) return RowsStatus::kNotFound;
    if (rc != SQLITE_ROW) return RowsStatus::kFailed;
    *out = Session{static_cast<unsigned int>(find.ColumnInt64(0)), find.ColumnText(1),
                   find.ColumnInt64(2)};
    return RowsStatus::kOk;
  }

  RowsStatus DeleteSession(std::string_view token_hash) override {
    sqlite::Pool::Lease c = pool_->Acquire();
    if (!c) return RowsStatus::kFailed;
    Statement remove = c->Prepare(kDeleteSession);
    if (!remove.BindBlob(1, token_hash) || remove.Step() != SQLITE_DONE) {
      return RowsStatus::kFailed;
    }
    return c->changes() > 0 ? RowsStatus::kOk : RowsStatus::kNotFound;
  }

  // One transaction: two starts of one user at once never leave more than
  // `max_per_user` pending.
  bool InsertLinkState(std::string_view state_hash, const LinkStateRow& row, int64_t now,
                       int max_per_user) override {
    sqlite::Pool::Lease c = pool_->Acquire();
    if (!c) return false;
    return sqlite::InTransaction(
               *c,
               [&] {
                 Statement purge = c->Prepare(kPurgeLinks);
                 if (!purge.BindInt64(1, now) || purge.Step() != SQLITE_DONE) return false;
                 Statement drop = c->Prepare(kDropOldestLink);
                 if (!drop.BindInt64(1, int64_t{row.uid}) ||
                     !drop.BindInt64(2, int64_t{max_per_user - 1}) || drop.Step() != SQLITE_DONE) {
                   return false;
                 }
                 Statement insert = c->Prepare(kInsertLink);
                 return insert.BindBlob(1, state_hash) && insert.BindText(2, row.social_type) &&
                        insert.BindInt64(3, int64_t{row.uid}) &&
                        insert.BindBlob(4, row.session_hash) &&
                        insert.BindBlob(5, row.binding_hash) &&
                        insert.BindText(6, row.redirect_uri) &&
                        insert.BindInt64(7, row.expires_at) && insert.Step() == SQLITE_DONE;
               })
        .ok();
  }

  // One transaction: a link pending under another binding is told from
  // one gone meanwhile.
  RowsStatus TakeLinkState(std::string_view state_hash, std::string_view social_type,
                           std::string_view binding_hash, int64_t now, LinkStateRow* out) override {
    sqlite::Pool::Lease c = pool_->Acquire();
    if (!c) return RowsStatus::kFailed;
    RowsStatus status = RowsStatus::kFailed;
    Status done = sqlite::InTransaction(*c, [&] {
      {
        Statement take = c->Prepare(kTakeLink);
        if (!take.BindBlob(1, state_hash) || !take.BindText(2, social_type) ||
            !take.BindBlob(3, binding_hash) || !take.BindInt64(4, now)) {
          return false;
        }
        const int rc = take.Step();
        if (rc == SQLITE_ROW) {
          *out = LinkStateRow{take.ColumnText(0), static_cast<unsigned int>(take.ColumnInt64(1)),
                              take.ColumnBlob(2), take.ColumnBlob(3),
                              take.ColumnText(4), take.ColumnInt64(5)};
          status = RowsStatus::kOk;
          return take.Step() == SQLITE_DONE;
        }
        if (rc != SQLITE_DONE) return false;
      }
      Statement find = c->Prepare(kFindLink);
      if (!find.BindBlob(1, state_hash) || !find.BindText(2, social_type) ||
          !find.BindInt64(3, now)) {
        return false;
      }
      const int rc = find.Step();
      if (rc == SQLITE_ROW) status = RowsStatus::kConflict;
      if (rc == SQLITE_DONE) status = RowsStatus::kNotFound;
      return rc == SQLITE_ROW || rc == SQLITE_DONE;
    });
    return done.ok() ? status : RowsStatus::kFailed;
  }

  bool shared() const override { return false; }

 private:
  RowsStatus Unreachable(std::string* error) {
    *error = "cannot open the user database " + pool_->path();
    return RowsStatus::kFailed;
  }

  std::shared_ptr<sqlite::Pool> pool_;
};

}  // namespace

const std::vector<const char*>& SqliteUserMigrations() { return kMigrations; }

std::unique_ptr<UserRows> SqliteUserRows(std::shared_ptr<sqlite::Pool> pool) {
  return std::make_unique<SqliteRows>(std::move(pool));
}

}  // namespace tarn::host
