#include "storage/sqlite/database.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <stdexcept>

namespace tarn::service {
namespace {

constexpr int kBusyTimeoutMs = 10000;
// Connections open at most. They are opened on demand and kept; a thread
// that finds all of them in use waits for one rather than opening another,
// since more connections than this only contend for SQLite's locks.
constexpr size_t kMaxConnections = 32;
// The schema this build writes. Stored in PRAGMA user_version.
constexpr int kSchemaVersion = 5;

constexpr const char* kSchemaV1 = R"sql(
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
)sql";

// kUpgrades[i] brings a file of schema version i+1 to version i+2. A step
// once shipped is never changed, only followed by new ones.
constexpr const char* kUpgrades[] = {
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
};
static_assert(std::size(kUpgrades) == kSchemaVersion - 1);

[[noreturn]] void Fail(const std::string& path, const std::string& what) {
  throw std::runtime_error("database_path: " + path + ": " + what);
}

int UserVersion(Connection& connection) {
  Statement st = connection.Prepare("PRAGMA user_version");
  if (!st.valid() || st.Step() != SQLITE_ROW) return -1;
  return static_cast<int>(st.ColumnInt64(0));
}

// Brings a file to the current schema: creates it in a new file (when
// `create`) and upgrades one of an older version. Several processes may
// start on the same file at once: the write lock makes one of them do it.
// A file already current is only read.
void Migrate(Connection& connection, const std::string& path, bool create) {
  int version = UserVersion(connection);
  if (version == kSchemaVersion || (version <= 0 && !create)) return;
  auto upgrade = [&] {
    version = UserVersion(connection);
    if (version < 0) return false;
    if (version == 0) {
      if (!connection.Execute(kSchemaV1)) return false;
      version = 1;
    }
    for (; version < kSchemaVersion; ++version) {
      if (!connection.Execute(kUpgrades[version - 1])) return false;
    }
    return true;
  };
  if (version < kSchemaVersion && !InTransaction(connection, upgrade)) {
    Fail(path, "cannot bring the schema to version " + std::to_string(kSchemaVersion) + ": " +
                   sqlite3_errmsg(connection.handle()));
  }
  if (version > kSchemaVersion) {
    Fail(path, "schema version " + std::to_string(version) + " is newer than this service (" +
                   std::to_string(kSchemaVersion) + ")");
  }
}

}  // namespace

void ConfigureSqliteForServers() { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); }

Statement::~Statement() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

bool Statement::BindText(int index, std::string_view text) {
  return sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                             SQLITE_UTF8) == SQLITE_OK;
}

bool Statement::BindBlob(int index, std::string_view bytes) {
  return sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT) ==
         SQLITE_OK;
}

bool Statement::BindInt64(int index, int64_t value) {
  return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
}

int Statement::Step() { return sqlite3_step(stmt_); }

int64_t Statement::ColumnInt64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::ColumnText(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text), size);
}

std::string Statement::ColumnBlob(int column) const {
  const void* blob = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  return blob == nullptr ? std::string() : std::string(static_cast<const char*>(blob), size);
}

Connection::Connection(const std::string& path, bool create) {
  // The pool hands a connection to one thread at a time: SQLite need not
  // lock it on every call.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  if (create) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    Fail(path, "cannot open: " + message);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // WAL: readers never wait for the writer. synchronous=FULL: a commit that
  // returned is on disk, so no acknowledged save is lost, not even on power
  // loss.
  if (!Execute("PRAGMA journal_mode=WAL") || !Execute("PRAGMA synchronous=FULL")) {
    std::string message = sqlite3_errmsg(db_);
    sqlite3_close(db_);
    db_ = nullptr;
    Fail(path, "cannot configure: " + message);
  }
}

Connection::~Connection() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

Statement Connection::Prepare(const char* sql) {
  auto found = statements_.find(sql);
  if (found != statements_.end()) return Statement(found->second);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Statement(nullptr);
  }
  statements_.emplace(sql, stmt);
  return Statement(stmt);
}

bool Connection::Execute(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::shared_ptr<Database> Database::Open(const std::string& path, bool create) {
  if (path.empty()) throw std::runtime_error("database_path: not set");
  if (path.find("://") != std::string::npos) {
    // A connection URI is no file name: never create a file of that name.
    throw std::runtime_error("database_path: a URI names no SQLite file");
  }
  if (create) {
    // Owner-only from the start; SQLite gives its -wal and -shm files the
    // same mode.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::close(fd);
  }
  std::shared_ptr<Database> database(new Database(path));
  auto first = std::make_unique<Connection>(path, create);
  Migrate(*first, path, create);
  int version = UserVersion(*first);
  if (version != kSchemaVersion) {
    Fail(path, "not a service database of schema version " + std::to_string(kSchemaVersion));
  }
  database->open_ = 1;
  database->Release(std::move(first));
  return database;
}

Database::Lease Database::Acquire() {
  std::unique_lock<std::mutex> lock(mutex_);
  bool available = returned_.wait_for(lock, std::chrono::milliseconds(kBusyTimeoutMs),
                                      [this] { return !idle_.empty() || open_ < kMaxConnections; });
  if (!available) return Lease(this, nullptr);
  if (!idle_.empty()) {
    std::unique_ptr<Connection> connection = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this, std::move(connection));
  }
  ++open_;
  lock.unlock();
  try {
    return Lease(this, std::make_unique<Connection>(path_, false));
  } catch (const std::exception&) {
    lock.lock();
    --open_;
    returned_.notify_one();
    return Lease(this, nullptr);
  }
}

void Database::Release(std::unique_ptr<Connection> connection) {
  if (!connection) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(connection));
  }
  returned_.notify_one();
}

Database::Lease::~Lease() {
  if (owner_ != nullptr && connection_) owner_->Release(std::move(connection_));
}

}  // namespace tarn::service
