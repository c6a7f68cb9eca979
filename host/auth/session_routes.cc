/*
 * Finds the session a request names and serves login, logout and the session's description.
 * Credentials::Of picks the token from the request's head; Authenticate turns it into a Session or
 * sends the error itself, so its caller must stop on nullopt. Login goes through the throttle, the
 * password check and the start of a session in that order, and a try the throttle lets begin ends
 * in Succeeded, in Undecided or in a failure left counted. The user found is written to the
 * request context.
 */
#include "host/auth/session_routes.h"

#include <sodium.h>
#include <strings.h>

#include <algorithm>

#include "host/api/reply.h"
#include "host/api/request_context.h"
#include "host/api/wire.h"

namespace tarn::host {
namespace {

constexpr const char* kSessionCookie = "tarn_session";
constexpr const char* kRequestHeader = "X-TARN-Request";

// True for Content-Type application/json, with or without parameters.
bool IsJsonContent(const http::Request& req) {
  std::string_view type = req.HeaderValue("Content-Type");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  // The length is compared first because `type` is not null-terminated and a longer name such as
  // application/jsonp must not match. "application/json ; charset=utf-8" passes once cut and
  // trimmed.
  return type.size() == 16 && strncasecmp(type.data(), "application/json", 16) == 0;
}

// An empty token with a `max_age` of 0 makes the browser drop the cookie. Secure is added only for
// HTTPS, since a browser would not keep such a cookie from a plain HTTP reply.
std::string SessionCookie(std::string_view token, int64_t max_age, bool secure) {
  std::string cookie = std::string(kSessionCookie) + "=" + std::string(token) +
                       "; HttpOnly; SameSite=Strict; Path=/; Max-Age=" + std::to_string(max_age);
  if (secure) cookie += "; Secure";
  return cookie;
}

}  // namespace

Credentials Credentials::Of(const http::Request& req) {
  Credentials c;
  const std::string_view authorization = req.HeaderValue("Authorization");
  // An Authorization header settles the matter whatever its scheme, and the cookie is not
  // consulted after it. Authenticate asks for the request header only on cookie credentials, so
  // falling back to the cookie under kBearer would skip that check.
  if (!authorization.empty()) {
    c.via = Via::kBearer;
    constexpr std::string_view kScheme = "Bearer ";
    if (authorization.size() > kScheme.size() &&
        strncasecmp(authorization.data(), kScheme.data(), kScheme.size()) == 0) {
      c.token = authorization.substr(kScheme.size());
    }
    return c;
  }
  std::string_view cookie = req.Cookie(kSessionCookie);
  if (!cookie.empty()) {
    c.via = Via::kCookie;
    c.token = cookie;
  }
  return c;
}

// `throttle_` is built from `options_`, since `options` has been moved from by then; this needs
// `options_` declared before `throttle_`.
SessionRoutes::SessionRoutes(UserStore& users, const http::ProxyTrust& trust, Options options)
    : users_(users), trust_(trust), options_(std::move(options)), throttle_(options_.throttle) {}

std::optional<Session> SessionRoutes::Authenticate(const http::Request& req, http::Response& res,
                                                   bool state_changing) {
  Credentials credentials = Credentials::Of(req);
  if (credentials.via == Credentials::Via::kNone) {
    SendHostError(res, HostError::kNotLoggedIn);
    return std::nullopt;
  }
  // Refused before the store is asked. A bearer token is exempt because a browser does not attach
  // it by itself.
  if (credentials.via == Credentials::Via::kCookie && state_changing &&
      req.HeaderValue(kRequestHeader) != "1") {
    SendHostError(res, HostError::kMissingRequestHeader);
    return std::nullopt;
  }
  Result<Session> session = users_.FindSession(credentials.token);
  if (!session.ok()) {
    // A store that does not answer says nothing about the session: the
    // client is not told it is logged out.
    SendHostError(res, session.status().IsUnavailable() ? HostError::kStoreUnavailable
                                                        : HostError::kNotLoggedIn);
    return std::nullopt;
  }
  CurrentContext().uid = session->uid;
  CurrentContext().user_name = session->username;
  return std::move(session).value();
}

void SessionRoutes::Login(const http::Request& req, http::Response& res) {
  // Login sets the session cookie, so a cross-site form must not be able to
  // log a browser in: it can send neither the request header nor a JSON
  // content type.
  if (req.HeaderValue(kRequestHeader) != "1" && !IsJsonContent(req)) {
    SendHostError(res, HostError::kMissingRequestHeader);
    return;
  }
  auto decoded = DecodeLoginRequest(req.body);
  if (auto* failure = std::get_if<DecodeFailure>(&decoded)) {
    SendHostError(res, failure->error, failure->detail);
    return;
  }
  LoginRequest& login = std::get<LoginRequest>(decoded);
  // A throttled try is refused before its password is hashed; one that goes
  // ahead counts as failed unless it succeeds.
  const std::string& client = CurrentContext().client;
  if (const auto wait = throttle_.Begin(login.username, client); wait.count() > 0) {
    sodium_memzero(login.password.data(), login.password.size());
    // Rounded up, as Retry-After takes whole seconds: 300 ms becomes 1, 1200 ms becomes 2.
    // Rounding down would invite a try that is still refused.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
    res.SetHeader("Retry-After", std::to_string(std::max<int64_t>(seconds, 1)));
    SendHostError(res, HostError::kTooManyLogins);
    return;
  }
  Result<User> user = users_.CheckPassword(login.username, login.password);
  sodium_memzero(login.password.data(), login.password.size());
  if (!user.ok() && !user.status().IsNotFound()) {
    // Not the caller's failure: the user database did not answer.
    throttle_.Undecided(login.username, client);
    Audit("login", false);
    SendHostError(res, HostError::kStoreUnavailable);
    return;
  }
  // Only NotFound is left here, taken as a failed login. The failure Begin counted stands, so the
  // throttle is not called.
  if (!user.ok()) {
    Audit("login", false);
    // The delay is the server's: it holds the reply, not a worker.
    res.hold = options_.failure_delay;
    SendHostError(res, HostError::kLoginFailed);
    return;
  }
  // The password was right, so the throttle hears of it even if starting the session fails below.
  throttle_.Succeeded(login.username, client);
  Result<NewSession> created = users_.StartSession(*user, options_.session_ttl);
  if (!created.ok()) {
    Audit("login", false, user->uid, user->name);
    SendHostError(res, HostError::kInternal);
    return;
  }
  Audit("login", true, user->uid, user->name);
  CurrentContext().uid = user->uid;
  CurrentContext().user_name = user->name;
  Json::Value data(Json::objectValue);
  data["token"] = created->token;
  data["uid"] = created->session.uid;
  data["username"] = created->session.username;
  data["expires_at"] = static_cast<Json::Int64>(created->session.expires_at);
  // The page shows the operator's view only to operators (who alone are
  // served it).
  Result<bool> is_operator = users_.IsOperator(created->session.uid);
  // An error from the store counts as not being an operator, and the login still succeeds.
  data["operator"] = is_operator.ok() && *is_operator;
  res.SetHeader("Set-Cookie", SessionCookie(created->token, options_.session_ttl.count(),
                                            trust_.ReachedOverHttps(req)));
  SendJson(res, 200, EncodeSuccess(std::move(data)), 0);
}

void SessionRoutes::Logout(const http::Request& req, http::Response& res) {
  const bool ended = users_.EndSession(Credentials::Of(req).token).ok();
  Audit("logout", ended);
  // Name and path are those of the cookie Login set; a browser replaces a cookie only when they
  // agree.
  res.SetHeader("Set-Cookie", SessionCookie("", 0, trust_.ReachedOverHttps(req)));
  SendJson(res, 200, EncodeSuccess(Json::Value()), 0);
}

void SessionRoutes::Describe(const Session& session, http::Response& res) {
  Json::Value data(Json::objectValue);
  data["uid"] = session.uid;
  data["username"] = session.username;
  data["expires_at"] = static_cast<Json::Int64>(session.expires_at);
  Result<bool> is_operator = users_.IsOperator(session.uid);
  data["operator"] = is_operator.ok() && *is_operator;
  SendJson(res, 200, EncodeSuccess(std::move(data)), 0);
}

void SessionRoutes::Audit(const char* action, bool ok, std::optional<unsigned int> uid,
                          const std::string& user_name) {
  if (options_.audit) options_.audit(action, ok, uid, user_name);
}

}  // namespace tarn::host
