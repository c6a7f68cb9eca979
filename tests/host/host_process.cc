/*
 * Starts the tarn-host binary as a child process and talks to it over loopback. Spawn launches the
 * child and WaitFor reaps it within a time limit; RunHost joins the two for one-shot commands,
 * with files as the standard streams, while HostProcess keeps a server alive from its constructor
 * until Stop, Kill or destruction. The constructor learns the port from the host's output, and the
 * HTTP helpers depend on that port, so check running() before using them.
 */
#include "tests/host/host_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program; Spawn passes it on so the child inherits the
// test's environment.
extern char** environ;

namespace tarn::host_test {
namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Spawns tarn-host, through `launcher` (a command that runs the rest of its
// arguments) when there is one. stdin from `stdin_fd`, stdout to
// `stdout_fd`, stderr to `stderr_fd` (each -1: /dev/null).
pid_t Spawn(const std::vector<std::string>& args, int stdin_fd, int stdout_fd, int stderr_fd,
            const std::vector<std::string>& launcher = {}) {
  std::vector<std::string> all = launcher;
  all.push_back(TARN_HOST_BINARY);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `all`, so `all` must be complete before this loop and stay
  // unchanged until posix_spawn returns.
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int fds[3] = {stdin_fd, stdout_fd, stderr_fd};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0) {
      // dup2 leaves close-on-exec off on the copy, so the child keeps descriptors 0 to 2 while the
      // O_CLOEXEC originals close at exec.
      posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  pid_t pid = -1;
  // posix_spawn does not search PATH, so a launcher must be named by its path. With
  // {"/usr/bin/prlimit", "--nofile=256:256", "--"} the child runs prlimit, with the host binary
  // and its arguments after the "--". The pid returned is the launcher's, which is why it has to
  // exec the host in place for signals to reach it.
  const std::string program = launcher.empty() ? TARN_HOST_BINARY : launcher.front();
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for `pid` at most `limit`; kills it past that. The exit code, or -1.
int WaitFor(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  int status = 0;
  // waitpid has no time limit of its own, so this polls every 5 ms.
  while (true) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return -1;
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be ignored, so this blocking wait ends and leaves no zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Death by a signal also gives -1, so callers cannot tell it from a timeout.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ParseBody(const std::string& body, Json::Value* out) {
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(body);
  return Json::parseFromStream(builder, in, out, &errors);
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so path_ is taken from the buffer only afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "tarn-host-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal instead of throwing from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// With files instead of pipes the child can write any amount without the parent draining it. The
// output is copied into the result before `dir` removes the files.
RunResult RunHost(const std::vector<std::string>& args, const std::string& input) {
  TempDir dir;
  const std::string in_path = dir.path() + "/in", out_path = dir.path() + "/out",
                    err_path = dir.path() + "/err";
  // The temporary stream is flushed and closed at the end of this statement, so the input is
  // complete before the child opens on it.
  std::ofstream(in_path, std::ios::binary) << input;
  int in = open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  RunResult result;
  pid_t pid = Spawn(args, in, out, err);
  close(in);
  close(out);
  close(err);
  if (pid < 0) return result;
  result.exit_code = WaitFor(pid, std::chrono::seconds(60));
  result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  return result;
}

// The same list goes to "user add" and to serving hosts, so both must accept every flag in it.
std::vector<std::string> TestHostArgs(const std::string& data_dir) {
  return {"--data-dir", data_dir, "--password-hash-cost", "minimum", "--login-delay-ms", "0",
          "--threads",  "8"};
}

// The password goes in as a line on standard input. A failed ASSERT returns only from this
// function; the caller goes on unless it checks for fatal failures.
void AddUser(const std::string& data_dir, const std::string& name, const std::string& password,
             const std::vector<std::string>& extra) {
  std::vector<std::string> args{"user", "add", name};
  for (const std::string& arg : TestHostArgs(data_dir)) args.push_back(arg);
  args.insert(args.end(), extra.begin(), extra.end());
  RunResult result = RunHost(args, password + "\n");
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

HostProcess::HostProcess(std::vector<std::string> args, const std::vector<std::string>& launcher) {
  log_path_ = log_dir_.path() + "/host.log";
  int err = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int pipe_fds[2];
  if (err < 0 || pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  // Port 0 lets the kernel pick a free port, which is then read from the listening line.
  args.push_back("--port");
  args.push_back("0");
  pid_ = Spawn(args, -1, pipe_fds[1], err, launcher);
  // While the parent held this write end, read would never report the end of output, and a host
  // that died at start-up would cost the full 60 s.
  close(pipe_fds[1]);
  close(err);

  // Reads standard output until the listening line, the end of output, or
  // the time limit.
  std::string out;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  const std::string marker = "listening on http://127.0.0.1:";
  while (pid_ > 0 && Clock::now() < deadline) {
    if (size_t at = out.find(marker); at != std::string::npos) {
      // One read may end inside the line, so the port counts only once its newline is there:
      // "…:40" followed by "213\n" must give 40213, not 40.
      size_t end = out.find('\n', at);
      if (end != std::string::npos) {
        port_ = std::atoi(out.substr(at + marker.size(), end - at - marker.size()).c_str());
        break;
      }
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[512];
    ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  // A host that never announced a port is stopped here, leaving running() false and log() still
  // readable.
  if (port_ <= 0 && pid_ > 0) Stop();
}

// The body runs before members are destroyed, so the host has ended before log_dir_ removes its
// log.
HostProcess::~HostProcess() {
  if (pid_ > 0) Stop();
}

std::string HostProcess::log() const { return ReadFile(log_path_); }

int HostProcess::Stop() {
  // kill with pid -1 would signal every process the user may signal, so this guard matters.
  // Resetting pid_ below makes a second Stop harmless. A host paused by SIGSTOP does not act on
  // SIGTERM, so Stop then waits out its 30 s and kills it.
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int code = WaitFor(pid_, std::chrono::seconds(30));
  pid_ = -1;
  port_ = 0;
  return code;
}

void HostProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  WaitFor(pid_, std::chrono::seconds(30));
  pid_ = -1;
  port_ = 0;
}

void HostProcess::Pause(bool paused) const {
  if (pid_ > 0) kill(pid_, paused ? SIGSTOP : SIGCONT);
}

int HostProcess::Post(const std::string& path, const std::string& body,
                      const httplib::Headers& headers, Json::Value* reply,
                      const std::string& content_type) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(30, 0);
  client.set_tcp_nodelay(true);
  auto result = client.Post(path.c_str(), headers, body, content_type.c_str());
  // Without a response `*reply` keeps its earlier value; with one it is reset first, and the
  // status is returned even when the body is not JSON.
  if (!result) return 0;
  *reply = Json::Value();
  ParseBody(result->body, reply);
  return result->status;
}

int HostProcess::Get(const std::string& path, const httplib::Headers& headers,
                     Json::Value* reply) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(30, 0);
  client.set_tcp_nodelay(true);
  auto result = client.Get(path.c_str(), headers);
  if (!result) return 0;
  *reply = Json::Value();
  ParseBody(result->body, reply);
  return result->status;
}

// Metrics are plain text, so this bypasses Get and its JSON parsing; the body is returned whatever
// the status.
std::string HostProcess::MetricsText() const {
  httplib::Client client("127.0.0.1", port_);
  auto result = client.Get("/metrics");
  return result ? result->body : std::string();
}

std::string HostProcess::Login(const std::string& user, const std::string& password,
                               Json::Value* reply) const {
  Json::Value body(Json::objectValue);
  body["username"] = user;
  body["password"] = password;
  Json::Value local;
  Json::Value* out = reply ? reply : &local;
  if (Post("/webapi/auth/login", Json::writeString(Json::StreamWriterBuilder(), body), {}, out) !=
      200) {
    return "";
  }
  // A reply object lacking the token also gives "", because a missing member reads as null and
  // null converts to an empty string.
  return (*out)["data"]["token"].asString();
}

int HostProcess::Call(const std::string& token, const std::string& api, int version,
                      const std::string& method, const Json::Value& params,
                      Json::Value* reply) const {
  Json::Value body(Json::objectValue);
  body["api"] = api;
  body["version"] = version;
  body["method"] = method;
  // Null params leave the member out altogether, while an empty object is still sent.
  if (!params.isNull()) body["params"] = params;
  return Post("/webapi/entry", Json::writeString(Json::StreamWriterBuilder(), body), Bearer(token),
              reply);
}

httplib::Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

}  // namespace tarn::host_test

namespace tarn::host_test {

std::string RawExchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test program. A failed connect or a partial send returns "".
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // The loop ends early only when the host closes, so a connection kept alive costs the full 5
      // s; requests can send "Connection: close" to avoid that.
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

}  // namespace tarn::host_test
