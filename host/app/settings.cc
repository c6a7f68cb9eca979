#include "host/app/settings.h"

#include <json/value.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/url.h"
#include "host/api/wire.h"
#include "host/app/install_paths.h"
#include "host/app/webhook_settings.h"
#include "host/http/client_address.h"
#include "json/text_reader.h"
#include "storage/engine.h"

namespace tarn::host {
namespace {

Status Bad(const std::string& message) { return Status::InvalidArgument(message); }

enum class Kind { kText, kInt, kList, kHashCost, kOnOff, kRetention };

// One setting: its flag, its configuration file key, and how it is stored.
struct Option {
  const char* flag;
  const char* key;
  Kind kind;
  int64_t min;
  int64_t max;
  std::function<void(Settings&, const std::string&, int64_t)> set;
  const char* help;
};

// "a, b,c" -> {"a", "b", "c"}; empty items are dropped.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const size_t first = item.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    items.push_back(item.substr(first, item.find_last_not_of(' ') - first + 1));
  }
  return items;
}

// The settings that only make sense together: ok, or what is wrong.
Status CheckNetworkSettings(const Settings& s) {
  if (!s.public_url.empty()) {
    if (Result<HttpUrl> url = ParseHttpUrl(s.public_url); !url.ok()) {
      return Bad("--public-url must be an http:// or https:// address: " + url.status().message());
    }
  }
  for (const std::string& proxy : s.trusted_proxies) {
    if (!IsIpAddress(proxy)) return Bad("--trusted-proxies: " + proxy + " is not an IP address");
  }
  return {};
}

