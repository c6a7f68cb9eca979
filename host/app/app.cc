#include "host/app/app.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/url.h"
#include "host/api/module_loader.h"
#include "host/api/request_context.h"
#include "host/app/server.h"
#include "host/app/wiring.h"
#include "host/auth/users.h"
#include "host/maintenance/token_purge.h"
#include "host/ops/access_log.h"
#include "host/ops/account_trail.h"
#include "host/ops/audit_log.h"
#include "host/ops/audit_log_engines.h"
#include "host/ops/metrics.h"
#include "host/ops/observed_backend.h"
#include "host/ops/store_probe.h"
#include "platform/social_account/backend.h"
#include "service/social_service.h"

namespace tarn::host {
namespace {

// How long token records read from an SQLite store are served from memory:
// what the command line changes in the file (a purge, a rekey) is seen
// within this.
constexpr std::chrono::milliseconds kKeepTokenReads{1000};

// A start refused because stored tokens need a key the host was not given
// (the service's message begins "token key:") names where the host took its
// keys from: usually a host started without the key file the others share,
// which then made a key of its own in its data folder.
std::string WithKeySource(std::string message, const Settings& s, bool key_file_was_there,
                          const std::string& key_env) {
  if (message.rfind("token key:", 0) != 0) return message;
  if (std::getenv(key_env.c_str()) != nullptr) {
    return message + ". The keys were read from " + key_env +
           ": give it every key the stored tokens need";
  }
  message += ". The keys were read from --token-key-file " + s.token_key_file +
             " (config: token_key_file; default DATA_DIR/token.key)";
  if (!key_file_was_there) message += ", which this start created with a new key";
  return message + ": name the key file every host sharing the store uses";
}

// Installs the social-account backend for its lifetime.
class BackendInstallation {
 public:
  explicit BackendInstallation(std::shared_ptr<TARN::SocialAccountBackend> backend) {
    TARN::InstallSocialAccountBackend(std::move(backend));
  }
  ~BackendInstallation() { TARN::InstallSocialAccountBackend(nullptr); }
  BackendInstallation(const BackendInstallation&) = delete;
  BackendInstallation& operator=(const BackendInstallation&) = delete;
};

// What the rounds of one background loop could not do, said on standard
// error: the first at once, later ones at most once every ten minutes with
// how many went unsaid meanwhile, so that a store that stays away does not
// fill the log with one line a round. Used by its loop's thread alone.
class RoundWarnings {
 public:
  explicit RoundWarnings(const char* loop) : loop_(loop) {}

  void Say(const std::string& what) {
    const auto now = std::chrono::steady_clock::now();
    if (said_ && now - last_said_ < kEvery) {
      ++unsaid_;
      return;
    }
    if (unsaid_ > 0) {
      std::fprintf(stderr, "tarn-host: warning: %s: %s (%llu more not said since the last)\n",
                   loop_, what.c_str(), static_cast<unsigned long long>(unsaid_));
    } else {
      std::fprintf(stderr, "tarn-host: warning: %s: %s\n", loop_, what.c_str());
    }
    said_ = true;
    last_said_ = now;
    unsaid_ = 0;
  }

  // Runs one round; what it throws is said, and the loop goes on.
  template <typename Round>
  void Run(Round&& round) {
    try {
      round();
    } catch (const std::exception& e) {
      Say(std::string("a round stopped: ") + e.what());
    }
  }

 private:
  static constexpr std::chrono::minutes kEvery{10};
  const char* const loop_;
  bool said_ = false;
  std::chrono::steady_clock::time_point last_said_;
  uint64_t unsaid_ = 0;
};

// The event counts of the metrics, read from the store at most once a
// second however many series ask. Thread-safe.
class EventGauges {
 public:
  explicit EventGauges(std::shared_ptr<service::StoreOperations> store)
      : store_(std::move(store)) {}

  service::EventCounts Read() {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (now - read_at_ >= std::chrono::seconds(1)) {
      if (Result<service::EventCounts> counts = store_->CountEvents(); counts.ok()) {
        counts_ = std::move(counts).value();
      }
      read_at_ = now;
    }
    return counts_;
  }

