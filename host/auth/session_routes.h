// The routes that start, end and show a login session, and the check every
// route that needs a session makes:
//   POST /webapi/auth/login    {"username", "password"} -> session token
//   POST /webapi/auth/logout   ends the calling session
//   GET  /webapi/auth/session  the calling session's user
//
// A session is named by `Authorization: Bearer TOKEN` or by the cookie
// tarn_session. A POST that relies on the cookie must carry
// `X-TARN-Request: 1`, which a cross-site form cannot send; login, which
// sets the cookie, must carry that header or `Content-Type:
// application/json`. Replies are sent with reply.h, so the access log sees
// their codes; the user of a session found goes into the request context.
#ifndef TARN_HOST_AUTH_SESSION_ROUTES_H_
#define TARN_HOST_AUTH_SESSION_ROUTES_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/auth/login_throttle.h"
#include "host/auth/users.h"
#include "host/http/client_address.h"
#include "host/http/http.h"

namespace tarn::host {

// How a request names its session, as its head shows it: no store is asked.
struct Credentials {
  enum class Via { kNone, kBearer, kCookie };
  Via via = Via::kNone;
  // The token named; empty for an Authorization header of another scheme.
  // Points into the request, which must outlive it.
  std::string_view token;

  static Credentials Of(const http::Request& request);
};

// Thread-safe: the routes may run on several workers at once. The user
// store and the proxy trust must outlive it.
class SessionRoutes {
 public:
  struct Options {
    std::chrono::seconds session_ttl{0};
    // How long a failed login's reply is held (by the server, not a thread).
    std::chrono::milliseconds failure_delay{0};
    LoginThrottle::Policy throttle;
    // Records an audit row: the action ("login", "logout"), whether it
    // succeeded, and its user when the route knows it (else the request
    // context's). May be empty.
    std::function<void(const char* action, bool ok, std::optional<unsigned int> uid,
                       const std::string& user_name)>
        audit;
  };

  SessionRoutes(UserStore& users, const http::ProxyTrust& trust, Options options);
  SessionRoutes(const SessionRoutes&) = delete;
  SessionRoutes& operator=(const SessionRoutes&) = delete;

  // The session `request` names. On failure the error reply is already in
  // `response` (8005, 8007 for a cookie-authenticated state-changing
  // request without the request header, 8014 when the store does not
  // answer) and nullopt is returned. On success the session's user is the
  // request context's.
  std::optional<Session> Authenticate(const http::Request& request, http::Response& response,
                                      bool state_changing);

  // The routes' handlers. Logout and Describe take the session Authenticate
  // found for the request.
  void Login(const http::Request& request, http::Response& response);
  void Logout(const http::Request& request, http::Response& response);
  void Describe(const Session& session, http::Response& response);

 private:
  void Audit(const char* action, bool ok, std::optional<unsigned int> uid = std::nullopt,
             const std::string& user_name = {});

  UserStore& users_;
  const http::ProxyTrust& trust_;
  const Options options_;
  LoginThrottle throttle_;
};

}  // namespace tarn::host

#endif  // TARN_HOST_AUTH_SESSION_ROUTES_H_
