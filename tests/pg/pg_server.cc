#include "tests/pg/pg_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tarn::pg_test {

// Binding to port 0 lets the kernel choose, and getsockname tells what it chose; 0 means failure.
// The socket is closed again, so the port is free for the caller's own server but not held for it.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

namespace {

// The newest installed server's bin folder, or "".
std::string FindBin() {
  glob_t found{};
  std::string best;
  if (::glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &found) == 0) {
    std::vector<std::string> paths(found.gl_pathv, found.gl_pathv + found.gl_pathc);
    std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
      return std::atoi(a.c_str() + 19) < std::atoi(b.c_str() + 19);
    });
    best = std::filesystem::path(paths.back()).parent_path();
  }
  ::globfree(&found);
  return best;
}

}  // namespace

PgServer::PgServer() {
  bin_ = FindBin();
  if (bin_.empty()) {
    missing_ = "no /usr/lib/postgresql/*/bin/initdb";
    return;
  }
  // PostgreSQL refuses to run as root, so a root test process needs this account to switch to.
  // Spawn relies on this check when it reads the account's entry.
  if (::geteuid() == 0 && ::getpwnam("postgres") == nullptr) {
    missing_ = "running as root and there is no postgres user to run the server as";
  }
}

PgServer::~PgServer() {
  std::string ignored;
  Stop(&ignored);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

pid_t PgServer::Spawn(const std::vector<std::string>& argv, const std::string& out_path) {
  std::vector<std::string> full = argv;
  std::vector<char*> args;
  // execv takes writable pointers, hence the copy in full, which must outlive args.
  for (std::string& a : full) args.push_back(a.data());
  args.push_back(nullptr);
  const bool as_root = ::geteuid() == 0;
  uid_t uid = 0;
  gid_t gid = 0;
  if (as_root) {
    passwd* pw = ::getpwnam("postgres");
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // The user is changed last: after setuid the process no longer has the right to change its
    // groups.
    if (as_root && (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
      ::_exit(126);
    }
    // The server goes with the test process, however that ends (set after
    // the change of user, which would clear it).
    ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
    // Append mode keeps the log of an earlier run when Start is called again after Stop.
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

bool PgServer::Run(const std::vector<std::string>& argv, std::string* output) {
  std::string out_path = dir_ + "/run.out";
  // Absent before the first run, which is fine.
  [[maybe_unused]] const int emptied = ::truncate(out_path.c_str(), 0);
  pid_t pid = Spawn(argv, out_path);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ifstream in(out_path);
  std::stringstream text;
  text << in.rdbuf();
  *output = text.str();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool PgServer::MakeFolder(std::string* error) {
  char pattern[] = "/tmp/tarn-pg-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    *error = "cannot make a temporary folder";
    return false;
  }
  dir_ = pattern;
  if (::geteuid() == 0) {
    passwd* pw = ::getpwnam("postgres");
    if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      *error = "cannot give the folder to postgres";
      return false;
    }
  }
  ::chmod(dir_.c_str(), 0700);
  return true;
}

bool PgServer::Start(std::string* error) {
  if (!missing_.empty()) {
    *error = missing_;
    return false;
  }
  std::string output;
  if (!initialised_) {
    if (!MakeFolder(error)) return false;
    {
      std::ofstream pw(dir_ + "/pwfile");
      pw << kPassword << "\n";
    }
    if (::geteuid() == 0) {
      passwd* pw = ::getpwnam("postgres");
      if (::chown((dir_ + "/pwfile").c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        *error = "cannot give the password file to postgres";
        return false;
      }
    }
    if (!Run({bin_ + "/initdb", "-D", dir_ + "/data", "-U", kUser, "--pwfile=" + dir_ + "/pwfile",
              "--auth-host=scram-sha-256", "--auth-local=trust", "-E", "UTF8", "--no-sync",
              "--no-instructions"},
             &output)) {
      *error = "initdb failed: " + output;
      return false;
    }
    port_ = FreePort();
    initialised_ = true;
  }
  std::vector<std::string> argv = {bin_ + "/postgres",
                                   "-D",
                                   dir_ + "/data",
                                   "-c",
                                   "listen_addresses=127.0.0.1",
                                   "-p",
                                   std::to_string(port_),
                                   "-k",
                                   dir_,
                                   "-c",
                                   "fsync=on",
                                   "-c",
                                   "max_connections=200"};
  for (const std::string& setting : settings_) {
    argv.push_back("-c");
    argv.push_back(setting);
  }
  server_ = Spawn(argv, dir_ + "/server.log");
  const std::string ping = "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=postgres";
  for (int i = 0; i < 300; ++i) {
    if (PQping(ping.c_str()) == PQPING_OK) return true;
    int status = 0;
    if (::waitpid(server_, &status, WNOHANG) == server_) break;
    ::usleep(100 * 1000);
  }
  std::string ignored;
  Stop(&ignored);
  *error = "the server did not start: " + log();
  return false;
}

bool PgServer::Stop(std::string* error) {
  if (server_ < 0) return true;
  // Fast shutdown: clients are cut off, committed work is on disk.
  ::kill(server_, SIGINT);
  int status = 0;
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(server_, &status, WNOHANG) == server_) {
      server_ = -1;
      return true;
    }
    ::usleep(100 * 1000);
  }
  ::kill(server_, SIGKILL);
  ::waitpid(server_, &status, 0);
  // Cleared even after the forced kill, so a later Start can run; the false result says that the
  // shutdown was not orderly.
  server_ = -1;
  *error = "the server did not stop in time";
  return false;
}

void PgServer::Kill() {
  if (server_ < 0) return;
  // The server's processes are its children; find them before it goes.
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == server_) children.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  ::kill(server_, SIGKILL);
  for (pid_t child : children) ::kill(child, SIGKILL);
  ::waitpid(server_, nullptr, 0);
  server_ = -1;
}

bool PgServer::StartStandby(const PgServer& primary, const std::string& application_name,
                            std::string* error) {
  if (!missing_.empty()) {
    *error = missing_;
    return false;
  }
  if (initialised_ || !MakeFolder(error)) return false;
  std::string output;
  const std::string source = "host=127.0.0.1 port=" + std::to_string(primary.port()) +
                             " user=" + kUser + " password=" + kPassword +
                             " application_name=" + application_name;
  if (!Run({bin_ + "/pg_basebackup", "-D", dir_ + "/data", "-R", "-X", "stream", "-c", "fast", "-d",
            source},
           &output)) {
    *error = "pg_basebackup failed: " + output;
    return false;
  }
  port_ = FreePort();
  initialised_ = true;
  return Start(error);
}

bool PgServer::Promote(std::string* error) {
  std::string output;
  if (!Run({bin_ + "/pg_ctl", "promote", "-w", "-t", "60", "-D", dir_ + "/data"}, &output)) {
    *error = "pg_ctl promote failed: " + output;
    return false;
  }
  return true;
}

std::string PgServer::Uri(const std::string& database) const {
  // The parts are joined as they are, so user, password and database name must be text that needs
  // no escaping in a URI.
  return "postgresql://" + std::string(kUser) + ":" + kPassword +
         "@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

std::string PgServer::UriWithoutPassword(const std::string& database) const {
  return "postgresql://" + std::string(kUser) + "@127.0.0.1:" + std::to_string(port_) + "/" +
         database;
}

std::string PgServer::CreateDatabase(const std::string& name) {
  PGconn* conn = PQconnectdb(Uri("postgres").c_str());
  std::string sql = "CREATE DATABASE \"" + name + "\"";  // test-chosen name
  PGresult* result = PQexec(conn, sql.c_str());
  bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
  // Copied before PQfinish frees the connection and its message.
  std::string why = PQerrorMessage(conn);
  PQclear(result);
  PQfinish(conn);
  if (!ok) throw std::runtime_error("cannot create database " + name + ": " + why);
  return Uri(name);
}

std::string PgServer::log() const {
  std::ifstream in(dir_ + "/server.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string SqlValue(const std::string& uri, const std::string& sql, std::string* error) {
  PGconn* c = PQconnectdb(uri.c_str());
  PGresult* r = PQexec(c, sql.c_str());
  std::string value;
  const ExecStatusType status = PQresultStatus(r);
  if (status == PGRES_TUPLES_OK && PQntuples(r) > 0) value = PQgetvalue(r, 0, 0);
  if (error != nullptr) {
    *error = status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK ? "" : PQerrorMessage(c);
  }
  PQclear(r);
  PQfinish(c);
  return value;
}

PgServer& SharedServer(std::string* error) {
  static PgServer server;
  // A start is tried once per process, and its error is given to each later caller. When missing()
  // is not empty no start is tried and *error comes back empty, so callers must look at missing()
  // first.
  static std::string start_error;
  static bool tried = false;
  if (!tried && server.missing().empty()) {
    tried = true;
    server.Start(&start_error);
  }
  *error = start_error;
  return server;
}

std::string FreshDatabase(PgServer& server, const std::string& prefix) {
  // With prefix t and process id 412, the first two names are t412_1 and t412_2.
  static std::atomic<int> counter{0};
  return server.CreateDatabase(prefix + std::to_string(::getpid()) + "_" +
                               std::to_string(++counter));
}

}  // namespace tarn::pg_test
