/*
 * Turns the program's arguments and its JSON configuration files into one CommandLine with its
 * Settings filled in, or into a Status saying what is wrong. Three static tables (settings,
 * commands, the commands' own options) drive the flag parser, the checks, the error texts and the
 * help, so a new setting is mostly one new row. ParseCommandLine lets Boost split the arguments,
 * applies the configuration files, then the flags over them, then matches the command words and
 * their options. Checks across several settings come next, on the merged values. Defaults are
 * filled in last, because some derive from other settings and an empty or zero field is what marks
 * a setting as not given.
 */
#include "host/app/settings.h"

#include <json/value.h>
#include <sched.h>
#include <boost/program_options.hpp>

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

// Selects how ApplyText and ApplyJson check a value and what they hand to Option::set. kInt passes
// the parsed number, kRetention a network name and seconds, and the other kinds the text with 0 as
// the number.
enum class Kind { kText, kInt, kList, kHashCost, kOnOff, kRetention };

// One setting: its flag, its configuration file key, and how it is stored.
struct Option {
  // Written with its leading "--": error texts and the help print it whole, while Description and
  // ParseCommandLine skip the first two characters to get the library's name for it.
  const char* flag;
  // Compared exactly with the members of the configuration file. "webhooks" is taken by ReadConfig
  // before this table is searched, so a row with that key would not be reached.
  const char* key;
  Kind kind;
  // Both bounds are inclusive and are read for kInt alone. The other kinds leave them 0;
  // kRetention has its own limit in ApplyText.
  int64_t min;
  int64_t max;
  // Called with a value that has passed its kind's check, so the setters cast and compare without
  // checking again. A kInt setter must use only the number: from a flag the text is the digits,
  // from the configuration file it is empty.
  std::function<void(Settings&, const std::string&, int64_t)> set;
  const char* help;
};

// "a, b,c" -> {"a", "b", "c"}; empty items are dropped.
std::vector<std::string> SplitList(const std::string& text) {
  // Only spaces are trimmed, not tabs. "a, ,b" gives a and b: the middle item is all spaces and is
  // skipped.
  std::vector<std::string> items;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const size_t first = item.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    // For " b " the first and last non-space are both at 1, so the length is 1 - 1 + 1 = 1 and the
    // item is "b".
    items.push_back(item.substr(first, item.find_last_not_of(' ') - first + 1));
  }
  return items;
}

// The settings that only make sense together: ok, or what is wrong.
Status CheckNetworkSettings(const Settings& s) {
  // Empty means not set, which is allowed. Since this runs on the merged settings, a bad address
  // in a configuration file does no harm when a flag replaces it with a good one.
  if (!s.public_url.empty()) {
    if (Result<HttpUrl> url = ParseHttpUrl(s.public_url); !url.ok()) {
      return Bad("--public-url must be an http:// or https:// address: " + url.status().message());
    }
  }
  // Stops at the first entry that is not an address and names it, so a host name in the list fails
  // at startup.
  for (const std::string& proxy : s.trusted_proxies) {
    if (!http::IsIpAddress(proxy))
      return Bad("--trusted-proxies: " + proxy + " is not an IP address");
  }
  return {};
}