 private:
  const std::shared_ptr<service::StoreOperations> store_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point read_at_{};
  service::EventCounts counts_;
};

// Registers the events' series with `metrics`: events written per type,
// delivery attempts per endpoint and outcome, the oldest undelivered
// event's age and the dead events.
void AddEventMetrics(Metrics& metrics, const std::shared_ptr<EventGauges>& gauges,
                     const std::shared_ptr<service::events::Deliverer>& deliverer) {
  for (const char* type : {"account.linked", "account.unlinked", "account.revocation",
                           "account.needs_attention", "account.recovered", "user.removed"}) {
    metrics.AddCounter("tarn_events_total", "Account events written, by type",
                       std::string("type=\"") + type + "\"", [gauges, type = std::string(type)] {
                         const service::EventCounts counts = gauges->Read();
                         auto it = counts.by_type.find(type);
                         return it == counts.by_type.end() ? 0.0 : static_cast<double>(it->second);
                       });
  }
  metrics.AddGauge(
      "tarn_events_oldest_pending_seconds", "Age of the oldest undelivered event", [gauges] {
        const service::EventCounts counts = gauges->Read();
        if (counts.oldest_pending_us == 0) return 0.0;
        const double now_us =
            static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
        return std::max(0.0, (now_us - static_cast<double>(counts.oldest_pending_us)) / 1e6);
      });
  metrics.AddGauge("tarn_events_dead", "Events past their retry period, kept to be replayed",
                   [gauges] { return static_cast<double>(gauges->Read().dead); });
  if (!deliverer) return;
  std::set<std::string> endpoints;
  for (const service::events::Endpoint& endpoint : deliverer->endpoints()) {
    Result<HttpUrl> url = ParseHttpUrl(endpoint.url);
    if (url.ok()) endpoints.insert(url->authority);
  }
  for (const std::string& endpoint : endpoints) {
    for (const char* outcome : {"delivered", "failed", "gone"}) {
      metrics.AddCounter("tarn_event_deliveries_total",
                         "Delivery attempts of this host, by endpoint and outcome",
                         "endpoint=\"" + endpoint + "\",outcome=\"" + outcome + "\"",
                         [deliverer, key = std::make_pair(endpoint, std::string(outcome))] {
                           const auto all = deliverer->Deliveries();
                           auto it = all.find(key);
                           return it == all.end() ? 0.0 : static_cast<double>(it->second);
                         });
    }
  }
}

}  // namespace

// Everything a started App holds. Members are destroyed in reverse order:
// the server before the backend it calls, the service before the audit trail
// its callbacks write to, the modules last, since their code serves
// requests until the server has gone.
struct App::Parts {
  ModuleSet modules;
  std::unique_ptr<AccessLog> log;
  std::unique_ptr<UserStore> users;
  std::unique_ptr<AuditLog> audit;
  Metrics metrics;
  std::shared_ptr<service::AccountDirectory> accounts;
  std::shared_ptr<service::ServiceMaintenance> maintenance;
  std::shared_ptr<service::AccountAdmin> admin;
  std::shared_ptr<service::StoreOperations> store;
  std::shared_ptr<const service::NetworkCatalogue> networks;
  // Delivers the account events while the host serves; null without webhooks.
  std::shared_ptr<service::events::Deliverer> events;
  // The served networks' names, the only metrics labels of networks: set
  // once the service is open, before any thread that counts runs.
  std::set<std::string> network_names;
  std::shared_ptr<TARN::SocialAccountBackend> backend;
  std::unique_ptr<BackendInstallation> installed;
  std::unique_ptr<Server> server;
  std::unique_ptr<CachedProbe> probe;
  int port = 0;

  std::thread serve_thread;  // runs the server until it stops

  // The retention purge and the service's background work wait on `wake`
  // between rounds until `stop_background`.
  std::mutex background_mutex;
  std::condition_variable wake;
  bool stop_background = false;
  std::thread purge_thread;
  std::thread maintenance_thread;

