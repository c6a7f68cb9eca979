// The HTTP face of the host: the API entry point, login sessions, the list of
// served methods and the static web page, on a pool of worker threads.
//
// Routes:
//   POST /webapi/entry         one API call (see wire.h); needs a session
//   POST /webapi/auth/login    {"username", "password"} -> session token
//   POST /webapi/auth/logout   ends the calling session
//   GET  /webapi/auth/session  the calling session's user
//   GET  /webapi/apis          every (api, version, method) served
//   GET  /webapi/networks      the networks the service serves (network_list.h)
//   GET  /healthz              200 while the process serves; no login
//   GET  /readyz               200 when the store answers and modules are
//                              loaded, 503 otherwise; no login
//   GET  /metrics              Prometheus text (metrics.h), when the
//                              `metrics` setting is on; no login
//   GET  /...                  files of the web root; "/" is index.html
//
// A session is named by `Authorization: Bearer TOKEN` or by the cookie
// tarn_session. Every reply carries X-Request-Id: the client's own when it
// is 1 to 64 of [A-Za-z0-9._-], a fresh random one otherwise. A POST that relies on the cookie must
// carry `X-TARN-Request: 1`, which a cross-site form cannot send; login, which sets the cookie,
// must carry that header or `Content-Type: application/json`.
#ifndef TARN_HOST_SERVER_H_
#define TARN_HOST_SERVER_H_

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "host/access_log.h"
#include "host/audit_log.h"
#include "host/metrics.h"
#include "host/module_loader.h"
#include "host/settings.h"
#include "host/users.h"

namespace httplib {
class Server;
class Request;
class Response;
}  // namespace httplib

namespace tarn::host {

// Serves with the given parts, which must outlive it. Not copyable.
class Server {
 public:
  Server(const Settings& settings, const ModuleSet& modules, UserStore& users, AccessLog& log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // What the operations routes and records use; each may be null/empty.
  // Set before Bind; the pointees must outlive the server.
  struct Operations {
    Metrics* metrics = nullptr;
    AuditLog* audit = nullptr;
    // True when the stores answer; else false with a short reason.
    std::function<bool(std::string*)> ready;
  };
  void SetOperations(Operations operations) { ops_ = std::move(operations); }

  // Workers serving a connection now, and the pool's size.
  int busy_workers() const { return busy_workers_.load(); }
  int worker_threads() const { return settings_.threads; }

  // Binds the listening socket. Returns the port, or -1 with `*error` set.
  int Bind(std::string* error);
  // Serves until Stop(); requests in flight then finish before it returns.
  bool Run();
  // Safe from any thread, once Bind has succeeded.
  void Stop();

 private:
  class Http;
  struct Credentials;

  void Route();
  void HandleEntry(const httplib::Request& req, httplib::Response& res, const std::string& body);
  void HandleLogin(const httplib::Request& req, httplib::Response& res, const std::string& body);
  void HandleLogout(const httplib::Request& req, httplib::Response& res);
  void HandleSession(const httplib::Request& req, httplib::Response& res);
  void HandleStatic(const httplib::Request& req, httplib::Response& res);
  void HandleReady(httplib::Response& res);
  void Audit(const char* action, bool ok, std::optional<unsigned int> uid = std::nullopt,
             const std::string& user_name = {});
  // The session of the request; on failure the error is already sent.
  std::optional<Session> Authenticate(const httplib::Request& req, httplib::Response& res,
                                      bool state_changing);

  const Settings& settings_;
  const ModuleSet& modules_;
  UserStore& users_;
  AccessLog& log_;
  std::filesystem::path web_root_;
  std::string apis_reply_;
  std::unique_ptr<Http> http_;
  Operations ops_;
  std::atomic<int> busy_workers_{0};
};

}  // namespace tarn::host

#endif  // TARN_HOST_SERVER_H_