// The table is built on the first call and lives until the program ends, so pointers and
// references to its rows stay valid. Its order is the order of the help text and the order in
// which ParseCommandLine applies flags.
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
         // The range check has run by now, with 1000000 as the upper bound, so the cast to int
         // loses nothing. The same holds for the other casts in this table; a larger maximum must
         // still fit the field.
         s.keep_alive_requests = static_cast<int>(n);
       },
       "requests served on one connection before it is closed (default 1000)"},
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
         // ApplyText lets through only the two words, so anything but "minimum" here is
         // "interactive".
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
         // The text is "on" or "off" by now, so comparing with one of them is enough.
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
         // An empty name is how ApplyText passes a value without NETWORK=. Giving 86400 and then
         // n=0 puts 86400 in token_retention and 0 under "n"; neither replaces the other.
         if (network.empty()) {
           s.token_retention = n;
         } else {
           // A repeated network overwrites its earlier value. A flag therefore replaces the
           // configuration file's seconds for that network and leaves the file's other networks in
           // place.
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

// Applies one value given as text (a flag's argument).
Status ApplyText(const Option& option, const std::string& text, Settings& settings) {
  // Also serves ApplyJson for the text-like kinds and for retention, so a value is held to the
  // same rules from either source.
  switch (option.kind) {
    case Kind::kText:
    case Kind::kList:
      // Refusing empty text keeps an empty field meaning "not given", which FillDefaults relies on
      // for the paths and databases.
      if (text.empty()) return Bad(std::string(option.flag) + " needs a value");
      option.set(settings, text, 0);
      return {};
    case Kind::kHashCost:
      // The match is exact and case-sensitive, and it is what lets the setter test for just one of
      // the words.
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
      // Splits at the first '='. "n=3600" gives network "n" and number "3600"; "3600" has no '='
      // and gives an empty network. In "a=b=5" the number would be "b=5", which fails to parse.
      size_t eq = text.find('=');
      std::string network = eq == std::string::npos ? std::string() : text.substr(0, eq);
      std::string number = eq == std::string::npos ? text : text.substr(eq + 1);
      // from_chars leaves n alone when it finds no number, so it starts at a value that the range
      // check refuses too.
      int64_t n = -1;
      auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
      // 100 * 366 * 86400 is 3162240000 seconds, more than a 32-bit int holds, hence the 64-bit
      // first factor.
      constexpr int64_t kMax = int64_t{100} * 366 * 86400;
      // The first test refuses "=5", which would otherwise pass as the default for every network.
      // Comparing `end` with the end of the text refuses trailing characters such as "60s"; "-5"
      // parses and then fails n < 0.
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
      // from_chars skips no spaces and takes no plus sign, so " 80" and "+80" fail, as does empty
      // text. "80x" stops before the x and fails the comparison of `end`, and a number too large
      // for 64 bits sets ec.
      if (ec != std::errc() || end != text.data() + text.size() || n < option.min ||
          n > option.max) {
        return Bad(std::string(option.flag) + " must be an integer from " +
                   std::to_string(option.min) + " to " + std::to_string(option.max));
      }
      option.set(settings, text, n);
      return {};
    }
  }
  // Each enumerator returns inside the switch, so only a value outside Kind would get here.
  return {};
}

