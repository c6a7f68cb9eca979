#include "storage/sqlite/sqlite.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

namespace tarn::sqlite {

void ConfigureForServers() { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); }

// Resets without finalizing, because the handle belongs to the Connection's cache. The reset also
// ends a SELECT that was not stepped to its end, which would otherwise keep its read transaction
// open.
Statement::~Statement() {
  if (stmt_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

bool Statement::BindText(int index, std::string_view text) {
  // A view whose data() is null binds SQL NULL, not an empty string.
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

// The code for an invalid statement is neither SQLITE_ROW nor SQLITE_DONE, so a loop over rows
// ends.
int Statement::Step() { return stmt_ == nullptr ? SQLITE_MISUSE : sqlite3_step(stmt_); }

// Ask before ColumnText or ColumnBlob on the same column: after a type conversion SQLite leaves
// this answer undefined.
bool Statement::ColumnIsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int64_t Statement::ColumnInt64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string Statement::ColumnText(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  // Read after the text: fetching it may convert the value, and the size must be that of the
  // converted form. Using the size keeps embedded zero bytes.
  const auto size = static_cast<size_t>(sqlite3_column_bytes(stmt_, column));
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text), size);
}

std::string Statement::ColumnBlob(int column) const {
  const void* blob = sqlite3_column_blob(stmt_, column);
  const auto size = static_cast<size_t>(sqlite3_column_bytes(stmt_, column));
  // SQLite gives null for a zero-length blob as well as for NULL; ColumnIsNull tells them apart.
  return blob == nullptr ? std::string() : std::string(static_cast<const char*>(blob), size);
}

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path, bool create,
                                                     int busy_timeout_ms, const char* setup) {
  // The pool hands a connection to one thread at a time: SQLite need not
  // lock it on every call.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  if (create) flags |= SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // Owned from here, whatever follows.
  std::unique_ptr<Connection> connection(new Connection(db));
  // A failed open can still yield a handle, which holds the error text and must be closed; without
  // one, the text comes from the code.
  if (rc != SQLITE_OK) {
    const std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (rc == SQLITE_CANTOPEN && !create)
      return Status::NotFound(path + ": cannot open: " + message);
    return Status::Unavailable(path + ": cannot open: " + message);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busy_timeout_ms);
  Status configured = connection->Execute("PRAGMA journal_mode=WAL");
  if (configured.ok()) configured = connection->Execute("PRAGMA synchronous=FULL");
  if (configured.ok() && setup != nullptr) configured = connection->Execute(setup);
  if (!configured.ok()) return Status::Failed(path + ": cannot configure: " + configured.message());
  return connection;
}

Connection::~Connection() {
  // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
  // ones.
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

// Two live Statements for the same `sql` would share one handle, and the end of either would reset
// the other, so finish one before borrowing it again.
Statement Connection::Prepare(const char* sql) {
  auto found = statements_.find(sql);
  if (found != statements_.end()) return Statement(found->second);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    // A failure is not cached, so the next call tries to prepare again.
    return Statement(nullptr);
  }
  statements_.emplace(sql, stmt);
  return Statement(stmt);
}

Status Connection::Execute(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return Status::Ok();
  const std::string why = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return Status::Unavailable(why);
  return Status::Failed(why);
}

Result<std::shared_ptr<Pool>> Pool::Open(const std::string& path,
                                         const storage::DatabaseSettings& settings,
                                         const OpenOptions& options) {
  if (path.empty()) return Status::InvalidArgument("no database file named");
  if (path.find("://") != std::string::npos) {
    // A connection URI is no file name: never create a file of that name.
    return Status::InvalidArgument("a URI names no SQLite file");
  }
  if (settings.sqlite_pool_size < 1) {
    return Status::InvalidArgument("the SQLite pool needs at least one connection");
  }
  if (options.create) {
    // Owner-only from the start; SQLite gives its -wal and -shm files the
    // same mode. Only a new file is opened here: closing a descriptor of a
    // file that connections of this process hold would drop their locks.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // When the file already exists, O_EXCL makes this open fail and nothing is closed;
    // Connection::Open then opens it or reports why not.
    if (fd >= 0) ::close(fd);
  }
  Result<std::unique_ptr<Connection>> first =
      Connection::Open(path, options.create, settings.busy_timeout_ms, options.connection_setup);
  if (!first.ok()) return first.status();
  std::shared_ptr<Pool> pool(new Pool(path, settings, options));
  // Counted here because Release changes the idle list but not the count.
  pool->open_ = 1;
  pool->Release(std::move(first).value());
  return pool;
}

Pool::Lease Pool::Acquire() {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool available =
      returned_.wait_for(lock, std::chrono::milliseconds(settings_.busy_timeout_ms),
                         [this] { return !idle_.empty() || open_ < settings_.sqlite_pool_size; });
  if (!available) return Lease(this, nullptr);
  if (!idle_.empty()) {
    std::unique_ptr<Connection> connection = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this, std::move(connection));
  }
  // The slot is claimed under the lock, so opening the file holds up no other caller. With a
  // maximum of 4 and 3 open, this makes it 4 and the next caller waits instead of opening a fifth.
  ++open_;
  lock.unlock();
  // The file exists by now: a later connection never creates it again.
  Result<std::unique_ptr<Connection>> opened =
      Connection::Open(path_, false, settings_.busy_timeout_ms, options_.connection_setup);
  if (!opened.ok()) {
    lock.lock();
    --open_;
    // The slot is free again, so a waiting caller may try to open its own connection.
    returned_.notify_one();
    return Lease(this, nullptr);
  }
  return Lease(this, std::move(opened).value());
}

