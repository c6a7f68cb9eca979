/*
 * Lends out up to pool_size libpq connections, one lease at a time, and runs queries on them. Open
 * connects once at the start, so that a bad address fails there; after that Acquire reuses an idle
 * connection or makes a new one, and the end of the lease brings it to Release. mutex_ guards
 * idle_ and open_, where open_ counts idle connections, lent ones and those still being made.
 * Dedicated and listener connections stand outside that count and belong to their caller.
 */
#include "storage/pg/pool.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/before_wait.h"

namespace tarn::pg {
namespace {

// The first line of libpq's message, without its trailing newline.
std::string FirstLine(const char* message) {
  std::string text = message ? message : "";
  size_t end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  return text;
}

// False when the server has closed an idle connection: an idle connection
// has nothing to read, so anything readable is the server's goodbye.
bool StillOpen(Connection& connection) {
  pollfd p{PQsocket(connection.handle()), POLLIN, 0};
  if (p.fd < 0) return false;
  // A timeout of 0 makes poll return at once, which matters because Acquire calls this with the
  // pool's mutex held. An error from poll counts as closed too; the price is one new connection.
  if (::poll(&p, 1, 0) == 0) return connection.healthy();
  PQconsumeInput(connection.handle());
  return false;
}

}  // namespace

bool IsUri(std::string_view database) {
  return database.starts_with("postgresql://") || database.starts_with("postgres://");
}

std::string Redacted(std::string_view uri) {
  std::string out(uri);
  size_t scheme = out.find("://");
  // Without a scheme there is no telling where the user part starts, so none of the text is shown.
  if (scheme == std::string::npos) return "postgresql://";
  size_t start = scheme + 3;
  size_t end = out.find_first_of("/?", start);
  if (end == std::string::npos) end = out.size();
  // Takes the last @ before the path or query, so that a password with an @ in it goes as a whole:
  // "u:a@b@h" becomes "u@h".
  size_t at = out.rfind('@', end);
  if (at != std::string::npos && at >= start) {
    // The colon must stand before the @; in "u@h:5432" it introduces the port and stays.
    size_t colon = out.find(':', start);
    if (colon != std::string::npos && colon < at) out.erase(colon, at - colon);
  }
  // Query parameters: drop password=... wherever it stands.
  size_t query = out.find('?');
  if (query != std::string::npos) {
    std::string kept = out.substr(0, query);
    std::string rest = out.substr(query + 1);
    // Stays '?' until a parameter is kept, so dropping the first one leaves no stray '&' and
    // dropping all of them leaves no '?'.
    char separator = '?';
    size_t pos = 0;
    // `<=` lets `pos` reach the end after a trailing '&'; the item is then empty and skipped.
    while (pos <= rest.size()) {
      size_t amp = rest.find('&', pos);
      std::string item = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      if (!item.empty() && !item.starts_with("password=")) {
        kept += separator;
        kept += item;
        separator = '&';
      }
      if (amp == std::string::npos) break;
      pos = amp + 1;
    }
    out = kept;
  }
  return out;
}

Result& Result::operator=(Result&& other) noexcept {
  // Without this test, assigning a result to itself would free the very result it is to keep.
  if (this != &other) {
    PQclear(result_);
    result_ = other.result_;
    other.result_ = nullptr;
  }
  return *this;
}

bool Result::ok() const {
  // libpq gives a null result when it runs out of memory or cannot send the command.
  if (result_ == nullptr) return false;
  ExecStatusType status = PQresultStatus(result_);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

std::string Result::sqlstate() const {
  const char* state = result_ ? PQresultErrorField(result_, PG_DIAG_SQLSTATE) : nullptr;
  return state ? state : "";
}

int64_t Result::changed() const {
  const char* count = result_ ? PQcmdTuples(result_) : nullptr;
  // PQcmdTuples gives an empty string for commands that count no rows, which reads as 0.
  return count && *count ? std::strtoll(count, nullptr, 10) : 0;
}

// An SQL NULL comes back as an empty string, so the two cannot be told apart here. The length is
// passed along instead of relying on the terminator.
std::string Result::Text(int row, int column) const {
  return std::string(PQgetvalue(result_, row, column),
                     static_cast<size_t>(PQgetlength(result_, row, column)));
}

int64_t Result::Int(int row, int column) const {
  return std::strtoll(PQgetvalue(result_, row, column), nullptr, 10);
}

std::string Result::Bytes(int row, int column) const {
  size_t size = 0;
  // Decodes the text form of a bytea into a buffer that libpq allocates, hence the copy and
  // PQfreemem. A null means the decoding failed, and the answer is empty.
  unsigned char* bytes = PQunescapeBytea(
      reinterpret_cast<const unsigned char*>(PQgetvalue(result_, row, column)), &size);
  if (bytes == nullptr) return {};
  std::string out(reinterpret_cast<char*>(bytes), size);
  PQfreemem(bytes);
  return out;
}

// Class 08 covers connection failures, and the 57P codes a server shutting down, crashed or not
// yet accepting connections. 25006 is a write refused as read-only, which is what a standby
// answers.
bool ServerLost(std::string_view sqlstate) {
  return sqlstate.starts_with("08") || sqlstate == "57P01" || sqlstate == "57P02" ||
         sqlstate == "57P03" || sqlstate == "25006";
}

// Run and Exec pass their results through here. A later success does not clear lost_.
Result Connection::Checked(Result result) {
  if (!result.ok() && ServerLost(result.sqlstate())) lost_ = true;
  return result;
}

Result Connection::Run(const Query& query, const std::vector<Param>& params) {
  WillWait();
  // Connect turns named_ off behind a transaction pooler, where the next transaction may reach a
  // server session that never saw the prepared statement.
  const bool named = named_ && query.name != nullptr;
  if (named) {
    bool known = false;
    // Only the name is compared, so one name must always go with the same SQL: a second text under
    // a known name would run the first.
    for (const std::string& name : prepared_) known = known || name == query.name;
    if (!known) {
      Result prepared = Checked(Result(PQprepare(conn_, query.name, query.sql, 0, nullptr)));
      if (!prepared.ok()) return prepared;
      // Recorded only after success, so a statement that failed to prepare is tried again next
      // time.
      prepared_.emplace_back(query.name);
    }
  }
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  for (const Param& p : params) {
    // These pointers reach into `params`, which has to stay unchanged until the call below
    // returns.
    values.push_back(p.null ? nullptr : p.value.data());
    lengths.push_back(static_cast<int>(p.value.size()));
    formats.push_back(p.binary ? 1 : 0);
  }
  const int count = static_cast<int>(params.size());
  if (!named) {
    // The final 0 asks for results as text, which Int and Bytes rely on when they parse a value.
    return Checked(Result(PQexecParams(conn_, query.sql, count, nullptr, values.data(),
                                       lengths.data(), formats.data(), 0)));
  }
  return Checked(Result(
      PQexecPrepared(conn_, query.name, count, values.data(), lengths.data(), formats.data(), 0)));
}

Result Connection::Exec(const char* sql) {
  WillWait();
  return Checked(Result(PQexec(conn_, sql)));
}

Pool::Pool(std::string uri, const storage::DatabaseSettings& settings)
    : uri_(std::move(uri)), name_(Redacted(uri_)), settings_(settings) {}

tarn::Result<std::shared_ptr<Pool>> Pool::Open(const std::string& uri,
                                               const storage::DatabaseSettings& settings) {
  // With a size of 0, Acquire would find every slot taken and wait out its deadline each time.
  if (settings.pool_size < 1) {
    return Status::InvalidArgument("database pool size must be at least 1");
  }
  std::shared_ptr<Pool> pool(new Pool(uri, settings));
  tarn::Result<std::unique_ptr<Connection>> first =
      pool->Connect(settings, pool->uri_, settings.transaction_pooler);
  if (!first.ok()) return first.status();
  // Counted before Release, which lowers open_ if it discards the connection and leaves it alone
  // if it keeps it.
  pool->open_ = 1;
  pool->Release(std::move(first).value());
  return pool;
}

tarn::Result<std::unique_ptr<Connection>> Pool::ConnectDedicated(int timeout_ms) {
  const bool pooled = settings_.transaction_pooler;
  if (timeout_ms <= 0) return Connect(settings_, uri_, pooled);
  storage::DatabaseSettings settings = settings_;
  // One limit serves both connecting and each statement. Behind a transaction pooler only the
  // connecting part takes effect, since Connect sets no statement timeout there.
  settings.acquire_timeout_ms = timeout_ms;
  settings.statement_timeout_ms = timeout_ms;
  return Connect(settings, uri_, pooled);
}

// LISTEN belongs to one server session, which a transaction pooler does not keep for a client; a
// separate listen_uri is connected to as unpooled.
bool Pool::CanListen() const {
  return !settings_.transaction_pooler || !settings_.listen_uri.empty();
}

tarn::Result<std::unique_ptr<Connection>> Pool::ConnectListener() {
  if (settings_.listen_uri.empty()) {
    return Connect(settings_, uri_, settings_.transaction_pooler, "tarn-listen");
  }
  return Connect(settings_, settings_.listen_uri, false, "tarn-listen");
}

namespace {

// Behind a transaction pooler client_min_messages cannot be set for the
// session: notices (such as "already exists, skipping") are dropped here,
// warnings and worse written as libpq would.
void QuietNotices(void*, const PGresult* result) {
  // The nonlocalized severity stays in English whatever language the server reports in, so the
  // comparison below holds. When it is absent, the message is written.
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  const std::string_view level = severity ? severity : "";
  if (level == "NOTICE" || level == "INFO" || level == "DEBUG" || level == "LOG") return;
  std::fputs(PQresultErrorMessage(result), stderr);
}

}  // namespace

tarn::Result<std::unique_ptr<Connection>> Pool::Connect(const storage::DatabaseSettings& settings,
                                                        const std::string& uri, bool pooled,
                                                        const char* application) {
  const std::string name = Redacted(uri);
  // The URI comes last so that what it names wins over these defaults.
  std::string connect_timeout =
      std::to_string(std::max(1, (settings.acquire_timeout_ms + 999) / 1000));
  // The timeout is rounded up to whole seconds, 1500 ms to 2, and kept at 1 or more because libpq
  // takes 0 as waiting without limit.
  const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {connect_timeout.c_str(), application, uri.c_str(), nullptr};
  // The 1 makes libpq expand dbname, so the URI there is parsed as a connection string.
  auto connection = std::make_unique<Connection>(PQconnectdbParams(keys, values, 1), !pooled);
  if (connection->handle() == nullptr) return Status::Unavailable("out of memory");
  if (!connection->healthy()) {
    return Status::Unavailable("cannot connect to " + name + ": " + LastError(*connection));
  }
  if (pooled) {
    // Nothing set for the session would stay with it: the statement
    // timeout is then the database role's (see the README).
    PQsetNoticeReceiver(connection->handle(), QuietNotices, nullptr);
    return connection;
  }
  // Notices (such as "already exists, skipping") are not for the log.
  std::string timeout = "SET statement_timeout = " + std::to_string(settings.statement_timeout_ms) +
                        "; SET client_min_messages = warning";
  if (!connection->Exec(timeout.c_str()).ok()) {
    return Status::Unavailable("cannot set up a connection to " + name + ": " +
                               LastError(*connection));
  }
  return connection;
}

Pool::Lease Pool::Acquire() {
  // For a free connection, or one made, then for the statements on it.
  WillWait();
  std::unique_lock lock(mutex_);
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(settings_.acquire_timeout_ms);
  while (idle_.empty() && open_ >= settings_.pool_size) {
    // The deadline is fixed once, so early wakeups do not lengthen the wait. After a timeout the
    // state is checked again, as a slot may have come free at that moment.
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= settings_.pool_size) {
      return Lease(this, nullptr);
    }
  }
  while (!idle_.empty()) {
    std::unique_ptr<Connection> connection = std::move(idle_.back());
    idle_.pop_back();
    if (StillOpen(*connection)) return Lease(this, std::move(connection));
    --open_;  // closed by the server meanwhile (a restart): open another
  }
  // Takes the slot before unlocking, so that others cannot pass pool_size meanwhile: with a size
  // of 4 and open_ at 3, a second caller now waits. Connecting without the lock lets leases come
  // and go during a slow connect.
  ++open_;
  lock.unlock();
  tarn::Result<std::unique_ptr<Connection>> connection =
      Connect(settings_, uri_, settings_.transaction_pooler);
  if (!connection.ok()) {
    lock.lock();
    --open_;
    // The slot is free again, so one waiter gets its turn to connect.
    freed_.notify_one();
    return Lease(this, nullptr);
  }
  return Lease(this, std::move(connection).value());
}

void Pool::Release(std::unique_ptr<Connection> connection) {
  std::lock_guard lock(mutex_);
  // A broken connection, or one left inside a transaction by a failure, is
  // closed; its slot opens a fresh one next time.
  if (connection->healthy() && PQtransactionStatus(connection->handle()) == PQTRANS_IDLE) {
    idle_.push_back(std::move(connection));
  } else {
    --open_;
  }
  // Wakes a waiter in either case, since a free slot serves it as well as an idle connection.
  freed_.notify_one();
}

std::string LastError(const Connection& connection) {
  return FirstLine(PQerrorMessage(connection.handle()));
}

}  // namespace tarn::pg