// Applies one member of the configuration file.
Status ApplyJson(const Option& option, const Json::Value& value, Settings& settings) {
  // Errors name the configuration key, which is what the user wrote. For the same reason
  // ApplyText's own message, which names the flag, is dropped below in favour of "has a bad
  // value".
  const std::string where = std::string("configuration: ") + option.key;
  switch (option.kind) {
    case Kind::kList:
      if (!value.isArray()) return Bad(where + " must be an array of strings");
      // The array replaces the list instead of adding to it, so the last of several configuration
      // files that names modules decides. An empty array leaves the list empty, and FillDefaults
      // then adds the default module. The field is named directly here and in ParseCommandLine, so
      // a second kList setting would need its own clearing in both places.
      settings.modules.clear();
      for (const Json::Value& item : value) {
        if (!item.isString() || item.asString().empty()) {
          // Items before the bad one have been added by now; that does not matter because
          // ParseCommandLine gives up the whole CommandLine on an error.
          return Bad(where + " must be an array of strings");
        }
        option.set(settings, item.asString(), 0);
      }
      return {};
    case Kind::kRetention: {
      // A number (the default) or an object of network -> seconds, where the
      // member "default" is the default.
      if (value.isInt64()) {
        // Goes through text to share the range check: 86400 becomes "86400" and sets the default,
        // while -1 becomes "-1" and is refused.
        return ApplyText(option, std::to_string(value.asInt64()), settings).ok()
                   ? Status::Ok()
                   : Bad(where + " has a bad value");
      }
      if (!value.isObject())
        return Bad(where + " must be seconds or an object of network: seconds");
      // Applied member by member onto what is already there, so networks set by an earlier
      // configuration file stay unless this object names them again.
      for (const std::string& name : value.getMemberNames()) {
        if (!value[name].isInt64()) return Bad(where + " must map networks to seconds");
        // {"default": 60, "n": 5} becomes the texts "60" and "n=5". "default" is special only
        // here; the flag gives the default as bare SECONDS. An empty member name yields "=5",
        // which ApplyText refuses.
        std::string text = (name == "default" ? std::string() : name + "=") +
                           std::to_string(value[name].asInt64());
        if (!ApplyText(option, text, settings).ok()) return Bad(where + " has a bad value");
      }
      return {};
    }
    case Kind::kText:
    case Kind::kHashCost:
    case Kind::kOnOff:
      // On/off settings are the strings "on" and "off" here too, so JSON true or false is refused.
      // The trusted proxies are likewise one comma-separated string, not an array.
      if (!value.isString()) return Bad(where + " must be a string");
      return ApplyText(option, value.asString(), settings).ok() ? Status::Ok()
                                                                : Bad(where + " has a bad value");
    case Kind::kInt:
      // The type is tested first, because asInt64 throws on a value that it cannot convert. A
      // number in quotes is refused as well.
      if (!value.isInt64() || value.asInt64() < option.min || value.asInt64() > option.max) {
        return Bad(where + " must be an integer from " + std::to_string(option.min) + " to " +
                   std::to_string(option.max));
      }
      // The setter gets empty text, which is why kInt setters may use nothing but the number.
      option.set(settings, {}, value.asInt64());
      return {};
  }
  return {};
}

// Writes straight into `settings` over what earlier files set and stops at the first error, so
// after a failure the settings are partly changed and must be dropped.
Status ReadConfig(const std::string& path, Settings& settings) {
  // Binary mode hands the parser the file's bytes as they are.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Bad("cannot read configuration file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  Result<Json::Value> read = json::ParseJson(text.str());
  // isObject may be asked only once the parse is known to have succeeded, so the order of the two
  // tests matters.
  if (!read.ok() || !read->isObject()) {
    return Bad("configuration file " + path + " is not a JSON object");
  }
  const Json::Value& root = *read;
  for (const std::string& key : root.getMemberNames()) {
    // This member has its own reader and no row in Options(), so it must be handled before the
    // lookup, which would report it as unknown.
    if (key == "webhooks") {
      if (Status error = ReadWebhooks(root[key], &settings.webhooks); !error.ok()) return error;
      continue;
    }
    // The keys in the table are distinct, so at most one row matches and the loop can run to its
    // end.
    const Option* found = nullptr;
    for (const Option& option : Options()) {
      if (key == option.key) found = &option;
    }
    // An unknown member is an error and is not skipped, so a misspelled "prot" stops the program
    // instead of quietly leaving the default port in use.
    if (found == nullptr) return Bad("configuration file " + path + ": unknown setting " + key);
    if (Status error = ApplyJson(*found, root[key], settings); !error.ok()) return error;
  }
  return {};
}

// The default pool of a host on PostgreSQL (see FillDefaults).
constexpr int kRoundTripWorkersPerCore = 4;
// The floor decides below 4 cores; from 4 cores on, 4 per core gives at least 16 anyway.
constexpr int kRoundTripWorkersAtLeast = 16;