  Status Open(const Settings& s);
  // The HTTP server's connection and memory limits, as metrics.
  void AddConnectionMetrics();
  void StartBackground(const Settings& s);
  void StopBackground();
};

Status App::Parts::Open(const Settings& s) {
  if (Status made = MakeDataDir(s.data_dir); !made.ok()) return made;
  for (const std::string& path : s.modules) {
    if (Status loaded = modules.Load(path); !loaded.ok()) return loaded;
  }
  Result<std::unique_ptr<AccessLog>> opened_log = AccessLog::Open(s.access_log);
  if (!opened_log.ok()) return opened_log.status();
  log = std::move(opened_log).value();
  Result<std::unique_ptr<UserStore>> opened_users =
      UserStore::Open(s.host_database, s.password_hash_cost, StoreSettings(s));
  if (!opened_users.ok()) return opened_users.status();
  users = std::move(opened_users).value();
  Result<std::unique_ptr<AuditLog>> opened_audit = OpenAuditLog(s.host_database, StoreSettings(s));
  if (!opened_audit.ok()) return opened_audit.status();
  audit = std::move(opened_audit).value();
  service::ServiceOptions options = ServiceOptionsOf(s);
  // Listening on loopback only, a redirect address may be derived from
  // the Host header; else every oauth2 network must name its own.
  options.require_redirect_uri = !IsLoopbackHost(s.address);
  options.network_shares.pool_size = s.threads;
  options.network_shares.default_percent = s.network_share_percent;
  // Only configured networks make network calls, so the label set is
  // bounded by the networks file.
  options.network_shares.on_refused = [this](const std::string& network) {
    metrics.CountNetworkBusy(network);
  };
  auto network_label = [this](const std::string& network) {
    return network_names.count(network) ? network : std::string("other");
  };
  options.on_refresh = [this, network_label](const service::RefreshEvent& event) {
    metrics.CountRefresh(network_label(event.social_type), event.ahead ? "ahead" : "call",
                         event.code, event.status);
  };
  // Revocation outcomes are in the account trail, written with them.
  options.on_revocation = [this, network_label](const service::RevocationEvent& event) {
    metrics.CountRevocation(network_label(event.social_type),
                            service::RevocationName(event.outcome));
  };
  options.actor = [] { return ActorFromContext(); };
  options.keep_reads = kKeepTokenReads;
  std::error_code absent;
  const bool key_file_was_there = std::filesystem::exists(s.token_key_file, absent);
  const std::string key_env = options.key_env;
  Result<service::SocialServiceParts> service = service::OpenSocialService(options);
  if (!service.ok()) {
    return Status::Failed(
        WithKeySource(service.status().message(), s, key_file_was_there, key_env));
  }
  accounts = std::move(service->accounts);
  maintenance = std::move(service->maintenance);
  admin = std::move(service->admin);
  networks = std::move(service->networks);
  for (const service::NetworkEntry& entry : networks->Entries()) {
    network_names.insert(entry.social_type);
  }
  store = std::move(service->store);
  events = std::move(service->events);
  backend =
      ObserveBackend(std::move(service->backend), &metrics, audit.get(), network_names, accounts);
  if (!users->HasUsers()) {
    std::fprintf(stderr,
                 "tarn-host: warning: no users yet; add one with: tarn-host user add NAME\n");
  }
  installed = std::make_unique<BackendInstallation>(backend);

  server = std::make_unique<Server>(s, modules, *users, *log, *networks);
  // The stores are looked at off the event loop, twice a second.
  probe = std::make_unique<CachedProbe>(
      StoreProbe(
          s.host_database, [store = store] { return store->Probe(); }, StoreSettings(s),
          [trail = audit.get()] { return trail->Writable(); }),
      std::chrono::milliseconds(500));
  metrics.AddGauge("tarn_active_sessions", "Live login sessions",
                   [this] { return static_cast<double>(probe->ActiveSessions()); });
  metrics.AddGauge("tarn_worker_threads", "Size of the worker pool",
                   [this] { return static_cast<double>(server->worker_threads()); });
  metrics.AddGauge("tarn_workers_busy", "Workers serving a request now",
                   [this] { return static_cast<double>(server->busy_workers()); });
  metrics.AddGauge("tarn_worker_queue_depth", "Requests waiting for a worker",
                   [this] { return static_cast<double>(server->queued_requests()); });
  constexpr const char* kLostHelp = "Lines a log could not write (a full disk, say)";
  metrics.AddCounter("tarn_log_lines_lost_total", kLostHelp, "log=\"access\"",
                     [this] { return static_cast<double>(log->lost()); });
  metrics.AddCounter("tarn_log_lines_lost_total", kLostHelp, "log=\"audit\"",
                     [this] { return static_cast<double>(audit->lost()); });
  AddConnectionMetrics();
  AddEventMetrics(metrics, std::make_shared<EventGauges>(store), events);
  Server::Operations operations;
  operations.metrics = &metrics;
  operations.audit = audit.get();
  operations.ready = [this] { return probe->Ready(); };
  operations.accounts = accounts.get();
  operations.maintenance = maintenance.get();
  operations.admin = admin.get();
  operations.store = store.get();
  server->SetOperations(std::move(operations));
  Result<int> bound = server->Bind();
  if (!bound.ok()) return bound.status();
  port = *bound;
  return Status::Ok();
}

void App::Parts::AddConnectionMetrics() {
  const auto stat = [this](auto field) {
    return [this, field] { return static_cast<double>(server->connection_stats().*field); };
  };
  using Stats = http::ConnectionStats;
  metrics.AddGauge("tarn_connections_open", "Client connections open", stat(&Stats::open));
  metrics.AddGauge("tarn_connections_limit",
                   "Client connections allowed at once (from the descriptor limit)",
                   stat(&Stats::limit));
  metrics.AddGauge("tarn_reply_bytes_waiting",
                   "Bytes of replies waiting for clients that do not read",
                   stat(&Stats::waiting_reply_bytes));
  metrics.AddGauge("tarn_request_body_bytes_reading",
                   "Bytes of large request bodies being read or served",
                   stat(&Stats::reading_body_bytes));
  metrics.AddCounter("tarn_connections_shed_total",
                     "Idle connections closed to make room for new clients",
                     "reason=\"descriptors\"", stat(&Stats::shed));
  metrics.AddCounter("tarn_accept_failures_total", "Connections the system refused to accept",
                     "reason=\"descriptors\"", stat(&Stats::accept_failures));
  metrics.AddCounter(
      "tarn_requests_paused_total",
      "Requests that waited for replies or bodies across the host to fall under their bound", "",
      stat(&Stats::paused));
}

void App::Parts::StartBackground(const Settings& s) {
  if (!maintenance) return;
  if (events) events->Start();
  // The purge unlinks accounts past their retention period, every
  // retention_interval seconds, until the App stops.
  RetentionPolicy policy{s.token_retention, s.token_retention_by_network};
  if (policy.Enabled()) {
    purge_thread = std::thread([this, policy, interval = s.retention_interval] {
      RoundWarnings warnings("token retention");
      std::unique_lock lock(background_mutex);
      while (!wake.wait_for(lock, std::chrono::seconds(interval),
                            [this] { return stop_background; })) {
        warnings.Run([&] {
          // Expired accounts are unlinked as by Token delete: revoked at the
          // network, noted for the user's page.
          CurrentContext().client = "retention";
          Stopwatch watch;
          service::UnlinkReport purged = maintenance->UnlinkIdle(
              [&policy](const std::string& network) { return policy.For(network); },
              static_cast<int64_t>(std::time(nullptr)));
          metrics.ObserveStore("purge", purged.status.ok(), watch.Seconds());
          // Each account unlinked wrote its token_purge row with it.
          if (!purged.status.ok()) {
            warnings.Say("cannot purge expired tokens: " + purged.status.message());
          }
        });
      }
    });
  }
  // The service's background work: revocations that did not land are tried
  // again, and tokens about to expire are renewed, every
  // maintenance_interval seconds until the App stops.
  maintenance_thread = std::thread([this, interval = s.maintenance_interval] {
    CurrentContext().client = "maintenance";
    RoundWarnings warnings("background maintenance");
    std::unique_lock lock(background_mutex);
    while (
        !wake.wait_for(lock, std::chrono::seconds(interval), [this] { return stop_background; })) {
      lock.unlock();
      const int64_t now = static_cast<int64_t>(std::time(nullptr));
      // What each round could not write is said by the service itself.
      warnings.Run([&] { maintenance->RetryRevocations(now); });
      warnings.Run([&] { maintenance->RenewExpiring(now); });
      lock.lock();
    }
  });
}

void App::Parts::StopBackground() {
  {
    std::lock_guard lock(background_mutex);
    stop_background = true;
  }
  wake.notify_all();
  if (purge_thread.joinable()) purge_thread.join();
  if (maintenance_thread.joinable()) maintenance_thread.join();
  if (events) events->Stop();
}

App::App(Settings settings) : settings_(std::move(settings)) {}

App::~App() { Stop(); }

Status App::Start() {
  {
    std::lock_guard lock(mutex_);
    if (started_) return Status::Failed("the host was started already");
    started_ = true;
  }
  auto parts = std::make_unique<Parts>();
  if (Status opened = parts->Open(settings_); !opened.ok()) return opened;
  parts->StartBackground(settings_);
  Parts* raw = parts.get();
  parts->serve_thread = std::thread([this, raw] {
    Status served = raw->server->Run();
    std::lock_guard lock(mutex_);
    served_ = std::move(served);
    serving_ = false;
    ended_.notify_all();
  });
  std::lock_guard lock(mutex_);
  serving_ = true;
  parts_ = std::move(parts);
  return Status::Ok();
}

int App::port() const {
  std::lock_guard lock(mutex_);
  return parts_ ? parts_->port : 0;
}

Status App::Wait() {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return !serving_; });
  return served_;
}

void App::Stop() {
  std::lock_guard stopping(stop_mutex_);
  Parts* parts;
  {
    std::lock_guard lock(mutex_);
    if (!parts_) return;
    parts = parts_.get();
  }
  // Only Stop, under stop_mutex_, takes parts_ away.
  parts->server->Stop();
  parts->serve_thread.join();
  parts->StopBackground();
  std::unique_ptr<Parts> closing;
  {
    std::lock_guard lock(mutex_);
    closing = std::move(parts_);
  }
  // The parts close here, outside the lock: the probe, the server, the
  // service, the host's stores, then the modules.
  closing.reset();
}

}  // namespace tarn::host
