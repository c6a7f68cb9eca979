#include "storage/pg/pool.h"

#include <poll.h>

#include <cstdlib>
#include <stdexcept>

namespace tarn::pg {
namespace {

// The advisory lock every migration takes, whatever its component: they
// share the table tarn_schema, so they never run at once.
constexpr int64_t kMigrationLock = 0x7461726e6d696772;  // "tarnmigr"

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
  if (scheme == std::string::npos) return "postgresql://";
  size_t start = scheme + 3;
  size_t end = out.find_first_of("/?", start);
  if (end == std::string::npos) end = out.size();
  size_t at = out.rfind('@', end);
  if (at != std::string::npos && at >= start) {
    size_t colon = out.find(':', start);
    if (colon != std::string::npos && colon < at) out.erase(colon, at - colon);
  }
  // Query parameters: drop password=... wherever it stands.
  size_t query = out.find('?');
  if (query != std::string::npos) {
    std::string kept = out.substr(0, query);
    std::string rest = out.substr(query + 1);
    char separator = '?';
    size_t pos = 0;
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
  if (this != &other) {
    PQclear(result_);
    result_ = other.result_;
    other.result_ = nullptr;
  }
  return *this;
}

bool Result::ok() const {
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
  return count && *count ? std::strtoll(count, nullptr, 10) : 0;
}

std::string Result::Text(int row, int column) const {
  return std::string(PQgetvalue(result_, row, column),
                     static_cast<size_t>(PQgetlength(result_, row, column)));
}

int64_t Result::Int(int row, int column) const {
  return std::strtoll(PQgetvalue(result_, row, column), nullptr, 10);
}

std::string Result::Bytes(int row, int column) const {
  size_t size = 0;
  unsigned char* bytes = PQunescapeBytea(
      reinterpret_cast<const unsigned char*>(PQgetvalue(result_, row, column)), &size);
  if (bytes == nullptr) return {};
  std::string out(reinterpret_cast<char*>(bytes), size);
  PQfreemem(bytes);
  return out;
}

Result Connection::Run(const Query& query, const std::vector<Param>& params) {
  bool known = false;
  for (const std::string& name : prepared_) known = known || name == query.name;
  if (!known) {
    Result prepared(PQprepare(conn_, query.name, query.sql, 0, nullptr));
    if (!prepared.ok()) return prepared;
    prepared_.emplace_back(query.name);
  }
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  for (const Param& p : params) {
    values.push_back(p.value.data());
    lengths.push_back(static_cast<int>(p.value.size()));
    formats.push_back(p.binary ? 1 : 0);
  }
  return Result(PQexecPrepared(conn_, query.name, static_cast<int>(params.size()), values.data(),
                               lengths.data(), formats.data(), 0));
}

Result Connection::Exec(const char* sql) { return Result(PQexec(conn_, sql)); }

Pool::Pool(std::string uri, const PoolOptions& options)
    : uri_(std::move(uri)), name_(Redacted(uri_)), options_(options) {}

std::shared_ptr<Pool> Pool::Open(const std::string& uri, const PoolOptions& options) {
  if (options.size < 1) throw std::runtime_error("database pool size must be at least 1");
  std::shared_ptr<Pool> pool(new Pool(uri, options));
  std::string error;
  std::unique_ptr<Connection> first = pool->Connect(&error);
  if (!first) throw std::runtime_error("cannot connect to " + pool->name_ + ": " + error);
  pool->open_ = 1;
  pool->Release(std::move(first));
  return pool;
}

std::unique_ptr<Connection> Pool::Connect(std::string* error) {
  // The URI comes last so that what it names wins over these defaults.
  std::string connect_timeout =
      std::to_string(std::max(1, (options_.acquire_timeout_ms + 999) / 1000));
  const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {connect_timeout.c_str(), "tarn", uri_.c_str(), nullptr};
  auto connection = std::make_unique<Connection>(PQconnectdbParams(keys, values, 1));
  if (connection->handle() == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  if (!connection->healthy()) {
    *error = FirstLine(PQerrorMessage(connection->handle()));
    return nullptr;
  }
  // Notices (such as "already exists, skipping") are not for the log.
  std::string timeout = "SET statement_timeout = " + std::to_string(options_.statement_timeout_ms) +
                        "; SET client_min_messages = warning";
  if (!connection->Exec(timeout.c_str()).ok()) {
    *error = FirstLine(PQerrorMessage(connection->handle()));
    return nullptr;
  }
  return connection;
}

Pool::Lease Pool::Acquire() {
  std::unique_lock lock(mutex_);
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.acquire_timeout_ms);
  while (idle_.empty() && open_ >= options_.size) {
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= options_.size) {
      return Lease(this, nullptr);
    }
  }
  while (!idle_.empty()) {
    std::unique_ptr<Connection> connection = std::move(idle_.back());
    idle_.pop_back();
    if (StillOpen(*connection)) return Lease(this, std::move(connection));
    --open_;  // closed by the server meanwhile (a restart): open another
  }
  ++open_;
  lock.unlock();
  std::string error;
  std::unique_ptr<Connection> connection = Connect(&error);
  if (!connection) {
    lock.lock();
    --open_;
    freed_.notify_one();
    return Lease(this, nullptr);
  }
  return Lease(this, std::move(connection));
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
  freed_.notify_one();
}

Pool::Lease::~Lease() {
  if (owner_ != nullptr && connection_) owner_->Release(std::move(connection_));
}

std::shared_ptr<Pool> OpenMigrated(const std::string& uri, const PoolOptions& options,
                                   const char* component,
                                   const std::vector<const char*>& migrations) {
  std::shared_ptr<Pool> pool = Pool::Open(uri, options);
  Pool::Lease connection = pool->Acquire();
  if (!connection) throw std::runtime_error("cannot connect to " + pool->name());
  Migrate(*connection, component, migrations);
  return pool;
}

void Migrate(Connection& connection, const char* component,
             const std::vector<const char*>& migrations) {
  auto fail = [&](const std::string& what) {
    throw std::runtime_error(std::string("database migration of ") + component + ": " + what +
                             ": " + FirstLine(PQerrorMessage(connection.handle())));
  };
  std::string key = std::to_string(kMigrationLock);
  const Param lock_key(key);
  if (!connection.Run({"tarn_migrate_lock", "SELECT pg_advisory_lock($1::bigint)"}, {lock_key})
           .ok()) {
    fail("cannot take the migration lock");
  }
  struct Unlock {
    Connection& connection;
    const Param& key;
    ~Unlock() {
      connection.Run({"tarn_migrate_unlock", "SELECT pg_advisory_unlock($1::bigint)"}, {key});
    }
  } unlock{connection, lock_key};
  if (!connection
           .Exec("CREATE TABLE IF NOT EXISTS tarn_schema ("
                 "component TEXT PRIMARY KEY, version INTEGER NOT NULL)")
           .ok()) {
    fail("cannot create tarn_schema");
  }
  Result current = connection.Run(
      {"tarn_schema_version", "SELECT version FROM tarn_schema WHERE component = $1"}, {component});
  if (!current.ok()) fail("cannot read the schema version");
  int64_t version = current.rows() > 0 ? current.Int(0, 0) : 0;
  if (version > static_cast<int64_t>(migrations.size())) {
    throw std::runtime_error(std::string("database schema of ") + component + " is version " +
                             std::to_string(version) + ", newer than this program (" +
                             std::to_string(migrations.size()) + ")");
  }
  for (size_t step = static_cast<size_t>(version); step < migrations.size(); ++step) {
    bool ok = InTransaction(connection, [&] {
      if (!connection.Exec(migrations[step]).ok()) return false;
      return connection
          .Run({"tarn_schema_set",
                "INSERT INTO tarn_schema (component, version) VALUES ($1, $2) "
                "ON CONFLICT (component) DO UPDATE SET version = excluded.version"},
               {component, static_cast<int64_t>(step + 1)})
          .ok();
    });
    if (!ok) fail("step " + std::to_string(step + 1) + " failed");
  }
}

}  // namespace tarn::pg