// Changes only fields that are still empty or 0, so it must run after the files and flags have
// been applied. Running it earlier would fix the database and key paths to a data_dir that a later
// flag may replace.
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
  // Process id 0 asks about the calling thread. When the call fails, for instance because the
  // kernel's mask does not fit cpu_set_t, the machine's count is used. That count may be 0 when
  // unknown, so both branches are raised to at least 1. Pinned to 2 cores of 16, the result is 2.
  const int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                        ? std::max(CPU_COUNT(&allowed), 1)
                        : std::max(static_cast<int>(std::thread::hardware_concurrency()), 1);
  // A data_dir of /d gives /d/host.db and /d/tokens.db. A file path or URI that was given is kept
  // as it is.
  if (s.host_database.empty()) s.host_database = s.data_dir + "/host.db";
  if (s.token_database.empty()) s.token_database = s.data_dir + "/tokens.db";
  // Connections wait on the event loop, so the pool is sized for the work,
  // not for the connections. With SQLite files the work is the processor's;
  // with PostgreSQL every API call runs on the pool and spends most of its
  // time waiting on round trips (the database's, the networks'), so the
  // pool has several workers per core, and a network's share is more than
  // one call even on a small machine.
  if (s.threads == 0) {
    // One store on PostgreSQL is enough to count as waiting on round trips, even when the other is
    // a file.
    const bool round_trips =
        storage::IsPostgresUri(s.host_database) || storage::IsPostgresUri(s.token_database);
    // With PostgreSQL, 2 cores give max(16, 8) = 16 workers and 8 cores give max(16, 32) = 32;
    // with files alone, 8 cores give 8. An explicit thread count skips all of this, even if it is
    // lower.
    s.threads =
        round_trips ? std::max(kRoundTripWorkersAtLeast, kRoundTripWorkersPerCore * cores) : cores;
  }
  if (s.loop_threads == 0) s.loop_threads = cores;
  if (s.token_key_file.empty()) s.token_key_file = s.data_dir + "/token.key";
}

// The commands, in the order --help lists them. `usage` follows
// "tarn-host " in --help: the command, then after two spaces what it does;
// `operand` names the one word after the command's words ("" for none;
// ending in "...": any number of words), and `then` the fixed word that
// must follow it ("" for none: `user grant NAME operator`).
struct Command {
  // FindCommand compares these with the first words given, in order. The first of them also groups
  // commands: an error for "user ..." shows the usage of the commands that begin with "user".
  std::vector<std::string_view> words;
  const char* operand;
  const char* then;
  CommandLine::Action action;
  // The command's own options (CommandOptions()) it takes, and the one it
  // cannot do without.
  std::vector<std::string_view> options;
  // An option name without dashes, or empty for none. It must stand in `options` too, or
  // ApplyCommandOptions would refuse it when given and demand it when left out.
  std::string_view required;
  // Synopsis cuts this text at the first double space or line break, so the command's own part
  // must use single spaces and the explanation must follow two spaces or a new line.
  const char* usage;
};