const std::vector<Option>& Options() {
  static const std::vector<Option> options = {
      {"--address", "address", Kind::kText, 0, 0,
       [](Settings& s, const std::string& v, int64_t) { s.address = v; },
       "address to listen on (default 127.0.0.1)"},
      {"--port", "port", Kind::kInt, 0, 65535,
       [](Settings& s, const std::string&, int64_t n) { s.port = static_cast<int>(n); },
       "TCP port (default 8080; 0 picks a free port and prints it)"},
      {"--data-dir", "data_dir", Kind::kText, 0, 0,
       [](Settings& s, const std::string& v, int64_t) { s.data_dir = v; },
       "folder of host.db, tokens.db and token.key (default ./data)"},
      {"--module", "modules", Kind::kList, 0, 0,
       [](Settings& s, const std::string& v, int64_t) { s.modules.push_back(v); },
       "module to load; repeat for several (default: the built module)"},
      {"--web-root", "web_root", Kind::kText, 0, 0,
       [](Settings& s, const std::string& v, int64_t) { s.web_root = v; },
       "folder of the static web page (default: the project's web/)"},
      {"--threads", "threads", Kind::kInt, 0, 4096,
       [](Settings& s, const std::string&, int64_t n) { s.threads = static_cast<int>(n); },
       "worker threads running handlers, stores and network calls (default 0: one per core; "
       "with a PostgreSQL store, four per core and at least 16)"},
      {"--loop-threads", "loop_threads", Kind::kInt, 0, 64,
       [](Settings& s, const std::string&, int64_t n) { s.loop_threads = static_cast<int>(n); },
       "event loops, each a thread that reads and writes its connections and serves their "
       "quick API calls (default 0: one per core)"},
      {"--queue-limit", "queue_limit", Kind::kInt, 0, 1000000,
       [](Settings& s, const std::string&, int64_t n) { s.queue_limit = static_cast<int>(n); },
       "requests that may wait for a worker; past it the host answers 503 (default 1024)"},
      {"--keep-alive-requests", "keep_alive_requests", Kind::kInt, 1, 1000000,
       [](Settings& s, const std::string&, int64_t n) {
         s.keep_alive_requests = static_cast<int>(n);
       },
       "requests served on one connection before it is closed (default 100)"},
      {"--keep-alive-timeout", "keep_alive_timeout", Kind::kInt, 1, 3600,
       [](Settings& s, const std::string&, int64_t n) {
         s.keep_alive_timeout = static_cast<int>(n);
       },
       "seconds an idle connection is kept open (default 5)"},
      {"--header-timeout", "header_timeout", Kind::kInt, 1, 3600,
       [](Settings& s, const std::string&, int64_t n) { s.header_timeout = static_cast<int>(n); },
       "seconds from a request's first byte until its head must have arrived (default 10)"},
      {"--body-timeout", "body_timeout", Kind::kInt, 1, 3600,
       [](Settings& s, const std::string&, int64_t n) { s.body_timeout = static_cast<int>(n); },
       "seconds from a request's head until its body must have arrived (default 30)"},
      {"--max-body-bytes", "max_body_bytes", Kind::kInt, 64, int64_t{1} << 30,
       [](Settings& s, const std::string&, int64_t n) { s.max_body_bytes = n; },
       "largest request body accepted (default 1048576)"},
      {"--max-login-body-bytes", "max_login_body_bytes", Kind::kInt, 64, int64_t{1} << 20,
       [](Settings& s, const std::string&, int64_t n) { s.max_login_body_bytes = n; },
       "largest login body accepted, refused before it is read (default 4096)"},
      {"--max-json-elements", "max_json_elements", Kind::kInt, 16, int64_t{1} << 30,
       [](Settings& s, const std::string&, int64_t n) { s.max_json_elements = n; },
       "most JSON values (objects, arrays, texts, numbers, literals) in one call's body "
       "(default 10000)"},
      {"--session-ttl", "session_ttl", Kind::kInt, 1, int64_t{366} * 86400,
       [](Settings& s, const std::string&, int64_t n) { s.session_ttl = n; },
       "seconds a login session lasts (default 43200)"},
      {"--link-state-ttl", "link_state_ttl", Kind::kInt, 1, 86400,
       [](Settings& s, const std::string&, int64_t n) { s.link_state_ttl = n; },
       "seconds a started account link may take to come back from the network (default 600)"},
      {"--login-delay-ms", "login_failure_delay_ms", Kind::kInt, 0, 10000,
       [](Settings& s, const std::string&, int64_t n) {
         s.login_failure_delay_ms = static_cast<int>(n);
       },
       "extra delay of a failed login, in milliseconds (default 250)"},
      {"--login-attempts", "login_attempts", Kind::kInt, 1, 1000,
       [](Settings& s, const std::string&, int64_t n) { s.login_attempts = static_cast<int>(n); },
       "failed logins of one user name from one client address before tries are refused for a "
       "while (default 5)"},
      {"--request-deadline-ms", "request_deadline_ms", Kind::kInt, 100, 600000,
       [](Settings& s, const std::string&, int64_t n) {
         s.request_deadline_ms = static_cast<int>(n);
       },
       "longest the network calls of one API request may take together, in milliseconds "
       "(default 15000)"},
      {"--network-share-percent", "network_share_percent", Kind::kInt, 1, 100,
       [](Settings& s, const std::string&, int64_t n) {
         s.network_share_percent = static_cast<int>(n);
       },
       "percentage of the worker pool the calls to one network may hold at once (default 50)"},
      {"--public-url", "public_url", Kind::kText, 0, 0,
       [](Settings& s, const std::string& v, int64_t) { s.public_url = v; },
       "the host's public address, http:// or https://...; https marks cookies Secure"},
      {"--trusted-proxies", "trusted_proxies", Kind::kText, 0, 0,
       [](Settings& s, const std::string& v, int64_t) { s.trusted_proxies = SplitList(v); },
       "comma-separated IP addresses of proxies whose X-Forwarded-For and X-Forwarded-Proto "
       "are believed (default none)"},
      {"--password-hash-cost", "password_hash_cost", Kind::kHashCost, 0, 0,
       [](Settings& s, const std::string& v, int64_t) {
         s.password_hash_cost = v == "minimum" ? HashCost::kMinimum : HashCost::kInteractive;
       },
       "Argon2id cost of new password hashes: interactive (default) or minimum (tests only)"},
      {"--access-log", "access_log", Kind::kText, 0, 0,
       [](Settings& s, const std::string& v, int64_t) { s.access_log = v; },
       "access log: - (standard error, default), off, or a file path"},
      {"--host-db", "host_database", Kind::kText, 0, 0,
       [](Settings& s, const std::string& v, int64_t) { s.host_database = v; },
       "users and sessions database: a file path or a postgresql:// URI (default "
       "DATA_DIR/host.db)"},
      {"--token-db", "token_database", Kind::kText, 0, 0,
       [](Settings& s, const std::string& v, int64_t) { s.token_database = v; },
       "social-account token database: a file path or a postgresql:// URI (default "
       "DATA_DIR/tokens.db)"},
      {"--db-pool-size", "database_pool_size", Kind::kInt, 1, 1000,
       [](Settings& s, const std::string&, int64_t n) {
         s.database_pool_size = static_cast<int>(n);
       },
       "PostgreSQL connections each store may open (default 8)"},
      {"--db-statement-timeout-ms", "statement_timeout_ms", Kind::kInt, 10, 600000,
       [](Settings& s, const std::string&, int64_t n) {
         s.statement_timeout_ms = static_cast<int>(n);
       },
       "longest a PostgreSQL statement may run, in milliseconds (default 5000)"},
      {"--db-transaction-pooler", "database_transaction_pooler", Kind::kOnOff, 0, 0,
       [](Settings& s, const std::string& v, int64_t) {
         s.database_transaction_pooler = v == "on";
       },
       "the PostgreSQL URIs lead to a transaction pooler (PgBouncer pool_mode=transaction): "
       "on or off (default off)"},
      {"--db-listen-uri", "database_listen_uri", Kind::kText, 0, 0,
       [](Settings& s, const std::string& v, int64_t) { s.database_listen_uri = v; },
       "postgresql:// URI of the host database for the LISTEN on ended sessions, past a "
       "transaction pooler (default: the --host-db URI)"},
      {"--token-key-file", "token_key_file", Kind::kText, 0, 0,
       [](Settings& s, const std::string& v, int64_t) { s.token_key_file = v; },
       "key file encrypting the tokens (default DATA_DIR/token.key)"},
      {"--networks-file", "networks_file", Kind::kText, 0, 0,
       [](Settings& s, const std::string& v, int64_t) { s.networks_file = v; },
       "social networks configuration (default: the sandbox network only)"},
      {"--sandbox-data-file", "sandbox_data_file", Kind::kText, 0, 0,
       [](Settings& s, const std::string& v, int64_t) { s.sandbox_data_file = v; },
       "demo accounts of the sandbox network (default: the shipped file)"},
      {"--metrics", "metrics", Kind::kOnOff, 0, 0,
       [](Settings& s, const std::string& v, int64_t) { s.metrics = v == "on"; },
       "serve GET /metrics in the Prometheus text format: on or off (default off)"},
      {"--token-retention", "token_retention", Kind::kRetention, 0, 0,
       [](Settings& s, const std::string& network, int64_t n) {
         if (network.empty()) {
           s.token_retention = n;
         } else {
           s.token_retention_by_network[network] = n;
         }
       },
       "seconds a stored token is kept after it was last saved or used, whichever is later, "
       "SECONDS or NETWORK=SECONDS; repeat for several networks (default 0: kept until "
       "unlinked)"},
      {"--retention-interval", "retention_interval", Kind::kInt, 1, 86400,
       [](Settings& s, const std::string&, int64_t n) {
         s.retention_interval = static_cast<int>(n);
       },
       "seconds between purges of expired tokens (default 60)"},
      {"--maintenance-interval", "maintenance_interval", Kind::kInt, 1, 3600,
       [](Settings& s, const std::string&, int64_t n) {
         s.maintenance_interval = static_cast<int>(n);
       },
       "seconds between rounds of background work: revocations tried again, tokens renewed "
       "ahead of expiry (default 30)"},
      // Webhooks (webhook_settings.h; the config file's "webhooks" array is
      // read there too).
      {"--webhook-url", "webhook_url", Kind::kText, 0, 0,
       [](Settings& s, const std::string& v, int64_t) { s.webhook_url = v; },
       "one endpoint the account events are POSTed to, signed (https, or http to loopback)"},
      {"--webhook-secret-file", "webhook_secret_file", Kind::kText, 0, 0,
       [](Settings& s, const std::string& v, int64_t) { s.webhook_secret_file = v; },
       "file of its whsec_ secrets, one a line, each signing every event"},
      {"--webhook-allow-private", "webhook_allow_private", Kind::kOnOff, 0, 0,
       [](Settings& s, const std::string& v, int64_t) { s.webhook_allow_private = v == "on"; },
       "the --webhook-url endpoint may be a private, link-local or loopback address "
       "(default off)"},
      {"--webhook-retry-period", "webhook_retry_period", Kind::kInt, 1, int64_t{366} * 86400,
       [](Settings& s, const std::string&, int64_t n) { s.webhook_retry_period = n; },
       "seconds an event is tried before it is dead (default 259200, 3 days)"},
      {"--webhook-first-retry-ms", "webhook_first_retry_ms", Kind::kInt, 10, 3600000,
       [](Settings& s, const std::string&, int64_t n) { s.webhook_first_retry_ms = n; },
       "milliseconds before an event's first retry, doubling up to an hour (default 5000)"},
      {"--webhook-timeout-ms", "webhook_timeout_ms", Kind::kInt, 100, 60000,
       [](Settings& s, const std::string&, int64_t n) { s.webhook_timeout_ms = n; },
       "milliseconds one attempt at one endpoint may take (default 10000)"},
  };
  return options;
}

