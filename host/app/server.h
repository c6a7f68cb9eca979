// The HTTP face of the host: the API entry point, login sessions, the list of
// served methods and the static web page, on the HTTP server of
// http_server.h (an event loop for the connections, a bounded pool of
// worker threads for the requests). The health, readiness and metrics
// routes and the fixed lists are served on the loop, never behind the pool.
//
// Routes:
//   POST /webapi/entry         one API call (see wire.h); needs a session
//   POST /webapi/auth/login    {"username", "password"} -> session token
//   POST /webapi/auth/logout   ends the calling session
//   GET  /webapi/auth/session  the calling session's user
//   GET  /webapi/apis          every (api, version, method) served
//   GET  /webapi/networks      the networks the service serves (network_list.h)
//   GET  /webapi/accounts      the caller's linked accounts, their state, and
//                              the unlinks of the last 24 hours; needs a session
//   GET  /healthz              200 while the process serves; no login
//   GET  /readyz               200 when the stores answer and can write and
//                              modules are loaded, 503 with the reason
//                              otherwise; no login
//   GET  /metrics              Prometheus text (metrics.h), when the
//                              `metrics` setting is on; no login
//   GET  /...                  files of the web root; "/" is index.html
//
// A session is named by `Authorization: Bearer TOKEN` or by the cookie
// tarn_session. Every reply carries X-Request-Id: the client's own when it
// is 1 to 64 of [A-Za-z0-9._-], a fresh random one otherwise. A POST that relies on the cookie must
// carry `X-TARN-Request: 1`, which a cross-site form cannot send; login, which sets the cookie,
// must carry that header or `Content-Type: application/json`.
#ifndef TARN_HOST_APP_SERVER_H_
#define TARN_HOST_APP_SERVER_H_

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "host/api/module_loader.h"
#include "host/app/settings.h"
#include "host/auth/login_throttle.h"
#include "host/auth/users.h"
#include "host/http/client_address.h"
#include "host/http/http_server.h"
#include "host/http/static_files.h"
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
  struct Credentials;

  // http::Handler
  size_t BodyLimit(const http::Request& head) override;
  bool ServeOnLoop(const http::Request& req) override;
  bool ServeInline(const http::Request& req) override;
  void Serve(const http::Request& req, http::Response& res) override;
  void Refuse(const http::Request& req, http::Response& res) override;
  void Done(const http::Request& req, const http::Response& res) override;

  void Route(const http::Request& req, http::Response& res);
  void HandleEntry(const http::Request& req, http::Response& res);
  void HandleLogin(const http::Request& req, http::Response& res);
  void HandleLogout(const http::Request& req, http::Response& res);
  void HandleSession(const http::Request& req, http::Response& res);
  void HandleAccounts(const http::Request& req, http::Response& res);
  void HandleStatic(const http::Request& req, http::Response& res);
  void HandleReady(http::Response& res);
  void NoteLink(const LinkReport& report);
  void Audit(const char* action, bool ok, std::optional<unsigned int> uid = std::nullopt,
             const std::string& user_name = {});
  // The session of the request; on failure the error is already sent.
  std::optional<Session> Authenticate(const http::Request& req, http::Response& res,
                                      bool state_changing);

  const Settings& settings_;
  const bool local_stores_;  // neither store is PostgreSQL
  const ModuleSet& modules_;
  UserStore& users_;
  AccessLog& log_;
  StaticSite site_;
  std::string apis_reply_;
  std::string networks_reply_;
  LinkRoutes links_;
  ProxyTrust trust_;
  LoginThrottle throttle_;
  Operations ops_;
  http::Server http_;
};

}  // namespace tarn::host

#endif  // TARN_HOST_APP_SERVER_H_
