// Users and sessions in the host's own SQLite file.
#include <climits>
#include <mutex>

#include "storage/sqlite/sqlite_db.h"
#include "host/auth/user_rows.h"
#include "storage/pg/pool.h"

namespace tarn::host {
namespace {

constexpr const char* kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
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
)sql";

class SqliteRows final : public UserRows {
 public:
  explicit SqliteRows(const std::string& path)
      : db_(path, kSchema),
        insert_user_(db_.get(),
                     "INSERT INTO users (name, password_hash, created_at) VALUES (?1, ?2, ?3)"),
        find_user_(db_.get(), "SELECT uid, password_hash FROM users WHERE name = ?1"),
        delete_user_(db_.get(), "DELETE FROM users WHERE name = ?1"),
        delete_user_sessions_(db_.get(),
                              "DELETE FROM sessions WHERE uid IN "
                              "(SELECT uid FROM users WHERE name = ?1)"),
        list_users_(db_.get(), "SELECT uid, name FROM users ORDER BY uid"),
        count_users_(db_.get(), "SELECT COUNT(*) FROM users"),
        insert_session_(db_.get(),
                        "INSERT INTO sessions (token_hash, uid, expires_at) VALUES (?1, ?2, ?3)"),
        find_session_(db_.get(),
                      "SELECT s.uid, u.name, s.expires_at FROM sessions s JOIN users u "
                      "ON u.uid = s.uid WHERE s.token_hash = ?1 AND s.expires_at > ?2"),
        delete_session_(db_.get(), "DELETE FROM sessions WHERE token_hash = ?1"),
        delete_expired_(db_.get(), "DELETE FROM sessions WHERE expires_at <= ?1"),
        purge_links_(db_.get(), "DELETE FROM link_states WHERE expires_at <= ?1"),
        drop_oldest_link_(
            db_.get(),
            "DELETE FROM link_states WHERE state_hash IN (SELECT state_hash FROM "
            "link_states WHERE uid = ?1 ORDER BY expires_at DESC LIMIT -1 OFFSET ?2)"),
        insert_link_(db_.get(),
                     "INSERT INTO link_states (state_hash, social_type, uid, session_hash, "
                     "binding_hash, redirect_uri, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"),
        take_link_(
            db_.get(),
            "DELETE FROM link_states WHERE state_hash = ?1 AND social_type = ?2 AND "
            "binding_hash = ?3 AND expires_at > ?4 "
            "RETURNING social_type, uid, session_hash, binding_hash, redirect_uri, expires_at"),
        find_link_(db_.get(),
                   "SELECT 1 FROM link_states WHERE state_hash = ?1 AND social_type = ?2 AND "
                   "expires_at > ?3") {}

  RowsStatus AddUser(std::string_view name, std::string_view password_hash, int64_t created_at,
                     std::string* error) override {
    std::lock_guard lock(mutex_);
    StatementUse insert(insert_user_);
    insert->Bind(1, name).Bind(2, password_hash).Bind(3, created_at);
    int rc = insert->Step();
    if (rc == SQLITE_CONSTRAINT) return RowsStatus::kConflict;
    if (rc != SQLITE_DONE) return Failed("cannot add the user", error);
    if (sqlite3_last_insert_rowid(db_.get()) > UINT_MAX) {
      *error = "no user id left";
      StatementUse undo(delete_user_);
      undo->Bind(1, name).Step();
      return RowsStatus::kFailed;
    }
    return RowsStatus::kOk;
  }

  RowsStatus RemoveUser(std::string_view name, std::string* error) override {
    std::lock_guard lock(mutex_);
    if (!db_.Exec("BEGIN IMMEDIATE")) return Failed("cannot remove the user", error);
    {
      StatementUse sessions(delete_user_sessions_);
      sessions->Bind(1, name);
      if (sessions->Step() != SQLITE_DONE) return Undo("cannot remove the user", error);
    }
    {
      StatementUse remove(delete_user_);
      remove->Bind(1, name);
      if (remove->Step() != SQLITE_DONE) return Undo("cannot remove the user", error);
    }
    if (sqlite3_changes(db_.get()) == 0) {
      db_.Exec("ROLLBACK");
      return RowsStatus::kNotFound;
    }
    if (!db_.Exec("COMMIT")) return Undo("cannot remove the user", error);
    return RowsStatus::kOk;
  }

  std::optional<std::vector<User>> ListUsers(std::string* error) override {
    std::vector<User> users;
    std::lock_guard lock(mutex_);
    StatementUse list(list_users_);
    int rc;
    while ((rc = list->Step()) == SQLITE_ROW) {
      users.push_back(User{static_cast<unsigned int>(list->Int(0)), list->Text(1)});
    }
    if (rc != SQLITE_DONE) {
      Failed("cannot list users", error);
      return std::nullopt;
    }
    return users;
  }

  std::optional<int64_t> CountUsers() override {
    std::lock_guard lock(mutex_);
    StatementUse count(count_users_);
    if (count->Step() != SQLITE_ROW) return std::nullopt;
    return count->Int(0);
  }

