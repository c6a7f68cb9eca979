/*
 * Keeps users and their login sessions in one SQLite database, with an in-memory cache in front of
 * session lookups. A login goes through VerifyPassword and then StartSession, which hands out a
 * random token; FindSession later turns that token back into a user until it expires or EndSession
 * deletes it. Only hashes of passwords and tokens are stored. The prepared statements share one
 * connection, so each method holds db_mutex_ while using them; cache_mutex_ guards the cache, and
 * the two are never held together.
 */
#include "host/users.h"

#include <sodium.h>

#include <climits>
#include <cstdio>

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
)sql";

// How long a session found in memory is trusted before the database is asked
// again (a user removed from the command line loses access within this).
constexpr std::chrono::seconds kSessionRecheck{5};
// On reaching this size FindSession empties the whole cache; the sessions stay in the database, so
// the cost is one more query for each.
constexpr size_t kMaxCachedSessions = 100000;
constexpr size_t kTokenBytes = 32;
// Bounds the input to the password hash. AddUser refuses longer passwords and VerifyPassword
// relies on that, so both must use the same limit.
constexpr size_t kMaxPasswordBytes = 4096;

unsigned long long OpsLimit(HashCost cost) {
  return cost == HashCost::kMinimum ? crypto_pwhash_OPSLIMIT_MIN
                                    : crypto_pwhash_OPSLIMIT_INTERACTIVE;
}
size_t MemLimit(HashCost cost) {
  return cost == HashCost::kMinimum ? crypto_pwhash_MEMLIMIT_MIN
                                    : crypto_pwhash_MEMLIMIT_INTERACTIVE;
}

// An Argon2id hash of `password`, or empty when out of memory.
std::string HashPassword(std::string_view password, HashCost cost) {
  // Receives a NUL-terminated string that holds the salt and cost settings beside the hash, so
  // verification needs no cost argument and hashes made at either cost stay usable.
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), OpsLimit(cost), MemLimit(cost),
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return {};
  }
  return out;
}

// Accepts lower case only, which is what sodium_bin2hex writes in StartSession. Empty text passes,
// so callers check the length as well.
bool IsHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Call with db_mutex_ held and before any other use of the connection: sqlite3_errmsg describes
// the latest call on it.
void LogDatabaseError(const char* what, sqlite3* db) {
  std::fprintf(stderr, "tarn-host: user database: %s: %s\n", what, sqlite3_errmsg(db));
}

}  // namespace

UserStore::UserStore(const std::string& path, HashCost cost)
    : cost_(cost),
      db_(path, kSchema),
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
      delete_expired_(db_.get(), "DELETE FROM sessions WHERE expires_at <= ?1") {
  // A positive result means the library was already initialised, so only a negative one is an
  // error. This must come before the random bytes and the hashing below.
  if (sodium_init() < 0) throw std::runtime_error("cannot initialise libsodium");
  // The dummy stands in for unknown users at login; its password is random
  // and forgotten at once.
  unsigned char random[16];
  randombytes_buf(random, sizeof random);
  dummy_hash_ =
      HashPassword(std::string_view(reinterpret_cast<char*>(random), sizeof random), cost);
  sodium_memzero(random, sizeof random);
  if (dummy_hash_.empty()) throw std::runtime_error("cannot hash passwords: out of memory");
}

UserStore::~UserStore() = default;

bool UserStore::ValidName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Unix time in seconds from the wall clock, since expiry times are stored and must keep their
// meaning across restarts.
int64_t UserStore::Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Uses no key or salt, so the same token gives the same bytes each time and the result can serve
// as the lookup key in both the table and the cache.
std::string UserStore::HashToken(std::string_view token) {
  std::string out(crypto_generichash_BYTES, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                     reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr,
                     0);
  return out;
}