void Pool::Release(std::unique_ptr<Connection> connection) {
  if (!connection) return;
  // A connection left inside a transaction by a failure is rolled back
  // before another caller gets it.
  // Best effort: nothing more can be done for the connection here.
  if (!sqlite3_get_autocommit(connection->handle())) connection->Execute("ROLLBACK").IgnoreError();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(connection));
  }
  returned_.notify_one();
}

namespace {
// The most writes committed together.
constexpr size_t kMostInOneCommit = 32;
}  // namespace

Status Pool::Queue(Connection& connection, QueuedWrite& write) {
  std::unique_lock lock(writing_);
  writes_.push_back(&write);
  // A write taken into a group leaves the line before it is done.
  turn_.wait(lock, [&] { return write.done || (!writes_.empty() && writes_.front() == &write); });
  if (write.done) return write.status;
  const std::vector<QueuedWrite*> group(
      writes_.begin(),
      writes_.begin() + static_cast<std::ptrdiff_t>(std::min(writes_.size(), kMostInOneCommit)));
  lock.unlock();
  // Only the first in line gets here, so the writer has one user at a time.
  Connection* writer = OpenWriter();
  const bool committed = CommitTogether(writer != nullptr ? *writer : connection, group);
  // The next group's statements may run while this one's log is synced.
  lock.lock();
  for (size_t i = 0; i < group.size(); ++i) writes_.pop_front();
  turn_.notify_all();
  lock.unlock();
  // Nothing is answered before it is durable: on the writer, whose commit
  // leaves the log unsynced, a sync of the log written so far.
  const Status synced = committed && writer != nullptr ? log_.Sync() : Status::Ok();
  lock.lock();
  for (QueuedWrite* done : group) {
    if (!synced.ok() && done->status.ok()) done->status = synced;
    done->done = true;
  }
  turn_.notify_all();
  return write.status;
}

Connection* Pool::OpenWriter() {
  if (writer_) return writer_.get();
  Result<std::unique_ptr<Connection>> opened =
      Connection::Open(path_, false, settings_.busy_timeout_ms, options_.connection_setup);
  if (!opened.ok()) return nullptr;
  // Its commits write the log without syncing it; Queue syncs it instead,
  // through a descriptor of its own (SQLite locks the database and its
  // shared-memory file, never the log, so closing that descriptor drops no
  // lock). The log exists once a connection is open in WAL mode.
  if (!(*opened)->Execute("PRAGMA synchronous=NORMAL").ok()) return nullptr;
  if (!log_.Open(path_ + "-wal").ok()) return nullptr;
  writer_ = std::move(opened).value();
  return writer_.get();
}

Status Pool::Log::Open(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) return Status::Unavailable(path + ": cannot open: " + std::strerror(errno));
  path_ = path;
  return Status::Ok();
}

Status Pool::Log::Sync() const {
  // SQLite removes or makes the log again only when the last connection to
  // the file closes, never while the writer is open: this descriptor is
  // the log's for the writer's whole life.
  if (::fdatasync(fd_) != 0)
    return Status::Failed(path_ + ": cannot sync: " + std::strerror(errno));
  return Status::Ok();
}

Pool::Log::~Log() {
  if (fd_ >= 0) ::close(fd_);
}

bool Pool::CommitTogether(Connection& connection, const std::vector<QueuedWrite*>& group) {
  const Status committed = InTransaction(connection, [&]() -> Status {
    if (group.size() == 1) return group[0]->status = group[0]->run(group[0]->body, connection);
    for (QueuedWrite* write : group) {
      if (Status begun = connection.Execute("SAVEPOINT write"); !begun.ok()) return begun;
      write->status = write->run(write->body, connection);
      // SQLite ends the whole transaction itself on some failures (a full
      // disk, an I/O error): then nothing of the group is kept.
      if (!write->status.ok() && sqlite3_get_autocommit(connection.handle())) return write->status;
      if (!write->status.ok()) {
        if (Status undone = connection.Execute("ROLLBACK TO write"); !undone.ok()) return undone;
      }
      if (Status released = connection.Execute("RELEASE write"); !released.ok()) return released;
    }
    return Status::Ok();
  });
  if (committed.ok()) return true;
  for (QueuedWrite* write : group) {
    if (write->status.ok()) write->status = committed;
  }
  return false;
}

bool OutOfSpace(const Connection& connection) {
  return (sqlite3_extended_errcode(connection.handle()) & 0xff) == SQLITE_FULL;
}

bool WritesAgain(Connection& connection, const std::string& path, const char* write) {
  constexpr uint64_t kLeastFreeBytes = uint64_t{1} << 20;
  const std::string folder = std::filesystem::path(path).parent_path().string();
  struct statvfs fs {};
  if (::statvfs(folder.empty() ? "." : folder.c_str(), &fs) != 0 ||
      static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < kLeastFreeBytes) {
    return false;
  }
  return InTransaction(connection, [&] { return connection.Execute(write); }).ok();
}

}  // namespace tarn::sqlite
