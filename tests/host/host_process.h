// The real tarn-host binary, run by tests: one-shot commands (user add, a
// start-up that must fail) and a serving host on a free loopback port.
#ifndef TARN_TESTS_HOST_HOST_PROCESS_H_
#define TARN_TESTS_HOST_HOST_PROCESS_H_

#include <httplib.h>
#include <json/value.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace tarn::host_test {

// A fresh folder under the temporary directory, removed with its contents
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct RunResult {
  int exit_code = -1;  // -1: killed or did not finish in time
  std::string out;
  std::string err;
};

// Runs tarn-host with `args` to completion (at most 60 s), feeding `input`
// on standard input.
RunResult RunHost(const std::vector<std::string>& args, const std::string& input = "");

// Adds a user with the low hash cost the tests use, `extra` appended to the
// command (e.g. a --host-db). Fails the test on error.
void AddUser(const std::string& data_dir, const std::string& name, const std::string& password,
             const std::vector<std::string>& extra = {});

// Settings every test host gets: cheap password hashes, no login delay, a
// small worker pool.
std::vector<std::string> TestHostArgs(const std::string& data_dir);

// A serving tarn-host. Starts it with `args` plus --port 0 and waits for its
// listening line; standard error goes to a log file read by log().
// `launcher`, when given, is a command that execs the host in its own
// process, e.g. {"/usr/bin/prlimit", "--nofile=256:256", "--"}.
class HostProcess {
 public:
  explicit HostProcess(std::vector<std::string> args,
                       const std::vector<std::string>& launcher = {});
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  // Everything the host wrote to standard error so far.
  std::string log() const;
  // SIGTERM, then waits; the exit code (-1 when it had to be killed).
  int Stop();
  // SIGKILL, as a crash or an operator would, and waits.
  void Kill();
  // Stops the process where it is (SIGSTOP), or lets it go on (SIGCONT).
  void Pause(bool paused) const;

  // HTTP helpers. Each returns the HTTP status (0 when the request failed)
  // and fills `*reply` with the parsed body.
  int Post(const std::string& path, const std::string& body, const httplib::Headers& headers,
           Json::Value* reply, const std::string& content_type = "application/json") const;
  int Get(const std::string& path, const httplib::Headers& headers, Json::Value* reply) const;
  // The text of GET /metrics, "" when it could not be had.
  std::string MetricsText() const;
  // Logs in; returns the session token, or "" on failure.
  std::string Login(const std::string& user, const std::string& password,
                    Json::Value* reply = nullptr) const;
  // One API call with a bearer token.
  int Call(const std::string& token, const std::string& api, int version, const std::string& method,
           const Json::Value& params, Json::Value* reply) const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string log_path_;
  TempDir log_dir_;
};

httplib::Headers Bearer(const std::string& token);

// Sends `request` as it stands over a fresh connection to the loopback port
// and returns everything read back until the host closes (at most 5 s).
std::string RawExchange(int port, const std::string& request);

}  // namespace tarn::host_test

#endif  // TARN_TESTS_HOST_HOST_PROCESS_H_