const Option* FindFlag(std::string_view flag) {
  for (const Option& option : Options()) {
    if (flag == option.flag) return &option;
  }
  return nullptr;
}

// Applies one value given as text (a flag's argument).
Status ApplyText(const Option& option, const std::string& text, Settings& settings) {
  switch (option.kind) {
    case Kind::kText:
    case Kind::kList:
      if (text.empty()) return Bad(std::string(option.flag) + " needs a value");
      option.set(settings, text, 0);
      return {};
    case Kind::kHashCost:
      if (text != "interactive" && text != "minimum") {
        return Bad(std::string(option.flag) + " must be interactive or minimum");
      }
      option.set(settings, text, 0);
      return {};
    case Kind::kOnOff:
      if (text != "on" && text != "off")
        return Bad(std::string(option.flag) + " must be on or off");
      option.set(settings, text, 0);
      return {};
    case Kind::kRetention: {
      size_t eq = text.find('=');
      std::string network = eq == std::string::npos ? std::string() : text.substr(0, eq);
      std::string number = eq == std::string::npos ? text : text.substr(eq + 1);
      int64_t n = -1;
      auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
      constexpr int64_t kMax = int64_t{100} * 366 * 86400;
      if ((eq != std::string::npos && network.empty()) || ec != std::errc() ||
          end != number.data() + number.size() || n < 0 || n > kMax) {
        return Bad(std::string(option.flag) +
                   " must be SECONDS or NETWORK=SECONDS, SECONDS from 0 to " +
                   std::to_string(kMax));
      }
      option.set(settings, network, n);
      return {};
    }
    case Kind::kInt: {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec != std::errc() || end != text.data() + text.size() || n < option.min ||
          n > option.max) {
        return Bad(std::string(option.flag) + " must be an integer from " +
                   std::to_string(option.min) + " to " + std::to_string(option.max));
      }
      option.set(settings, text, n);
      return {};
    }
  }
  return {};
}