  RowsStatus FindUser(std::string_view name, unsigned int* uid,
                      std::string* password_hash) override {
    std::lock_guard lock(mutex_);
    StatementUse find(find_user_);
    find->Bind(1, name);
    int rc = find->Step();
    if (rc == SQLITE_DONE) return RowsStatus::kNotFound;
    if (rc != SQLITE_ROW) return RowsStatus::kFailed;
    *uid = static_cast<unsigned int>(find->Int(0));
    *password_hash = find->Text(1);
    return RowsStatus::kOk;
  }

  bool InsertSession(std::string_view token_hash, unsigned int uid, int64_t expires_at,
                     int64_t now) override {
    std::lock_guard lock(mutex_);
    {
      StatementUse purge(delete_expired_);
      purge->Bind(1, now);
      purge->Step();
    }
    StatementUse insert(insert_session_);
    insert->BindBlob(1, token_hash).Bind(2, static_cast<int64_t>(uid)).Bind(3, expires_at);
    if (insert->Step() != SQLITE_DONE) {
      std::fprintf(stderr, "tarn-host: user database: cannot store a session: %s\n",
                   sqlite3_errmsg(db_.get()));
      return false;
    }
    return true;
  }

  RowsStatus FindSession(std::string_view token_hash, int64_t now, Session* out) override {
    std::lock_guard lock(mutex_);
    StatementUse find(find_session_);
    find->BindBlob(1, token_hash).Bind(2, now);
    int rc = find->Step();
    if (rc == SQLITE_DONE) return RowsStatus::kNotFound;
    if (rc != SQLITE_ROW) return RowsStatus::kFailed;
    *out = Session{static_cast<unsigned int>(find->Int(0)), find->Text(1), find->Int(2)};
    return RowsStatus::kOk;
  }

  RowsStatus DeleteSession(std::string_view token_hash) override {
    std::lock_guard lock(mutex_);
    StatementUse remove(delete_session_);
    remove->BindBlob(1, token_hash);
    if (remove->Step() != SQLITE_DONE) return RowsStatus::kFailed;
    return sqlite3_changes(db_.get()) > 0 ? RowsStatus::kOk : RowsStatus::kNotFound;
  }

  bool InsertLinkState(std::string_view state_hash, const LinkStateRow& row, int64_t now,
                       int max_per_user) override {
    std::lock_guard lock(mutex_);
    StatementUse purge(purge_links_);
    purge->Bind(1, now);
    if (purge->Step() != SQLITE_DONE) return false;
    StatementUse drop(drop_oldest_link_);
    drop->Bind(1, int64_t{row.uid}).Bind(2, int64_t{max_per_user - 1});
    if (drop->Step() != SQLITE_DONE) return false;
    StatementUse insert(insert_link_);
    insert->BindBlob(1, state_hash)
        .Bind(2, row.social_type)
        .Bind(3, int64_t{row.uid})
        .BindBlob(4, row.session_hash)
        .BindBlob(5, row.binding_hash)
        .Bind(6, row.redirect_uri)
        .Bind(7, row.expires_at);
    return insert->Step() == SQLITE_DONE;
  }

  RowsStatus TakeLinkState(std::string_view state_hash, std::string_view social_type,
                           std::string_view binding_hash, int64_t now, LinkStateRow* out) override {
    std::lock_guard lock(mutex_);
    {
      StatementUse take(take_link_);
      take->BindBlob(1, state_hash).Bind(2, social_type).BindBlob(3, binding_hash).Bind(4, now);
      int rc = take->Step();
      if (rc == SQLITE_ROW) {
        *out = LinkStateRow{take->Text(0), static_cast<unsigned int>(take->Int(1)),
                            take->Text(2), take->Text(3),
                            take->Text(4), take->Int(5)};
        return take->Step() == SQLITE_DONE ? RowsStatus::kOk : RowsStatus::kFailed;
      }
      if (rc != SQLITE_DONE) return RowsStatus::kFailed;
    }
    StatementUse find(find_link_);
    find->BindBlob(1, state_hash).Bind(2, social_type).Bind(3, now);
    int rc = find->Step();
    if (rc == SQLITE_ROW) return RowsStatus::kConflict;
    return rc == SQLITE_DONE ? RowsStatus::kNotFound : RowsStatus::kFailed;
  }

  bool shared() const override { return false; }

 private:
  RowsStatus Failed(const char* what, std::string* error) {
    *error = std::string(what) + ": " + sqlite3_errmsg(db_.get());
    return RowsStatus::kFailed;
  }
  RowsStatus Undo(const char* what, std::string* error) {
    Failed(what, error);
    db_.Exec("ROLLBACK");
    return RowsStatus::kFailed;
  }

  std::mutex mutex_;
  Database db_;
  Statement insert_user_;
  Statement find_user_;
  Statement delete_user_;
  Statement delete_user_sessions_;
  Statement list_users_;
  Statement count_users_;
  Statement insert_session_;
  Statement find_session_;
  Statement delete_session_;
  Statement delete_expired_;
  Statement purge_links_;
  Statement drop_oldest_link_;
  Statement insert_link_;
  Statement take_link_;
  Statement find_link_;
};

}  // namespace

std::unique_ptr<UserRows> SqliteUserRows(const std::string& path) {
  return std::make_unique<SqliteRows>(path);
}

std::unique_ptr<UserRows> OpenUserRows(const std::string& database,
                                       const DatabaseSettings& settings) {
  if (pg::IsUri(database)) return PgUserRows(database, settings);
  return SqliteUserRows(database);
}

}  // namespace tarn::host