// "serve" must stay first: FindCommand returns the first row when no command word is given, and
// HelpText prints "usage:" before it. The rows live until the program ends, so pointers to them
// stay valid.
const std::vector<Command>& Commands() {
  using Action = CommandLine::Action;
  static const std::vector<Command> commands = {
      {{"serve"}, "", "", Action::kServe, {}, "", "[serve] [OPTIONS]         serve the web API"},
      {{"user", "add"},
       "NAME",
       "",
       Action::kUserAdd,
       {"password-stdin", "operator"},
       "",
       "[OPTIONS] user add NAME [--password-stdin] [--operator]"},
      {{"user", "grant"},
       "NAME",
       "operator",
       Action::kUserGrant,
       {},
       "",
       "[OPTIONS] user grant NAME operator    the operator's view for NAME"},
      {{"user", "revoke"},
       "NAME",
       "operator",
       Action::kUserRevoke,
       {},
       "",
       "[OPTIONS] user revoke NAME operator   the operator's view taken from NAME"},
      {{"user", "list"}, "", "", Action::kUserList, {}, "", "[OPTIONS] user list"},
      {{"user", "remove"},
       "NAME",
       "",
       Action::kUserRemove,
       {},
       "",
       "[OPTIONS] user remove NAME      (also purges the user's tokens)"},
      {{"user", "audit"},
       "",
       "",
       Action::kUserAudit,
       {"user", "since", "json"},
       "",
       "[OPTIONS] user audit [--user NAME] [--since TIME] [--json]\n"
       "           TIME: YYYY-MM-DD, YYYY-MM-DDTHH:MM:SSZ (UTC) or seconds since the epoch"},
      {{"token", "purge"},
       "",
       "",
       Action::kTokenPurge,
       {"user", "network"},
       "user",
       "[OPTIONS] token purge --user NAME [--network N]"},
      {{"token", "keys"},
       "",
       "",
       Action::kTokenKeys,
       {},
       "",
       "[OPTIONS] token keys       the token keys and the tokens each sealed"},
      {{"token", "keys", "add"},
       "",
       "",
       Action::kTokenKeysAdd,
       {},
       "",
       "[OPTIONS] token keys add   a fresh newest key in the key file"},
      {{"token", "rekey"},
       "",
       "",
       Action::kTokenRekey,
       {},
       "",
       "[OPTIONS] token rekey      every stored token re-encrypted under the\n"
       "           newest key, while hosts serve; run again after an interruption"},
      {{"backup"},
       "FILE",
       "",
       Action::kBackup,
       {},
       "",
       "[OPTIONS] backup FILE    copy of the token store to FILE and of\n"
       "           the users, sessions and audit trail to FILE.host, while the host runs"},
      {{"restore"},
       "FILE",
       "",
       Action::kRestore,
       {},
       "",
       "[OPTIONS] restore FILE   puts such a copy back"},
      {{"events", "list"},
       "",
       "",
       Action::kEventsList,
       {"pending", "dead", "user"},
       "",
       "[OPTIONS] events list [--pending|--dead] [--user NAME]\n"
       "           the account events for the webhooks and where each delivery stands"},
      {{"events", "replay"},
       "ID...",
       "",
       Action::kEventsReplay,
       {"dead"},
       "",
       "[OPTIONS] events replay ID... | events replay --dead\n"
       "           sends events again (every dead one with --dead)"},
  };
  return commands;
}

// The options only some commands take: a text, or a switch when `text` is
// null.
struct CommandOption {
  // Spelled without dashes, unlike Option::flag, since it goes to the library as it is and error
  // texts add the "--".
  const char* name;
  // Of the two member pointers, a row sets exactly one. It says where in CommandLine the value
  // goes, so ApplyCommandOptions needs no code of its own for a new option.
  std::string CommandLine::*text;
  bool CommandLine::*on;
};

// One row serves all the commands that list the name: "dead", for example, belongs to both "events
// list" and "events replay".
const std::vector<CommandOption>& CommandOptions() {
  static const std::vector<CommandOption> options = {
      {"password-stdin", nullptr, &CommandLine::password_stdin},
      {"operator", nullptr, &CommandLine::operator_role},
      {"json", nullptr, &CommandLine::json},
      {"user", &CommandLine::filter_user, nullptr},
      {"since", &CommandLine::since, nullptr},
      {"network", &CommandLine::network, nullptr},
      {"pending", nullptr, &CommandLine::events_pending},
      {"dead", nullptr, &CommandLine::events_dead},
  };
  return options;
}

// A command's usage without [OPTIONS] and what it does, for error texts.
std::string Synopsis(const Command& command) {
  std::string line(command.usage);
  // find returns npos, the largest size_t, when there is no match, so the minimum picks the cut
  // that exists, or the whole text when neither does. "[OPTIONS] user remove NAME      (also ..."
  // is cut to "[OPTIONS] user remove NAME".
  line = line.substr(0, std::min(line.find("  "), line.find('\n')));
  if (size_t options = line.find("[OPTIONS] "); options != std::string::npos) {
    // 10 is the length of "[OPTIONS] " with its space. The serve row ends in "[OPTIONS]" once cut,
    // so it has no such space and keeps the word.
    line.erase(options, 10);
  }
  return line;
}