// Applies one member of the configuration file.
Status ApplyJson(const Option& option, const Json::Value& value, Settings& settings) {
  const std::string where = std::string("configuration: ") + option.key;
  switch (option.kind) {
    case Kind::kList:
      if (!value.isArray()) return Bad(where + " must be an array of strings");
      settings.modules.clear();
      for (const Json::Value& item : value) {
        if (!item.isString() || item.asString().empty()) {
          return Bad(where + " must be an array of strings");
        }
        option.set(settings, item.asString(), 0);
      }
      return {};
    case Kind::kRetention: {
      // A number (the default) or an object of network -> seconds, where the
      // member "default" is the default.
      if (value.isInt64()) {
        return ApplyText(option, std::to_string(value.asInt64()), settings).ok()
                   ? Status::Ok()
                   : Bad(where + " has a bad value");
      }
      if (!value.isObject())
        return Bad(where + " must be seconds or an object of network: seconds");
      for (const std::string& name : value.getMemberNames()) {
        if (!value[name].isInt64()) return Bad(where + " must map networks to seconds");
        std::string text = (name == "default" ? std::string() : name + "=") +
                           std::to_string(value[name].asInt64());
        if (!ApplyText(option, text, settings).ok()) return Bad(where + " has a bad value");
      }
      return {};
    }
    case Kind::kText:
    case Kind::kHashCost:
    case Kind::kOnOff:
      if (!value.isString()) return Bad(where + " must be a string");
      return ApplyText(option, value.asString(), settings).ok() ? Status::Ok()
                                                                : Bad(where + " has a bad value");
    case Kind::kInt:
      if (!value.isInt64() || value.asInt64() < option.min || value.asInt64() > option.max) {
        return Bad(where + " must be an integer from " + std::to_string(option.min) + " to " +
                   std::to_string(option.max));
      }
      option.set(settings, {}, value.asInt64());
      return {};
  }
  return {};
}

