// Where the host keeps its users and sessions: an SQLite file (the default)
// or a PostgreSQL database that several hosts share. UserStore, above,
// hashes passwords and session tokens; the rows hold only those hashes.
#ifndef TARN_HOST_AUTH_USER_ROWS_H_
#define TARN_HOST_AUTH_USER_ROWS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "storage/settings.h"

namespace tarn::sqlite {
class Pool;
}
namespace tarn::pg {
class Pool;
}

namespace tarn::host {

struct User {
  unsigned int uid = 0;
  std::string name;
  bool is_operator = false;  // may use the operator's view (/webapi/admin/...)
};

struct Session {
  unsigned int uid = 0;
  std::string username;
  int64_t expires_at = 0;  // seconds since the epoch
};

// An account link started and not finished, as stored: keyed by the hash
// of its state, and holding no secret (only hashes of the session and of
// the browser binding).
struct LinkStateRow {
  std::string social_type;
  unsigned int uid = 0;
  std::string session_hash;  // the sessions table's hash of the starting session
  std::string binding_hash;  // SHA-256 of the browser binding cookie's value
  std::string redirect_uri;
  int64_t expires_at = 0;  // seconds since the epoch
};

// A user as stored: its id and password hash.
struct StoredUser {
  unsigned int uid = 0;
  std::string password_hash;
};

// What a shared database tells a host that caches sessions. Called from
// the watching thread only.
class SessionEvents {
 public:
  virtual ~SessionEvents() = default;
  // The session of `token_hash` ended somewhere: a logout, a user removed,
  // an expired session purged.
  virtual void SessionEnded(std::string_view token_hash) = 0;
  // The watch holds (true) or was lost (false): while lost, nothing it
  // would have told may be trusted from memory.
  virtual void WatchChanged(bool watching) = 0;
};

// Thread-safe. Each call is atomic. A failure of the database is
// kUnavailable or kFailed; its message names what failed, never a value that
// was stored.
class UserRows {
 public:
  virtual ~UserRows() = default;

  // Adds a user with a fresh id (never reused, never above UINT_MAX).
  // kConflict when the name is taken.
  virtual Status AddUser(std::string_view name, std::string_view password_hash, int64_t created_at,
                         bool is_operator) = 0;
  // Gives `name` the operator's role or takes it away. kNotFound when
  // there is no such user.
  virtual Status SetOperator(std::string_view name, bool is_operator) = 0;
  // Whether user `uid` is an operator; kNotFound when there is no such user.
  virtual Result<bool> IsOperator(unsigned int uid) = 0;
  // The names of those of `uids` that exist, in one query.
  virtual Result<std::map<unsigned int, std::string>> NamesOf(
      const std::vector<unsigned int>& uids) = 0;
  // Removes the user and its sessions together. kNotFound when none.
  virtual Status RemoveUser(std::string_view name) = 0;
  virtual Result<std::vector<User>> ListUsers() = 0;
  virtual Result<int64_t> CountUsers() = 0;
  // The uid and password hash of `name`; kNotFound when there is none.
  virtual Result<StoredUser> FindUser(std::string_view name) = 0;

  // Stores a session, dropping the sessions expired by `now`.
  virtual Status InsertSession(std::string_view token_hash, unsigned int uid, int64_t expires_at,
                               int64_t now) = 0;
  // The session of `token_hash` live at `now`; kNotFound when none is.
  virtual Result<Session> FindSession(std::string_view token_hash, int64_t now) = 0;
  // kNotFound when there was none.
  virtual Status DeleteSession(std::string_view token_hash) = 0;

  // Stores a pending link under `state_hash` in one step, dropping the
  // expired ones and, when its user has `max_per_user` pending, the oldest.
  virtual Status InsertLinkState(std::string_view state_hash, const LinkStateRow& row, int64_t now,
                                 int max_per_user) = 0;
  // Spends the pending link of `state_hash` for `social_type` live at `now`,
  // only when its binding hash is `binding_hash`, and answers it. kConflict
  // when such a link is pending under another binding (it stays pending);
  // kNotFound when none is (unknown, used, expired or of another network).
  virtual Result<LinkStateRow> TakeLinkState(std::string_view state_hash,
                                             std::string_view social_type,
                                             std::string_view binding_hash, int64_t now) = 0;

  // True when other processes change these rows (a shared database): then
  // nothing read may be trusted from memory, or a logout on one host would go
  // unseen on another.
  virtual bool shared() const = 0;
  // Shared rows that can tell of ended sessions start telling `events`
  // (which must outlive the rows) from a thread of their own, reconnecting
  // after a loss, and answer true; the others answer false.
  virtual bool WatchSessions(SessionEvents* events) {
    (void)events;
    return false;
  }
};

// The rows in `database` (storage::OpenDatabase chooses the engine), their
// tables brought up to date; an SQLite file is created owner-only when
// absent. Throws std::runtime_error naming the database (never its
// password).
Result<std::unique_ptr<UserRows>> OpenUserRows(const std::string& database,
                                               const storage::DatabaseSettings& settings);

// The rows over pools whose tables are up to date, and the steps that bring
// them there on each engine.
std::unique_ptr<UserRows> SqliteUserRows(std::shared_ptr<sqlite::Pool> pool);
std::unique_ptr<UserRows> PgUserRows(std::shared_ptr<pg::Pool> pool);
const std::vector<const char*>& SqliteUserMigrations();
const std::vector<const char*>& PgUserMigrations();

}  // namespace tarn::host

#endif  // TARN_HOST_AUTH_USER_ROWS_H_