// The command `words` name (a command's words and its operand), or what is
// wrong with them.
Result<const Command*> FindCommand(const std::vector<std::string>& words) {
  // No words at all means "serve", the first row.
  if (words.empty()) return &Commands().front();
  // Gathers the synopses of the commands sharing the first word, joined by " | ". If it is still
  // empty after the loop, the first word itself is unknown.
  std::string usage;
  for (const Command& command : Commands()) {
    if (command.words.front() != words.front()) continue;
    usage += (usage.empty() ? "usage: tarn-host " : " | ") + Synopsis(command);
    // The exact number of words expected: "user grant NAME operator" needs 2 + 1 + 1 = 4. This is
    // how "token keys" (2) and "token keys add" (3) are told apart. It is not used when the
    // operand takes any number of words.
    const size_t size =
        command.words.size() + (*command.operand != '\0' ? 1 : 0) + (*command.then != '\0' ? 1 : 0);
    const bool any_number = std::string_view(command.operand).ends_with("...");
    // The count must be tested first: it guarantees at least as many words as the command has, and
    // std::equal reads that many from `words` without a bound of its own.
    if ((any_number ? words.size() < command.words.size() : words.size() != size) ||
        !std::equal(command.words.begin(), command.words.end(), words.begin()) ||
        (*command.then != '\0' && words.back() != command.then)) {
      continue;
    }
    if (any_number) return &command;
    // An empty operand, as in `user add ""`, ends the search and falls through to the usage error
    // below.
    if (*command.operand != '\0' && words[command.words.size()].empty()) break;
    return &command;
  }
  if (usage.empty()) return Bad("unknown command " + words.front());
  return Bad(usage);
}

// The library's description of every flag: the option table's, --config,
// the commands' own options, and the command words.
boost::program_options::options_description Description() {
  namespace po = boost::program_options;
  using Values = std::vector<std::string>;
  po::options_description description;
  // The library assigns bare words to a named option, so "command" is declared like a flag;
  // ReadFlags refuses it when typed as one. The vector type lets a flag be given several times and
  // keeps the values in order.
  description.add_options()("config", po::value<Values>())("help,h", po::bool_switch())(
      "version", po::bool_switch())("command", po::value<Values>());
  for (const CommandOption& option : CommandOptions()) {
    if (option.text != nullptr) {
      description.add_options()(option.name, po::value<Values>());
    } else {
      // A bool_switch is false by default, so its value is present even when the flag is not given
      // and can be read without looking for it first.
      description.add_options()(option.name, po::bool_switch());
    }
  }
  for (const Option& option : Options()) {
    // Skips the "--", so "--port" is declared as "port".
    description.add_options()(option.flag + 2, po::value<Values>(), option.help);
  }
  return description;
}

// The flags and words of `args` as the library reads them.
Result<boost::program_options::variables_map> ReadFlags(const std::vector<std::string>& args) {
  namespace po = boost::program_options;
  // A named local on purpose: the parser and its result keep a pointer to the description, which
  // must stay alive until po::store has used it.
  const po::options_description description = Description();
  po::positional_options_description words;
  // -1 means that any number of bare words go to "command".
  words.add("command", -1);
  // Flags are spelled out whole: no abbreviations.
  const int style = po::command_line_style::default_style & ~po::command_line_style::allow_guessing;
  po::variables_map flags;
  try {
    po::parsed_options parsed =
        po::command_line_parser(args).options(description).positional(words).style(style).run();
    for (const po::option& option : parsed.options) {
      // position_key is negative for an option typed by name and the word's index for a bare word.
      // Without this test, `--command serve` would work as if the word had been given alone.
      if (option.string_key == "command" && option.position_key < 0) {
        return Bad("unknown option --command (see --help)");
      }
    }
    // Conversion happens here and can throw as well, so it stays inside the try. No po::notify is
    // needed, since no option is bound to a variable.
    po::store(parsed, flags);
  } catch (const po::unknown_option& e) {
    // unknown_option derives from po::error, so its handler must come before the general one.
    return Bad("unknown option " + e.get_option_name() + " (see --help)");
  } catch (const po::error& e) {
    return Bad(e.what());
  }
  return flags;
}