Status ReadConfig(const std::string& path, Settings& settings) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Bad("cannot read configuration file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  Json::Value root;
  if (!json::ParseJson(text.str(), &root) || !root.isObject()) {
    return Bad("configuration file " + path + " is not a JSON object");
  }
  for (const std::string& key : root.getMemberNames()) {
    if (key == "webhooks") {
      if (Status error = ReadWebhooks(root[key], &settings.webhooks); !error.ok()) return error;
      continue;
    }
    const Option* found = nullptr;
    for (const Option& option : Options()) {
      if (key == option.key) found = &option;
    }
    if (found == nullptr) return Bad("configuration file " + path + ": unknown setting " + key);
    if (Status error = ApplyJson(*found, root[key], settings); !error.ok()) return error;
  }
  return {};
}

// The default pool of a host on PostgreSQL (see FillDefaults).
constexpr int kRoundTripWorkersPerCore = 4;
constexpr int kRoundTripWorkersAtLeast = 16;

void FillDefaults(Settings& s) {
  if (s.modules.empty()) {
    s.modules.push_back(InstalledOr(TARN_INSTALLED_MODULE, TARN_DEFAULT_MODULE_PATH));
  }
  if (s.web_root.empty()) s.web_root = InstalledOr(TARN_INSTALLED_WEB_ROOT, TARN_DEFAULT_WEB_ROOT);
  if (s.sandbox_data_file.empty())
    s.sandbox_data_file = InstalledOr(TARN_INSTALLED_SANDBOX_DATA, "");
  // The cores this process may run on (it may be pinned to a few).
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                        ? std::max(CPU_COUNT(&allowed), 1)
                        : std::max(static_cast<int>(std::thread::hardware_concurrency()), 1);
  if (s.host_database.empty()) s.host_database = s.data_dir + "/host.db";
  if (s.token_database.empty()) s.token_database = s.data_dir + "/tokens.db";
  // Connections wait on the event loop, so the pool is sized for the work,
  // not for the connections. With SQLite files the work is the processor's;
  // with PostgreSQL every API call runs on the pool and spends most of its
  // time waiting on round trips (the database's, the networks'), so the
  // pool has several workers per core, and a network's share is more than
  // one call even on a small machine.
  if (s.threads == 0) {
    const bool round_trips =
        storage::IsPostgresUri(s.host_database) || storage::IsPostgresUri(s.token_database);
    s.threads =
        round_trips ? std::max(kRoundTripWorkersAtLeast, kRoundTripWorkersPerCore * cores) : cores;
  }
  if (s.loop_threads == 0) s.loop_threads = cores;
  if (s.token_key_file.empty()) s.token_key_file = s.data_dir + "/token.key";
}

}  // namespace

