// tarn-host: serves the loaded modules' web APIs, and manages the host's
// users from the command line.
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "host/access_log.h"
#include "host/module_loader.h"
#include "host/server.h"
#include "host/settings.h"
#include "host/users.h"
#include "platform/social_account/backend.h"

#if TARN_HOST_WITH_SERVICE
#include "service/social_service.h"
#endif

namespace tarn::host {
namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "tarn-host: %s\n", message.c_str());
  return 1;
}

// An existing folder is taken as it is, with whatever permissions it has. A new one is created
// along with its missing parents, and then only the last folder of the path is set to mode 0700.
bool MakeDataDir(const std::string& dir, std::string* error) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  if (!std::filesystem::create_directories(dir, ec) || ec) {
    *error = "cannot create data folder " + dir;
    return false;
  }
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  return true;
}

// Reads one line without its line ending. False at end of input.
bool ReadLine(std::string* line) {
  if (!std::getline(std::cin, *line)) return false;
  // getline drops only the '\n', so input with CRLF endings would otherwise turn "abc" into a
  // password of four characters.
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

// Turns terminal echo off for its lifetime.
class NoEcho {
 public:
  // tcgetattr fails when standard input is not a terminal; ok_ is then false, and neither the
  // constructor nor the destructor changes a setting.
  NoEcho() : ok_(tcgetattr(STDIN_FILENO, &saved_) == 0) {
    if (!ok_) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  ~NoEcho() {
    if (ok_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  // Must stay declared before ok_: members are initialized in declaration order, and the
  // initializer of ok_ fills saved_, which the {} here would otherwise wipe afterwards.
  termios saved_{};
  bool ok_;
};

// Piped input, or from_stdin, is read once and without a prompt. On a terminal the password is
// asked for twice, with the prompts on stderr so that stdout carries only results. When this
// returns false, *password may still hold what was read.
bool ReadPassword(bool from_stdin, std::string* password, std::string* error) {
  if (from_stdin || !isatty(STDIN_FILENO)) {
    if (!ReadLine(password)) {
      *error = "no password on standard input";
      return false;
    }
    return true;
  }
  std::string again;
  {
    // This scope turns echo back on before the two entries are compared, and also on the early
    // return inside it.
    NoEcho quiet;
    std::fprintf(stderr, "Password: ");
    bool ok = ReadLine(password);
    std::fprintf(stderr, "\nRepeat password: ");
    ok = ok && ReadLine(&again);
    std::fprintf(stderr, "\n");
    if (!ok) {
      *error = "no password given";
      return false;
    }
  }
  if (again != *password) {
    *error = "the passwords differ";
    return false;
  }
  return true;
}

// Opens the user store for a single command and returns the exit status of the process. The store
// reports a failed opening by throwing and later failures through `error`; both end in Fail.
int RunUserCommand(const CommandLine& line) {
  const Settings& s = line.settings;
  std::string error;
  if (!MakeDataDir(s.data_dir, &error)) return Fail(error);
  std::unique_ptr<UserStore> users;
  try {
    users = std::make_unique<UserStore>(s.host_database, s.password_hash_cost);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  switch (line.action) {
    case CommandLine::Action::kUserAdd: {
      // Checked before the prompt, so that a bad name fails before a password is typed.
      if (!UserStore::ValidName(line.user_name)) {
        return Fail("a user name is 1 to 64 letters, digits, '.', '_' or '-'");
      }
      std::string password;
      if (!ReadPassword(line.password_stdin, &password, &error)) return Fail(error);
      bool ok = users->AddUser(line.user_name, password, &error);
      std::fill(password.begin(), password.end(), '\0');
      if (!ok) return Fail(error);
      std::printf("added user %s\n", line.user_name.c_str());
      return 0;
    }
    case CommandLine::Action::kUserList: {
      std::vector<User> all = users->ListUsers(&error);
      // An empty list is a valid answer, so failure is told by `error` alone, which a successful
      // MakeDataDir has left empty.
      if (!error.empty()) return Fail(error);
      for (const User& user : all) std::printf("%u\t%s\n", user.uid, user.name.c_str());
      return 0;
    }
    case CommandLine::Action::kUserRemove:
      if (!users->RemoveUser(line.user_name, &error)) return Fail(error);
      std::printf("removed user %s\n", line.user_name.c_str());
      return 0;
    default:
      return Fail("not a user command");
  }
}

// Installs the social-account backend for the life of the server.
class BackendInstallation {
 public:
  explicit BackendInstallation(std::shared_ptr<TARN::SocialAccountBackend> backend) {
    TARN::InstallSocialAccountBackend(std::move(backend));
  }
  ~BackendInstallation() { TARN::InstallSocialAccountBackend(nullptr); }
  BackendInstallation(const BackendInstallation&) = delete;
  BackendInstallation& operator=(const BackendInstallation&) = delete;
};

int Serve(const Settings& s) {
  // Stop signals are taken by one thread with sigwait; every other thread,
  // started after this, inherits the mask and never sees them.
  sigset_t stop_signals;
  // Blocking comes before the modules load, since their code could start threads too. sigwait also
  // needs its signals blocked: an unblocked SIGTERM would end the process instead.
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A write to a connection the client has closed then fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  std::string error;
  if (!MakeDataDir(s.data_dir, &error)) return Fail(error);

  // Locals are destroyed in reverse order, so the server goes first, then the installed backend,
  // then the stores and the log, and the modules last. Keep this declaration above anything that
  // may use module code.
  ModuleSet modules;
  for (const std::string& path : s.modules) {
    if (!modules.Load(path, &error)) return Fail(error);
  }

  std::unique_ptr<AccessLog> log;
  std::unique_ptr<UserStore> users;
  std::shared_ptr<TARN::SocialAccountBackend> backend;
  try {
    log = std::make_unique<AccessLog>(s.access_log);
    users = std::make_unique<UserStore>(s.host_database, s.password_hash_cost);
#if TARN_HOST_WITH_SERVICE
    tarn::service::ServiceOptions options;
    options.database_path = s.token_database;
    options.key_file = s.token_key_file;
    options.networks_file = s.networks_file;
    options.sandbox_data_file = s.sandbox_data_file;
    backend = tarn::service::CreateSocialService(options);
#endif
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (!backend) std::fprintf(stderr, "tarn-host: warning: no social-account service\n");
  if (!users->HasUsers()) {
    std::fprintf(stderr,
                 "tarn-host: warning: no users yet; add one with: tarn-host user add NAME\n");
  }
  BackendInstallation installed(backend);

  Server server(s, modules, *users, *log);
  int port = server.Bind(&error);
  if (port < 0) return Fail(error);
  std::printf("listening on http://%s:%d\n", s.address.c_str(), port);
  // stdout is fully buffered when it is a pipe or a file; without the flush, a program waiting for
  // this line would see nothing while Run blocks.
  std::fflush(stdout);

  // The stopper waits for a stop signal, then stops the server; it asks
  // again until Run has returned, since a stop that comes before the server
  // is running has no effect.
  std::atomic<bool> finished{false};
  std::thread stopper([&server, &stop_signals, &finished] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    while (!finished.load()) {
      server.Stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  bool served = server.Run();
  // Must come before the join: the stopper leaves its loop only on this flag. The SIGTERM sent
  // next is blocked in that thread, so sigwait takes it or, if a stop signal came earlier, it
  // stays pending without ending the process.
  finished.store(true);
  // Wakes the stopper if the server ended by itself.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  if (!served) return Fail("the server stopped on an error");
  std::fprintf(stderr, "tarn-host: stopped\n");
  return 0;
}

}  // namespace
}  // namespace tarn::host

int main(int argc, char** argv) {
  using tarn::host::CommandLine;
  auto parsed = tarn::host::ParseCommandLine(argc, argv);
  if (auto* error = std::get_if<std::string>(&parsed)) return tarn::host::Fail(*error);
  const CommandLine& line = std::get<CommandLine>(parsed);
  switch (line.action) {
    case CommandLine::Action::kHelp:
      std::fputs(tarn::host::HelpText().c_str(), stdout);
      return 0;
    case CommandLine::Action::kVersion:
      std::fputs(tarn::host::VersionText().c_str(), stdout);
      return 0;
    case CommandLine::Action::kServe:
      return tarn::host::Serve(line.settings);
    default:
      return tarn::host::RunUserCommand(line);
  }
}