// The words of a flag given several times, in order; none when not given.
std::vector<std::string> Given(const boost::program_options::variables_map& flags,
                               const char* name) {
  // Looking the name up first matters, because reading an option that was not given as a vector
  // would throw. Use this only for options declared with the vector type; a switch holds a bool.
  const auto found = flags.find(name);
  return found == flags.end() ? std::vector<std::string>()
                              : found->second.as<std::vector<std::string>>();
}

// The commands' own options into `line`, each checked against the command.
Status ApplyCommandOptions(const boost::program_options::variables_map& flags,
                           const Command& command, CommandLine& line) {
  // Goes through all the commands' options, not just those of this command, so that one given to
  // the wrong command is refused instead of ignored.
  for (const CommandOption& option : CommandOptions()) {
    // A switch is stored as a bool, which Given cannot read, so it gets an empty list and is
    // examined on its own in the next step.
    const std::vector<std::string> values =
        option.text != nullptr ? Given(flags, option.name) : std::vector<std::string>();
    const bool given = option.text != nullptr ? !values.empty() : flags[option.name].as<bool>();
    const std::string flag = std::string("--") + option.name;
    // The names are string_views, so std::find compares their text and not the addresses of the
    // literals.
    if (given && std::find(command.options.begin(), command.options.end(), option.name) ==
                     command.options.end()) {
      // Builds the list of owners from the table: `serve --dead` is answered with "--dead belongs
      // to events list and events replay".
      std::string owners;
      for (const Command& other : Commands()) {
        if (std::find(other.options.begin(), other.options.end(), option.name) ==
            other.options.end()) {
          continue;
        }
        std::string name;
        for (std::string_view word : other.words)
          name += (name.empty() ? "" : " ") + std::string(word);
        owners += (owners.empty() ? "" : " and ") + name;
      }
      return Bad(flag + " belongs to " + owners);
    }
    // Stops `token purge` without --user here, before any command is run. For commands with an
    // empty `required` the comparison matches no option.
    if (!given && command.required == option.name)
      return Bad("usage: tarn-host " + Synopsis(command));
    if (!given) continue;
    if (option.on != nullptr) {
      line.*option.on = true;
    } else if (values.back().empty()) {
      return Bad(flag + " needs a value");
    } else {
      // When the option is repeated, the last value wins. back() is valid because `given` means
      // that there is at least one.
      line.*option.text = values.back();
    }
  }
  return {};
}

}  // namespace