Result<CommandLine> ParseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  // The file first, so that flags override it wherever they stand.
  for (size_t i = 0; i < args.size(); ++i) {
    std::string path;
    if (args[i] == "--config" && i + 1 < args.size()) {
      path = args[i + 1];
    } else if (args[i].rfind("--config=", 0) == 0) {
      path = args[i].substr(9);
    } else {
      continue;
    }
    if (Status error = ReadConfig(path, line.settings); !error.ok()) return error;
  }

  std::vector<std::string> words;
  bool modules_from_flags = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      line.action = CommandLine::Action::kHelp;
      return line;
    }
    if (arg == "--version") {
      line.action = CommandLine::Action::kVersion;
      return line;
    }
    if (arg == "--password-stdin") {
      line.password_stdin = true;
      continue;
    }
    if (arg == "--json") {
      line.json = true;
      continue;
    }
    // Options of the events commands.
    if (arg == "--pending" || arg == "--dead") {
      if (!line.event_state.empty()) return Bad("--pending and --dead go one at a time");
      line.event_state = arg.substr(2);
      continue;
    }
    // Options of the audit and purge commands.
    if (arg == "--user" || arg == "--since" || arg == "--network") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return Bad(arg + " needs a value");
      (arg == "--user"    ? line.filter_user
       : arg == "--since" ? line.since
                          : line.network) = args[++i];
      continue;
    }
    if (arg.rfind("--", 0) != 0) {
      words.push_back(arg);
      continue;
    }
    std::string flag = arg, value;
    bool has_value = false;
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      flag = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    if (flag == "--config") {
      if (!has_value) ++i;
      continue;
    }
    const Option* option = FindFlag(flag);
    if (option == nullptr) return Bad("unknown option " + flag + " (see --help)");
    if (!has_value) {
      if (i + 1 >= args.size()) return Bad(flag + " needs a value");
      value = args[++i];
    }
    if (option->kind == Kind::kList && !modules_from_flags) {
      line.settings.modules.clear();  // flags replace the file's list
      modules_from_flags = true;
    }
    if (Status error = ApplyText(*option, value, line.settings); !error.ok()) {
      return error;
    }
  }

  if (!words.empty() && words[0] == "serve") {
    if (words.size() > 1) return Bad("unexpected argument " + words[1]);
  } else if (!words.empty() && (words[0] == "backup" || words[0] == "restore")) {
    if (words.size() != 2 || words[1].empty()) return Bad("usage: tarn-host " + words[0] + " FILE");
    line.action =
        words[0] == "backup" ? CommandLine::Action::kBackup : CommandLine::Action::kRestore;
    line.file = words[1];
  } else if (!words.empty() && words[0] == "events") {
    // events list [--pending|--dead] [--user NAME] | events replay ID... | --dead
    if (words.size() == 2 && words[1] == "list") {
      line.action = CommandLine::Action::kEventsList;
    } else if (words.size() >= 2 && words[1] == "replay" &&
               (words.size() > 2) != (line.event_state == "dead")) {
      line.action = CommandLine::Action::kEventsReplay;
      line.event_ids.assign(words.begin() + 2, words.end());
    } else {
      return Bad(
          "usage: tarn-host events list [--pending|--dead] [--user NAME] | "
          "events replay ID... | events replay --dead");
    }
  } else if (!words.empty() && words[0] == "token") {
    if (words.size() == 2 && words[1] == "purge" && !line.filter_user.empty()) {
      line.action = CommandLine::Action::kTokenPurge;
    } else if (words.size() == 2 && words[1] == "keys") {
      line.action = CommandLine::Action::kTokenKeys;
    } else if (words.size() == 3 && words[1] == "keys" && words[2] == "add") {
      line.action = CommandLine::Action::kTokenKeysAdd;
    } else if (words.size() == 2 && words[1] == "rekey") {
      line.action = CommandLine::Action::kTokenRekey;
    } else {
      return Bad(
          "usage: tarn-host token purge --user NAME [--network N] | token keys | "
          "token keys add | token rekey");
    }
  } else if (!words.empty()) {
    if (words[0] != "user" || words.size() < 2) return Bad("unknown command " + words[0]);
    const std::string& verb = words[1];
    if (verb == "list" && words.size() == 2) {
      line.action = CommandLine::Action::kUserList;
    } else if (verb == "audit" && words.size() == 2) {
      line.action = CommandLine::Action::kUserAudit;
    } else if ((verb == "add" || verb == "remove") && words.size() == 3) {
      line.action =
          verb == "add" ? CommandLine::Action::kUserAdd : CommandLine::Action::kUserRemove;
      line.user_name = words[2];
    } else {
      return Bad("usage: tarn-host user add NAME | user list | user remove NAME | user audit");
    }
  }
  if (line.password_stdin && line.action != CommandLine::Action::kUserAdd) {
    return Bad("--password-stdin belongs to user add");
  }
  const bool audit = line.action == CommandLine::Action::kUserAudit;
  const bool purge = line.action == CommandLine::Action::kTokenPurge;
  if ((!line.since.empty() || line.json) && !audit)
    return Bad("--since and --json belong to user audit");
  const bool events = line.action == CommandLine::Action::kEventsList;
  if (!line.filter_user.empty() && !audit && !purge && !events)
    return Bad("--user belongs to user audit, token purge and events list");
  if (!line.event_state.empty() && !events && line.action != CommandLine::Action::kEventsReplay)
    return Bad("--pending and --dead belong to events list and events replay");
  if (line.event_state == "pending" && line.action == CommandLine::Action::kEventsReplay)
    return Bad("events replay takes --dead");
  if (!line.network.empty() && !purge) return Bad("--network belongs to token purge");
  if (Status error = CheckNetworkSettings(line.settings); !error.ok()) return error;
  if (Status error = CheckWebhooks(line.settings); !error.ok()) return error;
  FillDefaults(line.settings);
  return line;
}