bool UserStore::AddUser(std::string_view name, std::string_view password, std::string* error) {
  if (!ValidName(name)) {
    *error = "a user name is 1 to 64 letters, digits, '.', '_' or '-'";
    return false;
  }
  if (password.empty()) {
    *error = "the password must not be empty";
    return false;
  }
  if (password.size() > kMaxPasswordBytes) {
    *error = "the password is too long";
    return false;
  }
  // Hashing is slow by design, so it happens before the lock and does not hold up other database
  // work.
  std::string hash = HashPassword(password, cost_);
  if (hash.empty()) {
    *error = "cannot hash the password: out of memory";
    return false;
  }
  std::lock_guard lock(db_mutex_);
  StatementUse insert(insert_user_);
  insert->Bind(1, name).Bind(2, hash).Bind(3, Now());
  int rc = insert->Step();
  // The UNIQUE constraint on name detects duplicates, so two simultaneous calls for one name
  // cannot both succeed.
  if (rc == SQLITE_CONSTRAINT) {
    *error = "user " + std::string(name) + " already exists";
    return false;
  }
  if (rc != SQLITE_DONE) {
    *error = std::string("cannot add the user: ") + sqlite3_errmsg(db_.get());
    return false;
  }
  // SQLite row ids are 64-bit but User holds an unsigned int; a larger id would be cut to another
  // number, so the new row is deleted again.
  if (sqlite3_last_insert_rowid(db_.get()) > UINT_MAX) {
    *error = "no user id left";
    StatementUse undo(delete_user_);
    undo->Bind(1, name).Step();
    return false;
  }
  return true;
}

// Deletes the sessions and the user in one transaction, so a failure at any step leaves both in
// place. The cache is not touched: a session already in it can last until its recheck.
bool UserStore::RemoveUser(std::string_view name, std::string* error) {
  std::lock_guard lock(db_mutex_);
  if (!db_.Exec("BEGIN IMMEDIATE")) {
    *error = std::string("cannot remove the user: ") + sqlite3_errmsg(db_.get());
    return false;
  }
  {
    // Must run before the user is deleted, because the subquery finds the uid through the user's
    // row.
    StatementUse sessions(delete_user_sessions_);
    sessions->Bind(1, name);
    if (sessions->Step() != SQLITE_DONE) {
      *error = std::string("cannot remove the user: ") + sqlite3_errmsg(db_.get());
      db_.Exec("ROLLBACK");
      return false;
    }
  }
  StatementUse remove(delete_user_);
  remove->Bind(1, name);
  if (remove->Step() != SQLITE_DONE) {
    *error = std::string("cannot remove the user: ") + sqlite3_errmsg(db_.get());
    db_.Exec("ROLLBACK");
    return false;
  }
  // Counts the rows of the latest DELETE, the one on users, so zero means the name is unknown. Any
  // other change on the connection before this line would alter the count.
  if (sqlite3_changes(db_.get()) == 0) {
    *error = "no user " + std::string(name);
    db_.Exec("ROLLBACK");
    return false;
  }
  if (!db_.Exec("COMMIT")) {
    *error = std::string("cannot remove the user: ") + sqlite3_errmsg(db_.get());
    db_.Exec("ROLLBACK");
    return false;
  }
  return true;
}

// On failure the rows read so far are still returned, so callers must look at `*error`, which is
// left untouched on success.
std::vector<User> UserStore::ListUsers(std::string* error) {
  std::vector<User> users;
  std::lock_guard lock(db_mutex_);
  StatementUse list(list_users_);
  int rc;
  while ((rc = list->Step()) == SQLITE_ROW) {
    users.push_back(User{static_cast<unsigned int>(list->Int(0)), list->Text(1)});
  }
  if (rc != SQLITE_DONE) *error = std::string("cannot list users: ") + sqlite3_errmsg(db_.get());
  return users;
}

bool UserStore::HasUsers() {
  std::lock_guard lock(db_mutex_);
  StatementUse count(count_users_);
  return count->Step() == SQLITE_ROW && count->Int(0) > 0;
}

std::optional<User> UserStore::VerifyPassword(std::string_view name, std::string_view password) {
  std::optional<User> user;
  // Stays in use for an invalid or unknown name, so such a login costs a full hash check like any
  // other and its timing does not tell which names exist. The constructor made it at the same cost
  // setting.
  std::string hash = dummy_hash_;
  if (ValidName(name)) {
    std::lock_guard lock(db_mutex_);
    StatementUse find(find_user_);
    find->Bind(1, name);
    if (find->Step() == SQLITE_ROW) {
      user = User{static_cast<unsigned int>(find->Int(0)), std::string(name)};
      hash = find->Text(1);
    }
  }
  if (password.size() > kMaxPasswordBytes) {
    // No stored password is this long: fail, at the usual cost.
    user.reset();
    hash = dummy_hash_;
    password = password.substr(0, kMaxPasswordBytes);
  }
  // Each check needs the memory given by MemLimit, so the slots limit how many run at once. The
  // database lock is already released, so waiting here does not block other queries.
  hashing_slots_.acquire();
  bool match = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
  hashing_slots_.release();
  if (!match) return std::nullopt;
  // Still empty if the dummy hash was the one checked, so even a match with it logs nobody in.
  return user;
}

