// The HTTP face of the host: one route table, on the HTTP server of
// http_server.h (an event loop for the connections, a bounded pool of
// worker threads for the requests). Each route says where it runs (on the
// loop, never behind the pool: health, readiness, metrics and the fixed
// lists; inline on the loop's thread while quick; on the pool), whether it
// needs a session (checked before its handler runs, which then gets it),
// and its body limit; the HTTP server's choices, the metrics label and the
// dispatch all read it.
//
// Routes:
//   POST /webapi/entry         one API call (see wire.h); needs a session
//   POST /webapi/auth/login    {"username", "password"} -> session token
//   POST /webapi/auth/logout   ends the calling session; needs a session
//   GET  /webapi/auth/session  the calling session's user; needs a session
//                              (the three: auth/session_routes.h)
//   GET  /webapi/apis          every (api, version, method) served
//   GET  /webapi/networks      the networks the service serves (network_list.h)
//   GET  /webapi/accounts      the caller's linked accounts, their state, and
//                              the unlinks of the last 24 hours; needs a
//                              session (link/accounts_view.h)
//   GET  /webapi/link/...      linking an account (link_flow.h)
//   GET  /healthz              200 while the process serves; no login
//   GET  /readyz               200 when the stores answer and can write and
//                              modules are loaded, 503 with the reason
//                              otherwise; no login
//   GET  /metrics              Prometheus text (metrics.h), when the
//                              `metrics` setting is on; no login
//   GET  /...                  files of the web root; "/" is index.html
// A GET route answers HEAD too; anything else is 8011.
//
// Every reply carries X-Request-Id: the client's own when it is 1 to 64 of
// [A-Za-z0-9._-], a fresh random one otherwise.
#ifndef TARN_HOST_APP_SERVER_H_
#define TARN_HOST_APP_SERVER_H_

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/api/module_loader.h"
#include "host/app/settings.h"
#include "host/auth/session_routes.h"
#include "host/auth/users.h"
#include "host/http/client_address.h"
#include "host/http/http_server.h"
#include "host/http/static_files.h"
#include "host/link/admin_view.h"
#include "host/link/link_flow.h"
#include "host/ops/access_log.h"
#include "host/ops/audit_log.h"
#include "host/ops/metrics.h"
#include "service/social_service.h"

namespace tarn::host {

// Serves with the given parts, which must outlive it. Not copyable.
class Server : private http::Handler {
 public:
  // `networks`: the service's catalogue, for the network list and the link
  // routes.
  Server(const Settings& settings, const ModuleSet& modules, UserStore& users, AccessLog& log,
         const service::NetworkCatalogue& networks);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // What the operations routes and records use; each may be null/empty.
  // Set before Bind; the pointees must outlive the server.
  struct Operations {
    Metrics* metrics = nullptr;
    AuditLog* audit = nullptr;
    // Ok when the stores answer; else a Status with a short reason. Called
    // on the event loop: it must not block (give it a cached result).
    std::function<Status()> ready;
    // The service's view of users' accounts; null: none is linked.
    service::AccountDirectory* accounts = nullptr;
    // The service's background work and operators' unlinks; null: none.
    service::ServiceMaintenance* maintenance = nullptr;
    // What operators see of every user's accounts; null: nothing is linked.
    service::AccountAdmin* admin = nullptr;
    // The service's store, for when its kept records are current; null:
    // calls never wait for them on the loop.
    service::StoreOperations* store = nullptr;
  };
  void SetOperations(Operations operations) { ops_ = std::move(operations); }

  // The worker pool: workers serving a request now, its size, and requests
  // waiting for a worker.
  int busy_workers() const { return http_.busy_workers(); }
  int worker_threads() const { return http_.workers(); }
  size_t queued_requests() const { return http_.queued_requests(); }
  // What the connection and memory limits did (http_server.h).
  http::ConnectionStats connection_stats() const { return http_.connection_stats(); }

  // Binds the listening socket. Returns the bound port, or Unavailable
  // naming the address and the fault.
  Result<int> Bind();
  // Serves until Stop(); requests in flight then finish before it returns.
  // Fails when it was not bound.
  Status Run();
  // Safe from any thread, once Bind has succeeded.
  void Stop();

 private:
  // Where a route runs.
  enum class Runs {
    kLoop,    // on the loop: must not block
    kInline,  // on the loop's thread while quick (on PostgreSQL once its kept records are current)
    kPool,
  };
  // The body limit a route's request may have.
  enum class Body { kCall, kLogin };
  struct Route {
    std::string_view method;  // "GET" answers HEAD too
    std::string_view path;
    bool prefix = false;  // `path` is a prefix of the paths served
    // The route's path is its metrics label; else the label is "static" for
    // a GET and "other" for the rest.
    bool labelled = false;
    Runs runs = Runs::kPool;
    bool session = false;  // needs a session
    Body body = Body::kCall;
    // `session`: the request's, for a route that needs one; else null.
    std::function<void(const http::Request&, http::Response&, const Session*)> handle;
  };
  std::vector<Route> Routes();
  // The route serving `req`, or null.
  const Route* Find(const http::Request& req) const;
  std::string_view Label(const http::Request& req) const;

  // http::Handler
  size_t BodyLimit(const http::Request& head) override;
  HeadCheck ChecksHead(const http::Request& head, size_t body_bytes) override;
  bool Admit(const http::Request& head, http::Response& res) override;
  bool ServeOnLoop(const http::Request& req) override;
  bool ServeInline(const http::Request& req) override;
  bool Defer(const http::Request& req, std::function<void()> go_on) override;
  void Serve(const http::Request& req, http::Response& res) override;
  void Refuse(const http::Request& req, http::Response& res) override;
  void Done(const http::Request& req, const http::Response& res) override;

  void Dispatch(const http::Request& req, http::Response& res);
  void HandleEntry(const http::Request& req, http::Response& res, const Session& session);
  // True when `session`'s user is an operator; else the refusal (8017, or
  // 8014 when the user database does not answer) is in `res`.
  bool OperatorOnly(const Session& session, http::Response& res);
  AdminFaces Admin();
  void HandleStatic(const http::Request& req, http::Response& res);
  void HandleMetrics(const http::Request& req, http::Response& res);
  void HandleReady(http::Response& res);
  void NoteLink(const LinkReport& report);
  void Audit(const char* action, bool ok, std::optional<unsigned int> uid = std::nullopt,
             const std::string& user_name = {});

  const Settings& settings_;
  const bool local_stores_;  // neither store is PostgreSQL
  const ModuleSet& modules_;
  UserStore& users_;
  AccessLog& log_;
  http::StaticSite site_;
  std::string apis_reply_;
  std::string networks_reply_;
  LinkRoutes links_;
  http::ProxyTrust trust_;
  SessionRoutes sessions_;
  Operations ops_;
  const std::vector<Route> routes_;
  http::Server http_;
};

}  // namespace tarn::host

#endif  // TARN_HOST_APP_SERVER_H_