std::string HelpText() {
  std::ostringstream out;
  out << "usage: tarn-host [serve] [OPTIONS]         serve the web API\n"
         "       tarn-host [OPTIONS] user add NAME [--password-stdin]\n"
         "       tarn-host [OPTIONS] user list\n"
         "       tarn-host [OPTIONS] user remove NAME      (also purges the user's tokens)\n"
         "       tarn-host [OPTIONS] user audit [--user NAME] [--since TIME] [--json]\n"
         "           TIME: YYYY-MM-DD, YYYY-MM-DDTHH:MM:SSZ (UTC) or seconds since the epoch\n"
         "       tarn-host [OPTIONS] token purge --user NAME [--network N]\n"
         "       tarn-host [OPTIONS] token keys       the token keys and the tokens each sealed\n"
         "       tarn-host [OPTIONS] token keys add   a fresh newest key in the key file\n"
         "       tarn-host [OPTIONS] token rekey      every stored token re-encrypted under the\n"
         "           newest key, while hosts serve; run again after an interruption\n"
         "       tarn-host [OPTIONS] backup FILE    copy of the token store to FILE and of\n"
         "           the users, sessions and audit trail to FILE.host, while the host runs\n"
         "       tarn-host [OPTIONS] restore FILE   puts such a copy back\n"
         "       tarn-host [OPTIONS] events list [--pending|--dead] [--user NAME]\n"
         "           the account events for the webhooks and where each delivery stands\n"
         "       tarn-host [OPTIONS] events replay ID... | events replay --dead\n"
         "           sends events again (every dead one with --dead)\n\n"
         "options (each also a member of the --config file, named after \"config:\"):\n"
         "  --config FILE\n      JSON object of settings; flags override it\n";
  for (const Option& option : Options()) {
    const char* value = option.kind == Kind::kInt ? " N" : " VALUE";
    out << "  " << option.flag << value << "   (config: " << option.key << ")\n      "
        << option.help << "\n";
  }
  out << "  --help, --version\n";
  return out.str();
}

std::string VersionText() { return std::string("tarn-host ") + TARN_HOST_VERSION + "\n"; }

}  // namespace tarn::host