// For a command, success means that the settings are checked and their defaults filled in. Help
// and version return earlier, without either step, so their settings must not be used to run
// anything.
Result<CommandLine> ParseCommandLine(int argc, const char* const* argv) {
  CommandLine line;
  // Skips the program's name. With argc 0 both ends are argv, which gives an empty list instead of
  // a reversed range.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Result<boost::program_options::variables_map> read = ReadFlags(args);
  if (!read.ok()) return read.status();
  const boost::program_options::variables_map& flags = *read;

  // The files first, so that flags override them wherever they stand.
  for (const std::string& path : Given(flags, "config")) {
    // Files are applied in the order given, so a later one overrides an earlier one.
    if (Status error = ReadConfig(path, line.settings); !error.ok()) return error;
  }
  // Comes after the files, so --help together with an unreadable configuration file reports the
  // file. Values of other flags and command words have not been checked at this point.
  if (flags["help"].as<bool>()) {
    line.action = CommandLine::Action::kHelp;
    return line;
  }
  if (flags["version"].as<bool>()) {
    line.action = CommandLine::Action::kVersion;
    return line;
  }
  // Follows the table's order, not the command line's; only repeats of one flag keep their order.
  // For a flag holding one value the last repeat wins, yet the earlier ones must be valid too.
  for (const Option& option : Options()) {
    const std::vector<std::string> values = Given(flags, option.flag + 2);
    // Flags replace the file's list.
    if (option.kind == Kind::kList && !values.empty()) line.settings.modules.clear();
    for (const std::string& value : values) {
      if (Status error = ApplyText(option, value, line.settings); !error.ok()) return error;
    }
  }

  Result<const Command*> command = FindCommand(Given(flags, "command"));
  if (!command.ok()) return command.status();
  line.action = (*command)->action;
  if (std::string_view((*command)->operand).ends_with("...")) {
    const std::vector<std::string> words = Given(flags, "command");
    // For `events replay A B` the command has 2 words, so the IDs are A and B. FindCommand has
    // made sure that those 2 are there; with no IDs the result is empty, which is judged further
    // down.
    line.event_ids.assign(words.begin() + static_cast<std::ptrdiff_t>((*command)->words.size()),
                          words.end());
  } else if (*(*command)->operand != '\0') {
    // Copied, because Given returns a temporary list. The index is in range since FindCommand
    // matched the number of words: in `user remove NAME` it is 2.
    const std::string operand = Given(flags, "command")[(*command)->words.size()];
    (line.action == CommandLine::Action::kBackup || line.action == CommandLine::Action::kRestore
         ? line.file
         : line.user_name) = operand;
  }
  if (Status error = ApplyCommandOptions(flags, **command, line); !error.ok()) return error;
  // event_state holds a single state, so the two switches cannot be combined.
  if (line.events_pending && line.events_dead) return Bad("--pending and --dead go one at a time");
  line.event_state = line.events_pending ? "pending" : line.events_dead ? "dead" : "";
  // Equal means both empty or both set, so a replay needs IDs or --dead but not both. --pending
  // cannot get this far with it, because ApplyCommandOptions refuses it for this command.
  if (line.action == CommandLine::Action::kEventsReplay &&
      line.event_ids.empty() == line.event_state.empty()) {
    return Bad("usage: tarn-host " + Synopsis(**command));
  }
  // Both checks look at combined settings, so they wait until files and flags are merged. They run
  // for all commands, so `user list` also fails on a bad public URL.
  if (Status error = CheckNetworkSettings(line.settings); !error.ok()) return error;
  if (Status error = CheckWebhooks(line.settings); !error.ok()) return error;
  // Must stay last: until here an empty or 0 field still shows that the user set nothing.
  FillDefaults(line.settings);
  return line;
}

// Built from the tables the parser uses, so commands and settings appear without editing this
// function. The commands' own options show up only in the usage lines.
std::string HelpText() {
  std::ostringstream out;
  for (const Command& command : Commands()) {
    out << (&command == &Commands().front() ? "usage: " : "       ") << "tarn-host "
        << command.usage << "\n";
  }
  out << "\noptions (each also a member of the --config file, named after \"config:\"):\n"
         "  --config FILE\n      JSON object of settings; flags override it\n";
  for (const Option& option : Options()) {
    // Only whole-number settings show N; retention shows VALUE, since it also takes
    // NETWORK=SECONDS.
    const char* value = option.kind == Kind::kInt ? " N" : " VALUE";
    out << "  " << option.flag << value << "   (config: " << option.key << ")\n      "
        << option.help << "\n";
  }
  out << "  --help, --version\n";
  return out.str();
}

// Ends with a line break, as HelpText does, so either can be printed as it is.
std::string VersionText() { return std::string("tarn-host ") + TARN_HOST_VERSION + "\n"; }

}  // namespace tarn::host
