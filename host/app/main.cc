// tarn-host: serves the loaded modules' web APIs, and manages the host's
// users from the command line.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <json/writer.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/secret.h"
#include "base/status.h"
#include "host/api/request_context.h"
#include "host/app/app.h"
#include "host/app/settings.h"
#include "host/app/webhook_settings.h"
#include "host/app/wiring.h"
#include "host/auth/users.h"
#include "host/http/allocator.h"
#include "host/maintenance/backup.h"
#include "host/maintenance/token_keys.h"
#include "host/maintenance/token_purge.h"
#include "host/ops/account_trail.h"
#include "host/ops/audit_log.h"
#include "host/ops/audit_log_engines.h"
#include "service/social_service.h"
#include "storage/engine.h"
#include "storage/sqlite/sqlite.h"

namespace tarn::host {
namespace {

// The return value is the process exit code, so a command can end with `return Fail(...)`. The
// message is passed as an argument to a fixed format, so a '%' in it prints as it is.
int Fail(const std::string& message) {
  std::fprintf(stderr, "tarn-host: %s\n", message.c_str());
  return 1;
}

// Reads one line without its line ending. False at end of input.
bool ReadLine(std::string* line) {
  // getline still succeeds on a last line that has no newline. It fails only when the input ends
  // before any character is read, so an empty line counts as input.
  if (!std::getline(std::cin, *line)) return false;
  // getline removes the '\n' only. Input with Windows line endings would otherwise leave a '\r' as
  // the last character of the password: "abc\r\n" gives "abc".
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

// Turns terminal echo off for its lifetime.
class NoEcho {
 public:
  // tcgetattr fails when standard input is no terminal. ok_ then stays false, and neither the
  // constructor nor the destructor changes any setting.
  NoEcho() : ok_(tcgetattr(STDIN_FILENO, &saved_) == 0) {
    if (!ok_) return;
    termios quiet = saved_;
    // Only ECHO is cleared, so the terminal still delivers whole lines and the user can correct
    // typing before Enter. TCSAFLUSH also discards input typed before the prompt.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  ~NoEcho() {
    if (ok_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  // A copy would restore the saved settings when it is destroyed, turning echo back on while the
  // first object still counts on it being off.
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;

 private:
  // Must stay declared before ok_. Members are initialized in declaration order, and ok_'s
  // initializer fills saved_ through tcgetattr; the other way round, the {} would zero the
  // settings just read.
  termios saved_{};
  bool ok_;
};

// Overwrites a secret held in `text`.
// A new password: one line of standard input, or, at a terminal, typed twice
// without echo.
Result<std::string> ReadPassword(bool from_stdin) {
  std::string password;
  // Piped or redirected input is read once even without the stdin option, since there is nobody to
  // prompt. The caller gets the plain password and has to wipe it after use.
  if (from_stdin || !isatty(STDIN_FILENO)) {
    if (!ReadLine(&password)) return Status::InvalidArgument("no password on standard input");
    return password;
  }
  std::string again;
  bool ok;
  {
    // The inner block ends NoEcho's lifetime right after the second entry, so echo is back before
    // any message or early return.
    NoEcho quiet;
    // Prompts go to standard error, which keeps standard output for the command's own result.
    std::fprintf(stderr, "Password: ");
    ok = ReadLine(&password);
    // The Enter that ended the first entry was not echoed, so the newline has to be printed here.
    std::fprintf(stderr, "\nRepeat password: ");
    // The && skips the second read when the first one met end of input.
    ok = ok && ReadLine(&again);
    std::fprintf(stderr, "\n");
  }
  // Compared before the wipe, which destroys `again`. From here on, the copy in `password` is the
  // only one this function holds, and it survives only on success.
  const bool same = again == password;
  Wipe(again);
  if (!ok || !same) {
    Wipe(password);
    // End of input is reported ahead of a mismatch, because a missing second entry would also make
    // the two differ.
    return Status::InvalidArgument(!ok ? "no password given" : "the passwords differ");
  }
  return password;
}

// Reads events from two places, the host's audit log and the token store, through ReadTrail.
// Output is one event per line, either as JSON objects or as eight tab-separated fields.
int PrintAudit(AuditLog& audit, UserStore& users, const CommandLine& line) {
  // The account rows live with the accounts, in the token store.
  Result<std::shared_ptr<service::StoreOperations>> store =
      service::OpenStoreOperations(ServiceOptionsOf(line.settings));
  // NotFound means there is no token store yet, which is no error here: ReadTrail then gets a null
  // store and the audit log is still listed. Any other failure ends the command rather than
  // printing a partial trail.
  if (!store.ok() && !store.status().IsNotFound()) return Fail(store.status().message());
  AuditQuery query;
  query.user_name = line.filter_user;
  if (!query.user_name.empty()) {
    // A name no longer known still matches the events recorded under it.
    Result<unsigned int> uid = users.UidOf(query.user_name);
    // The name is always in the query and the uid is added when the user still exists. A failed
    // lookup is therefore not reported.
    if (uid.ok()) query.uid = *uid;
  }
  if (!line.since.empty()) {
    std::optional<int64_t> since = ParseAuditTime(line.since);
    if (!since) return Fail("--since takes YYYY-MM-DD, YYYY-MM-DDTHH:MM:SSZ or epoch seconds");
    query.since_ms = *since;
  }
  Result<std::vector<AuditEvent>> listed =
      ReadTrail(audit, store.ok() ? store->get() : nullptr, query);
  if (!listed.ok()) return Fail(listed.status().message());
  const std::vector<AuditEvent>& rows = *listed;
  Json::StreamWriterBuilder writer;
  // An empty indentation makes jsoncpp write each object on a single line, so the output can be
  // read line by line.
  writer["indentation"] = "";
  for (const AuditEvent& row : rows) {
    if (line.json) {
      Json::Value out(Json::objectValue);
      out["time"] = FormatAuditTime(row.time_ms);
      // An event without a user gets a JSON null here, where the text form prints "-".
      out["uid"] = row.uid ? Json::Value(*row.uid) : Json::Value();
      out["user"] = row.user_name;
      out["network"] = row.network;
      out["action"] = row.action;
      out["outcome"] = row.outcome;
      out["request_id"] = row.request_id;
      out["client"] = row.client;
      std::printf("%s\n", Json::writeString(writer, out).c_str());
    } else {
      // Empty fields become "-" so that each row keeps eight visible columns for tools that split
      // on whitespace.
      auto field = [](const std::string& text) { return text.empty() ? std::string("-") : text; };
      std::printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", FormatAuditTime(row.time_ms).c_str(),
                  row.uid ? std::to_string(*row.uid).c_str() : "-", field(row.user_name).c_str(),
                  field(row.network).c_str(), row.action.c_str(), row.outcome.c_str(),
                  field(row.request_id).c_str(), field(row.client).c_str());
    }
  }
  return 0;
}

// Runs the user commands and the token purge, which all need both the user store and the audit
// log. The data folder is made first because the stores may be files inside it.
int RunUserCommand(const CommandLine& line) {
  const Settings& s = line.settings;
  if (Status made = MakeDataDir(s.data_dir); !made.ok()) return Fail(made.message());
  Result<std::unique_ptr<UserStore>> opened_users =
      UserStore::Open(s.host_database, s.password_hash_cost, StoreSettings(s));
  if (!opened_users.ok()) return Fail(opened_users.status().message());
  std::unique_ptr<UserStore> users = std::move(opened_users).value();
  Result<std::unique_ptr<AuditLog>> opened_audit = OpenAuditLog(s.host_database, StoreSettings(s));
  if (!opened_audit.ok()) return Fail(opened_audit.status().message());
  std::unique_ptr<AuditLog> audit = std::move(opened_audit).value();
  // Command-line changes are audited as coming from the local operator.
  CurrentContext().client = "cli";
  // Holds `audit` by reference, so it must not outlive this function. The uid is empty when the
  // name matched no user; the name is recorded either way, so failed attempts can still be found
  // by it.
  auto record = [&audit](const char* action, bool ok, std::optional<unsigned int> uid,
                         const std::string& name) {
    AuditEvent event;
    event.uid = uid;
    event.user_name = name;
    event.action = action;
    event.outcome = ok ? "success" : "failure";
    // Record says a row it could not store on standard error itself.
    audit->Record(std::move(event)).IgnoreError();
  };
  switch (line.action) {
    case CommandLine::Action::kUserAdd: {
      // Checked before the password is asked for, so nobody types one for a name that will be
      // refused.
      if (!UserStore::ValidName(line.user_name)) {
        return Fail("a user name is 1 to 64 letters, digits, '.', '_' or '-'");
      }
      Result<std::string> password = ReadPassword(line.password_stdin);
      if (!password.ok()) return Fail(password.status().message());
      Status added = users->AddUser(line.user_name, *password, line.operator_role);
      // Wiped as soon as AddUser has returned, before its result is looked at, so that success and
      // failure both clear it.
      Wipe(*password);
      // AddUser returns only a Status, so the new uid is looked up afterwards. When adding failed,
      // its error is carried in the Result instead and the audit row goes without a uid.
      Result<unsigned int> uid =
          added.ok() ? users->UidOf(line.user_name) : Result<unsigned int>(added);
      record("user_add", added.ok(), uid.ok() ? std::optional(*uid) : std::nullopt, line.user_name);
      if (added.ok() && line.operator_role) record("operator_grant", true, *uid, line.user_name);
      if (!added.ok()) return Fail(added.message());
      std::printf("added %s %s\n", line.operator_role ? "operator" : "user",
                  line.user_name.c_str());
      return 0;
    }
    case CommandLine::Action::kUserGrant:
    case CommandLine::Action::kUserRevoke: {
      const bool grant = line.action == CommandLine::Action::kUserGrant;
      Result<unsigned int> uid = users->UidOf(line.user_name);
      // A failed lookup becomes the result of the whole change. An unknown name thus takes the
      // same path as a failed update: one failure row, then the message.
      Status set = uid.ok() ? users->SetOperator(line.user_name, grant) : uid.status();
      record(grant ? "operator_grant" : "operator_revoke", set.ok(),
             uid.ok() ? std::optional(*uid) : std::nullopt, line.user_name);
      if (!set.ok()) return Fail(set.message());
      std::printf("%s %s the operator's role\n", line.user_name.c_str(),
                  grant ? "has" : "no longer has");
      return 0;
    }
    case CommandLine::Action::kUserList: {
      Result<std::vector<User>> all = users->ListUsers();
      if (!all.ok()) return Fail(all.status().message());
      for (const User& user : *all) {
        std::printf("%u\t%s%s\n", user.uid, user.name.c_str(),
                    user.is_operator ? "\toperator" : "");
      }
      return 0;
    }
    case CommandLine::Action::kUserRemove: {
      Result<unsigned int> uid = users->UidOf(line.user_name);
      // An unknown name is audited as a failed removal. Other lookup errors, such as a store that
      // cannot be read, are only reported.
      if (uid.status().IsNotFound()) record("user_remove", false, std::nullopt, line.user_name);
      if (!uid.ok()) return Fail(uid.status().message());
      // Tokens first: a user who is gone must leave nothing linked behind.
      Result<size_t> purged = PurgeUserTokens(ServiceOptionsOf(s), *audit, *uid, line.user_name, "",
                                              service::UnlinkCause::kUserRemoved);
      // The user is still present at this point, so the command can be run again once the cause is
      // gone. Removing the user first would lose the name-to-uid lookup that the purge depends on.
      if (!purged.ok()) {
        record("user_remove", false, *uid, line.user_name);
        return Fail(purged.status().message());
      }
      Status removed = users->RemoveUser(line.user_name);
      // Uses the uid read before the removal, since the name can no longer be looked up once the
      // user is gone.
      record("user_remove", removed.ok(), *uid, line.user_name);
      if (!removed.ok()) return Fail(removed.message());
      std::printf("removed user %s and %zu linked account(s)\n", line.user_name.c_str(), *purged);
      return 0;
    }
    case CommandLine::Action::kUserAudit:
      return PrintAudit(*audit, *users, line);
    case CommandLine::Action::kTokenPurge: {
      // The user comes from the filter option here, not from user_name as in the commands above.
      // No row is recorded in this case itself; PurgeUserTokens is handed the audit log.
      Result<unsigned int> uid = users->UidOf(line.filter_user);
      if (!uid.ok()) return Fail(uid.status().message());
      Result<size_t> purged =
          PurgeUserTokens(ServiceOptionsOf(s), *audit, *uid, line.filter_user, line.network);
      if (!purged.ok()) return Fail(purged.status().message());
      std::printf("purged %zu token(s) of %s\n", *purged, line.filter_user.c_str());
      return 0;
    }
    // Reached only if kHandlers sends an action here that has no case above.
    default:
      return Fail("not a user command");
  }
}

// backup FILE: the token store to FILE, the host database to FILE.host.
// restore FILE: both back, the host database only when FILE.host exists.
int RunBackupCommand(const CommandLine& line) {
  const Settings& s = line.settings;
  // The suffix is added to the whole name: FILE "tarn.bak" gives "tarn.bak.host". Backup and
  // restore both derive the name here, so they always agree on it.
  const std::string host_copy = line.file + ".host";
  if (storage::IsPostgresUri(s.token_database) || storage::IsPostgresUri(s.host_database)) {
    // Never echo the URI: it may hold the password.
    return Fail(
        "backup and restore work on SQLite files; back up a PostgreSQL database with "
        "pg_dump");
  }
  if (line.action == CommandLine::Action::kBackup) {
    if (Status copied = BackupDatabase(s.token_database, line.file); !copied.ok()) {
      return Fail(copied.message());
    }
    // The token store's copy is already written by now, so a failure here leaves FILE without a
    // new FILE.host beside it.
    if (Status copied = BackupDatabase(s.host_database, host_copy); !copied.ok()) {
      return Fail(copied.message());
    }
    std::printf("backed up the token store to %s and the host database to %s\n", line.file.c_str(),
                host_copy.c_str());
    return 0;
  }
  // Only a restore needs this: it may run on a fresh machine where the folder for the databases
  // does not exist yet.
  if (Status made = MakeDataDir(s.data_dir); !made.ok()) return Fail(made.message());
  if (Status restored =
          RestoreDatabase(line.file, s.token_database, tarn::service::kStoreCopyTable);
      !restored.ok()) {
    return Fail(restored.message());
  }
  std::error_code ec;
  // The error_code overload reports an error as false instead of throwing. The host database is
  // then left as it is, and the final message does not mention it.
  const bool with_host = std::filesystem::exists(host_copy, ec);
  if (with_host) {
    if (Status restored = RestoreDatabase(host_copy, s.host_database, "users"); !restored.ok()) {
      return Fail(restored.message());
    }
  }
  std::printf("restored the token store%s from %s\n", with_host ? " and the host database" : "",
              line.file.c_str());
  return 0;
}

// token keys [add], token rekey.
int RunTokenKeyCommand(const CommandLine& line) {
  // Whatever is neither of the two listed actions becomes a rekey, so kHandlers must send only the
  // three token key actions here.
  const KeyCommand command = line.action == CommandLine::Action::kTokenKeys ? KeyCommand::kList
                             : line.action == CommandLine::Action::kTokenKeysAdd
                                 ? KeyCommand::kAdd
                                 : KeyCommand::kRekey;
  Status status = RunKeyCommand(command, ServiceOptionsOf(line.settings), stdout, stderr);
  if (!status.ok()) return Fail(status.message());
  return 0;
}

// Every connection is a descriptor: take all the system allows, so that
// tens of thousands of connections can be open at once.
void RaiseDescriptorLimit() {
  rlimit limit{};
  // A process may raise its soft limit up to the hard one without privileges. With a soft limit of
  // 1024 and a hard one of 4096, the result is 4096; when the two are equal there is nothing to
  // do.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // A failure only warns, because the host can still serve with fewer connections.
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    std::fprintf(stderr, "tarn-host: warning: cannot raise the open file limit\n");
  }
}

int Serve(const Settings& s) {
  // Stop signals are taken by one thread with sigwait; every other thread,
  // started after this, inherits the mask and never sees them.
  sigset_t stop_signals;
  // The mask must be set before App starts any thread, since a thread inherits it at creation. A
  // thread without it could take SIGTERM with the default action and end the process with no
  // graceful stop.
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a connection the client has closed would otherwise kill the process; with the
  // signal ignored, the write fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();

  App app(s);
  if (Status started = app.Start(); !started.ok()) return Fail(started.message());
  // Prints the port actually bound, so a caller that asked for port 0 can learn it from this line.
  std::printf("listening on http://%s:%d\n", s.address.c_str(), app.port());
  // Standard output is fully buffered when it is a pipe or a file. Without the flush, a program
  // waiting for this line would not see it while the host runs.
  std::fflush(stdout);

  // The stopper waits for a stop signal, then stops the App; it is woken
  // with a signal of its own when the server ended by itself.
  std::thread stopper([&app, &stop_signals] {
    int signal_number = 0;
    // sigwait takes a signal that is blocked and pending, so one that arrived during Start is not
    // lost. Stop runs on this ordinary thread rather than in a signal handler, so it may lock and
    // join.
    sigwait(&stop_signals, &signal_number);
    app.Stop();
  });
  Status served = app.Wait();
  // Covers both ways serving can end. If the server ended by itself, this wakes the stopper from
  // sigwait; if a stop signal came first, the stopper is past sigwait and this one stays blocked.
  // The thread is not joined yet, so its handle is still valid.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  // The stopper has already called Stop by now; a repeated call is allowed and does nothing more.
  app.Stop();
  if (!served.ok()) return Fail(served.message());
  std::fprintf(stderr, "tarn-host: stopped\n");
  return 0;
}

// ---- events list | events replay ----
// The account events in the token store and where their delivery stands,
// or some sent again. One line per event: id, state, attempts, type, uid,
// network, created (UTC), last outcome.
int RunEventsCommand(const CommandLine& line) {
  const Settings& s = line.settings;
  Result<std::shared_ptr<service::StoreOperations>> store =
      service::OpenStoreOperations(ServiceOptionsOf(s));
  // Applies to a replay as well as to a list: without a store the command succeeds and prints
  // nothing.
  if (store.status().IsNotFound()) return 0;  // nothing was ever stored
  if (!store.ok()) return Fail(store.status().message());
  if (line.action == CommandLine::Action::kEventsReplay) {
    Result<int64_t> replayed = (*store)->ReplayEvents(line.event_ids);
    if (!replayed.ok()) return Fail(replayed.status().message());
    std::printf("%lld event(s) to be sent again\n", static_cast<long long>(*replayed));
    return 0;
  }
  service::EventQuery query;
  query.state = line.event_state;
  // The host database is opened only to turn a name into a uid, so a list without a user filter
  // does not need it. Unlike in the audit listing, an unknown name is an error here.
  if (!line.filter_user.empty()) {
    Result<std::unique_ptr<UserStore>> users =
        UserStore::Open(s.host_database, s.password_hash_cost, StoreSettings(s));
    if (!users.ok()) return Fail(users.status().message());
    Result<unsigned int> uid = (*users)->UidOf(line.filter_user);
    if (!uid.ok()) return Fail(uid.status().message());
    query.uid = *uid;
  }
  Result<std::vector<service::QueuedEvent>> listed = (*store)->ListEvents(query);
  if (!listed.ok()) return Fail(listed.status().message());
  for (const service::QueuedEvent& e : *listed) {
    // Microseconds to whole seconds, dropping the fraction: 1500000 becomes 1.
    const std::time_t at = static_cast<std::time_t>(e.event.created_us / 1000000);
    std::tm tm{};
    gmtime_r(&at, &tm);
    // The formatted time takes 20 characters and the terminating zero for a four-digit year, which
    // fits in 32.
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::printf("%s\t%s\t%d\t%s\t%u\t%s\t%s\t%s\n", e.event.event_id.c_str(), e.state.c_str(),
                e.attempts, e.event.type.c_str(), e.event.uid,
                e.event.network.empty() ? "-" : e.event.network.c_str(), when,
                e.last_outcome.empty() ? "-" : e.last_outcome.c_str());
  }
  return 0;
}
// ---- end of events ----

int PrintHelp(const CommandLine&) {
  std::fputs(HelpText().c_str(), stdout);
  return 0;
}

int PrintVersion(const CommandLine&) {
  std::fputs(VersionText().c_str(), stdout);
  return 0;
}

int RunServe(const CommandLine& line) { return Serve(line.settings); }

// What runs each command of the command line (settings.cc reads which).
struct Handler {
  CommandLine::Action action;
  int (*run)(const CommandLine&);
};

// An action without a row here ends in main's "no such command", so a new command needs a row as
// well as its parsing. Functions listed more than once look at the action again to choose their
// work.
constexpr Handler kHandlers[] = {
    {CommandLine::Action::kHelp, PrintHelp},
    {CommandLine::Action::kVersion, PrintVersion},
    {CommandLine::Action::kServe, RunServe},
    {CommandLine::Action::kUserAdd, RunUserCommand},
    {CommandLine::Action::kUserList, RunUserCommand},
    {CommandLine::Action::kUserRemove, RunUserCommand},
    {CommandLine::Action::kUserGrant, RunUserCommand},
    {CommandLine::Action::kUserRevoke, RunUserCommand},
    {CommandLine::Action::kUserAudit, RunUserCommand},
    {CommandLine::Action::kTokenPurge, RunUserCommand},
    {CommandLine::Action::kTokenKeys, RunTokenKeyCommand},
    {CommandLine::Action::kTokenKeysAdd, RunTokenKeyCommand},
    {CommandLine::Action::kTokenRekey, RunTokenKeyCommand},
    {CommandLine::Action::kBackup, RunBackupCommand},
    {CommandLine::Action::kRestore, RunBackupCommand},
    {CommandLine::Action::kEventsList, RunEventsCommand},
    {CommandLine::Action::kEventsReplay, RunEventsCommand},
};

}  // namespace
}  // namespace tarn::host

int main(int argc, char** argv) {
  using tarn::host::CommandLine;
  // Everything the host writes (databases, the key file, the access log,
  // backups) is the service user's alone, also when no unit sets a umask.
  umask(0077);
  // These settings apply to the whole process, so they are made before any command opens a
  // database or starts a thread.
  tarn::sqlite::ConfigureForServers();
  tarn::host::http::TuneAllocator();
  tarn::Result<CommandLine> parsed = tarn::host::ParseCommandLine(argc, argv);
  if (!parsed.ok()) return tarn::host::Fail(parsed.status().message());
  // The webhooks' secret files are read before any command acts.
  if (tarn::Result<std::vector<tarn::service::events::Endpoint>> hooks =
          tarn::host::WebhookEndpoints(parsed->settings);
      !hooks.ok()) {
    // The endpoints themselves are dropped; the call only checks that they can be built. Bad
    // webhook settings therefore stop every command that parsed, help and version included.
    return tarn::host::Fail(hooks.status().message());
  }
  // Each action has one row, so the order of the table does not matter. The handler's return value
  // becomes the exit code.
  for (const tarn::host::Handler& handler : tarn::host::kHandlers) {
    if (handler.action == parsed->action) return handler.run(*parsed);
  }
  return tarn::host::Fail("no such command");
}
