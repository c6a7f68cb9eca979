// A throw-away PostgreSQL server for tests: initdb in a fresh folder, the
// server started on a free loopback port as a child of the test process (it
// dies with it, even when a test crashes), stopped and removed at the end.
// When the process runs as root, initdb and the server run as the
// unprivileged `postgres` user (initdb refuses root). Password
// authentication over TCP, so that the clients under test send a password.
#ifndef TARN_TESTS_PG_PG_SERVER_H_
#define TARN_TESTS_PG_PG_SERVER_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarn::pg_test {

class PgServer {
 public:
  // Finds the server binaries; call Start() next. Not copyable.
  PgServer();
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // Empty when the PostgreSQL server binaries are installed; otherwise why
  // not.
  const std::string& missing() const { return missing_; }

  // initdb (first time only) and start; false with `*error` on failure.
  bool Start(std::string* error);
  // Fast shutdown; the data stays for a later Start().
  bool Stop(std::string* error);
  // SIGKILL to the server and every process of it, as a crash of its
  // machine would end it.
  void Kill();

  // A setting ("name=value") the server starts with from the next Start().
  void AddSetting(const std::string& setting) { settings_.push_back(setting); }
  // Makes this server a streaming standby of `primary` (its data copied by
  // pg_basebackup -R, connecting as `application_name`) and starts it.
  bool StartStandby(const PgServer& primary, const std::string& application_name,
                    std::string* error);
  // Promotes a standby to a primary and waits until it takes writes.
  bool Promote(std::string* error);

  // A new empty database; its URI (password in the URI).
  std::string CreateDatabase(const std::string& name);
  // The URI of `database` without the password (for clients that take it
  // from PGPASSWORD).
  std::string UriWithoutPassword(const std::string& database) const;
  std::string Uri(const std::string& database) const;

  static constexpr const char* kUser = "tarn";
  static constexpr const char* kPassword = "pg-test-secret-9f3b";

  int port() const { return port_; }
  // The server's own log so far.
  std::string log() const;

 private:
  // Starts `argv` (as the server user when root) with output to `out_path`.
  pid_t Spawn(const std::vector<std::string>& argv, const std::string& out_path);
  // Spawns `argv` and waits; true on exit 0.
  bool Run(const std::vector<std::string>& argv, std::string* output);
  // The temporary folder, owned by the server's user.
  bool MakeFolder(std::string* error);

  std::string bin_;
  std::string missing_;
  std::string dir_;
  int port_ = 0;
  bool initialised_ = false;
  pid_t server_ = -1;
  std::vector<std::string> settings_;
};

// A new empty database on `server`, named from `prefix`, the process and a
// counter; its URI.
std::string FreshDatabase(PgServer& server, const std::string& prefix);

// Runs `sql` on `uri` on a connection of its own: the first value it
// answers ("" when none). `*error`, when given, gets the server's message
// when it fails ("" when it ran).
std::string SqlValue(const std::string& uri, const std::string& sql, std::string* error = nullptr);

// A TCP port on 127.0.0.1 that was free a moment ago (0 when none was found).
int FreePort();

// The server shared by the tests of this process, started on first use and
// stopped at exit. `*error` is set when it could not start.
PgServer& SharedServer(std::string* error);

// Fails (in CI) or skips the current test when the server is not installed.
// Use: PG_REQUIRE(server);
#define PG_REQUIRE(server)                                                  \
  do {                                                                      \
    if (!(server).missing().empty()) {                                      \
      const char* ci = std::getenv("CI");                                   \
      if (ci != nullptr && std::string(ci) == "true") {                     \
        FAIL() << "PostgreSQL is required in CI: " << (server).missing();   \
      }                                                                     \
      GTEST_SKIP() << "PostgreSQL is not installed (" << (server).missing() \
                   << "); install it with scripts/install-deps";            \
    }                                                                       \
  } while (0)

}  // namespace tarn::pg_test

#endif  // TARN_TESTS_PG_PG_SERVER_H_
