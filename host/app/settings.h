// The host's settings: defaults, an optional JSON configuration file
// (--config), and command line flags, which win over the file.
#ifndef TARN_HOST_APP_SETTINGS_H_
#define TARN_HOST_APP_SETTINGS_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/status.h"
#include "host/auth/users.h"

namespace tarn::host {

// One webhook endpoint as configured (webhook_settings.h).
struct WebhookSetting {
  std::string url;
  std::string secret_file;          // "whsec_..." lines
  std::vector<std::string> events;  // types or "*" patterns; empty: all
  bool allow_private = false;       // may resolve to a private or loopback address
};

struct Settings {
  std::string address = "127.0.0.1";
  int port = 8080;  // 0: any free port, printed at start-up
  std::string data_dir = "./data";
  std::vector<std::string> modules;  // default: the module built with the host
  std::string web_root;              // default: the project's web/ folder
  int threads = 0;  // worker pool; 0: a worker per core (with PostgreSQL: 4 per core, at least 16)
  int loop_threads = 0;            // event loop threads; 0: one per core
  int queue_limit = 1024;          // requests waiting for a worker before 503
  int keep_alive_requests = 1000;  // requests per connection before it is closed
  int keep_alive_timeout = 5;      // seconds an idle connection is kept
  int header_timeout = 10;         // seconds from a request's first byte to its whole head
  int body_timeout = 30;           // seconds from the head to the whole body
  int64_t max_body_bytes = 1 << 20;
  int64_t max_login_body_bytes = 4096;
  int64_t max_json_elements = 10000;  // JSON values in one call's body
  int64_t session_ttl = 12 * 3600;    // seconds
  int64_t link_state_ttl = 600;       // seconds a started account link may take
  int login_failure_delay_ms = 250;
  // Failed logins of one user name from one client address before further
  // tries are refused for a while (login_throttle.h).
  int login_attempts = 5;
  // The longest all the network calls of one API request may take together.
  int request_deadline_ms = 15000;
  // The percentage of the worker pool that calls to one network may hold at
  // once, unless its networks-file block names its own.
  int network_share_percent = 50;
  // The host's public address, e.g. https://tarn.example.org; an https
  // address marks cookies Secure.
  std::string public_url;
  // Addresses of proxies whose X-Forwarded-For and X-Forwarded-Proto the
  // host believes (exact IPv4 or IPv6 addresses).
  std::vector<std::string> trusted_proxies;
  HashCost password_hash_cost = HashCost::kInteractive;
  std::string access_log = "-";  // "-": standard error; "off"; or a file path
  // Default under data_dir: host.db, tokens.db, token.key.
  std::string host_database;
  std::string token_database;
  std::string token_key_file;
  // PostgreSQL (a postgresql:// URI as host_database or token_database):
  // connections each store may open, and the longest a statement may run.
  int database_pool_size = 8;
  int statement_timeout_ms = 5000;
  // PostgreSQL: the URIs lead to a transaction pooler (PgBouncer's
  // pool_mode = transaction); and where the host's LISTEN for ended
  // sessions connects instead of the host database's URI ("": there).
  bool database_transaction_pooler = false;
  std::string database_listen_uri;
  std::string networks_file;      // default: the service's built-in networks
  std::string sandbox_data_file;  // default: the service's shipped demo accounts
  bool metrics = false;           // serve GET /metrics
  // Seconds a stored token is kept after it was last saved; 0: for ever.
  int64_t token_retention = 0;
  std::map<std::string, int64_t> token_retention_by_network;  // overrides the default
  int retention_interval = 60;  // seconds between purges of expired tokens
  // Seconds between rounds of the service's background work (revocations
  // tried again, renewals ahead of expiry).
  int maintenance_interval = 30;
  // Where the service's events go (the configuration's "webhooks", and
  // the endpoint of the --webhook flags, added to them on parsing), how
  // long an event is tried (seconds) and the first delay between tries.
  std::vector<WebhookSetting> webhooks;
  std::string webhook_url;
  std::string webhook_secret_file;
  bool webhook_allow_private = false;
  int64_t webhook_retry_period = int64_t{3} * 24 * 60 * 60;
  int64_t webhook_first_retry_ms = 5000;
  int64_t webhook_timeout_ms = 10000;  // one attempt at one endpoint, connection included
};

struct CommandLine {
  enum class Action {
    kServe,
    kHelp,
    kVersion,
    kUserAdd,
    kUserList,
    kUserRemove,
    kUserGrant,   // user grant NAME operator
    kUserRevoke,  // user revoke NAME operator
    kUserAudit,
    kTokenPurge,
    kTokenKeys,     // token keys: the keys and the tokens each sealed
    kTokenKeysAdd,  // token keys add: a fresh newest key in the key file
    kTokenRekey,    // token rekey: every token under the newest key
    kBackup,
    kRestore,
    kEventsList,    // events list [--pending|--dead] [--user NAME]
    kEventsReplay,  // events replay ID... | --dead
  };
  Action action = Action::kServe;
  Settings settings;
  std::string user_name;        // for kUserAdd, kUserRemove, kUserGrant, kUserRevoke
  bool password_stdin = false;  // kUserAdd: read the password from standard input
  bool operator_role = false;   // kUserAdd: --operator
  // kUserAudit: --user NAME, --since TIME, --json; kTokenPurge: --user, --network.
  std::string filter_user;
  std::string since;
  bool json = false;
  std::string network;
  std::string file;  // kBackup, kRestore
  // kEventsList: the state (--pending, --dead; "": every one), with --user;
  // kEventsReplay: the event ids, none with --dead.
  std::string event_state;
  std::vector<std::string> event_ids;
  bool events_pending = false;  // --pending, read into event_state
  bool events_dead = false;     // --dead, read into event_state
};

// Parses argv (argv[0] ignored), reading the --config file when named.
// Returns the command line with every default filled in, or InvalidArgument
// saying what is wrong with it.
Result<CommandLine> ParseCommandLine(int argc, const char* const* argv);

std::string HelpText();
std::string VersionText();

}  // namespace tarn::host

#endif  // TARN_HOST_APP_SETTINGS_H_