std::optional<NewSession> UserStore::StartSession(const User& user, std::chrono::seconds ttl) {
  unsigned char raw[kTokenBytes];
  randombytes_buf(raw, sizeof raw);
  // Two digits for each of the 32 bytes plus the closing NUL: 65 characters.
  char hex[kTokenBytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  sodium_memzero(raw, sizeof raw);
  NewSession created;
  created.token = hex;
  sodium_memzero(hex, sizeof hex);
  const int64_t now = Now();
  created.session = Session{user.uid, user.name, now + ttl.count()};
  std::lock_guard lock(db_mutex_);
  {
    // Housekeeping only, so its result is ignored: FindSession filters on expiry itself. A session
    // started at 1000 with a ttl of 3600 expires at 4600; it is found at 4599 but not at 4600,
    // when this DELETE would take it.
    StatementUse purge(delete_expired_);
    purge->Bind(1, now);
    purge->Step();
  }
  StatementUse insert(insert_session_);
  insert->BindBlob(1, HashToken(created.token))
      .Bind(2, static_cast<int64_t>(user.uid))
      .Bind(3, created.session.expires_at);
  // Also fails when the user was removed after the password check, since the uid must still exist
  // in users.
  if (insert->Step() != SQLITE_DONE) {
    LogDatabaseError("cannot store a session", db_.get());
    return std::nullopt;
  }
  return created;
}

std::optional<Session> UserStore::FindSession(std::string_view token) {
  if (token.size() != kTokenBytes * 2 || !IsHex(token)) return std::nullopt;
  const std::string key = HashToken(token);
  const auto steady_now = std::chrono::steady_clock::now();
  const int64_t now = Now();
  {
    std::shared_lock lock(cache_mutex_);
    auto it = cache_.find(key);
    // The recheck time uses the steady clock, so changes to the system time cannot stretch it;
    // expiry is still compared with the wall clock on every hit.
    if (it != cache_.end() && it->second.recheck_at > steady_now) {
      if (it->second.session.expires_at > now) return it->second.session;
      return std::nullopt;
    }
  }
  std::optional<Session> found;
  {
    std::lock_guard lock(db_mutex_);
    StatementUse find(find_session_);
    find->BindBlob(1, key).Bind(2, now);
    if (find->Step() == SQLITE_ROW) {
      found = Session{static_cast<unsigned int>(find->Int(0)), find->Text(1), find->Int(2)};
    }
  }
  std::unique_lock lock(cache_mutex_);
  if (!found) {
    // Drops an entry whose recheck found the session ended, expired or its user removed.
    cache_.erase(key);
    return std::nullopt;
  }
  if (cache_.size() >= kMaxCachedSessions) cache_.clear();
  // Counts from the time taken before the query, so waiting for the database does not lengthen the
  // period.
  cache_[key] = Cached{*found, steady_now + kSessionRecheck};
  return found;
}

bool UserStore::EndSession(std::string_view token) {
  if (token.size() != kTokenBytes * 2 || !IsHex(token)) return false;
  const std::string key = HashToken(token);
  {
    std::unique_lock lock(cache_mutex_);
    // Without this, FindSession could go on answering from memory until the entry's recheck.
    cache_.erase(key);
  }
  std::lock_guard lock(db_mutex_);
  StatementUse remove(delete_session_);
  remove->BindBlob(1, key);
  // The count is read only after a completed DELETE, as it would otherwise belong to an earlier
  // statement. False means the token had no row or the delete failed.
  return remove->Step() == SQLITE_DONE && sqlite3_changes(db_.get()) > 0;
}

}  // namespace tarn::host
