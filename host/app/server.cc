#include "host/app/server.h"

#include <sodium.h>
#include <strings.h>

#include <cstdio>
#include <ctime>

#include "host/api/handler_call.h"
#include "host/api/request_context.h"
#include "host/api/wire.h"
#include "host/http/static_files.h"
#include "host/link/network_list.h"
#include "json/text_writer.h"
#include "storage/engine.h"

namespace tarn::host {
namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kSessionCookie = "tarn_session";
constexpr const char* kRequestHeader = "X-TARN-Request";

// What the access log needs to know about the request a worker thread is
// serving. The routes fill it in; Done, which the HTTP server calls on the
// same thread once the reply is written, reads and clears it.
struct RequestInfo {
  bool started = false;
  std::chrono::steady_clock::time_point start;
  std::string api;
  std::optional<int32_t> version;
  std::string method;
  std::optional<unsigned int> uid;
  int code = 0;
  const char* api_outcome = nullptr;   // set once a module's handler was called
  const char* link_outcome = nullptr;  // set when a link callback ended
  BatchFailures batch;                 // failed entries of a batch reply
};

RequestInfo& CurrentRequest() {
  thread_local RequestInfo info;
  return info;
}

void SendJson(http::Response& res, int status, std::string body, int code) {
  res.status = status;
  res.SetHeader("Cache-Control", "no-store");
  res.SetContent(std::move(body), kJson);
  CurrentRequest().code = code;
}

void SendHostError(http::Response& res, HostError error, std::string_view detail = {}) {
  SendJson(res, HttpStatus(error), EncodeHostError(error, detail), Code(error));
}

// `text` fit for one log line: control characters replaced, length capped.
std::string OneLine(std::string_view text) {
  constexpr size_t kMax = 512;
  std::string line(text.substr(0, kMax));
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  if (text.size() > kMax) line += "...";
  return line;
}

// True for Content-Type application/json, with or without parameters.
bool IsJsonContent(const http::Request& req) {
  std::string_view type = req.HeaderValue("Content-Type");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return type.size() == 16 && strncasecmp(type.data(), "application/json", 16) == 0;
}

// The metrics label of a path: one of a fixed set, never client text.
const char* RouteOf(const http::Request& req) {
  static const char* const kRoutes[] = {"/webapi/entry",
                                        "/webapi/auth/login",
                                        "/webapi/auth/logout",
                                        "/webapi/auth/session",
                                        "/webapi/apis",
                                        "/webapi/networks",
                                        "/webapi/accounts",
                                        "/healthz",
                                        "/readyz",
                                        "/metrics"};
  for (const char* route : kRoutes) {
    if (req.path == route) return route;
  }
  return req.method == "GET" || req.method == "HEAD" ? "static" : "other";
}

// Starts the thread's record of a request, and the reply's default headers.
void StartRequest(const http::Request& req, http::Response& res) {
  RequestContext& context = CurrentContext();
  context = RequestContext{};
  context.request_id = MakeRequestId(std::string(req.HeaderValue("X-Request-Id")));
  context.client = req.remote_addr;
  RequestInfo& info = CurrentRequest();
  info = RequestInfo{};
  info.started = true;
  info.start = std::chrono::steady_clock::now();
  res.headers.reserve(6);
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetHeader("Referrer-Policy", "no-referrer");
  res.SetHeader("X-Request-Id", context.request_id);
}

std::string SessionCookie(std::string_view token, int64_t max_age, bool secure) {
  std::string cookie = std::string(kSessionCookie) + "=" + std::string(token) +
                       "; HttpOnly; SameSite=Strict; Path=/; Max-Age=" + std::to_string(max_age);
  if (secure) cookie += "; Secure";
  return cookie;
}

LoginThrottle::Policy ThrottlePolicy(const Settings& settings) {
  LoginThrottle::Policy policy;
  policy.pair_failures = settings.login_attempts;
  return policy;
}

}  // namespace

struct Server::Credentials {
  enum class Via { kNone, kBearer, kCookie };
  Via via = Via::kNone;
  std::string_view token;

  static Credentials Of(const http::Request& req) {
    Credentials c;
    const std::string_view authorization = req.HeaderValue("Authorization");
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
};

namespace {

http::ServerOptions HttpOptions(const Settings& settings) {
  http::ServerOptions options;
  options.address = settings.address;
  options.port = settings.port;
  options.loop_threads = settings.loop_threads;
  options.workers = settings.threads;
  options.queue_limit = static_cast<size_t>(settings.queue_limit);
  options.keep_alive_requests = settings.keep_alive_requests;
  options.keep_alive_timeout = settings.keep_alive_timeout;
  options.header_timeout = settings.header_timeout;
  options.body_timeout = settings.body_timeout;
  options.max_body_bytes = static_cast<size_t>(settings.max_body_bytes);
  return options;
}

}  // namespace

Server::Server(const Settings& settings, const ModuleSet& modules, UserStore& users, AccessLog& log,
               const service::NetworkCatalogue& networks)
    : settings_(settings),
      local_stores_(!storage::IsPostgresUri(settings.token_database) &&
                    !storage::IsPostgresUri(settings.host_database)),
      modules_(modules),
      users_(users),
      log_(log),
      site_(settings.web_root),
      networks_reply_(NetworkListReply(networks, &site_)),
      links_(networks,
             LinkHooks{
                 [](const http::Request& req) { return std::string(Credentials::Of(req).token); },
                 [this](const std::string& token) -> std::optional<Session> {
                   Result<Session> session = users_.FindSession(token);
                   if (!session.ok()) return std::nullopt;
                   return std::move(session).value();
                 },
                 [this](const http::Request& req) { return trust_.ReachedOverHttps(req); }, &users,
                 std::chrono::seconds(settings.link_state_ttl),
                 [this](const LinkReport& report) { NoteLink(report); }}),
      trust_(settings.trusted_proxies, settings.public_url),
      throttle_(ThrottlePolicy(settings)),
      http_(HttpOptions(settings), *this) {
  Json::Value apis(Json::arrayValue);
  for (const ServedMethod& served : modules.List()) {
    Json::Value row(Json::objectValue);
    row["api"] = served.api;
    row["version"] = served.version;
    row["method"] = served.method;
    apis.append(std::move(row));
  }
  Json::Value data(Json::objectValue);
  data["apis"] = std::move(apis);
  apis_reply_ = EncodeSuccess(std::move(data));
}

Server::~Server() = default;

Result<int> Server::Bind() { return http_.Bind(); }

Status Server::Run() { return http_.Run(); }

void Server::Stop() { http_.Stop(); }

size_t Server::BodyLimit(const http::Request& head) {
  // Nothing that comes before a login may cost more than a few KiB: the
  // login itself, and any request that names no session at all. (Whether a
  // named session is live is known only once a worker has asked the store.)
  if (head.method == "POST" &&
      (head.path == "/webapi/auth/login" || Credentials::Of(head).via == Credentials::Via::kNone)) {
    return static_cast<size_t>(settings_.max_login_body_bytes);
  }
  return static_cast<size_t>(settings_.max_body_bytes);
}

bool Server::ServeOnLoop(const http::Request& req) {
  if (req.method != "GET" && req.method != "HEAD") return false;
  const std::string& path = req.path;
  return path == "/healthz" || path == "/readyz" || path == "/metrics" || path == "/webapi/apis" ||
         path == "/webapi/networks";
}

// API calls are mostly quick when the stores are local files; the rest
// (logins, which hash passwords; links, which call networks) and every call
// that waits on PostgreSQL go to the pool.
bool Server::ServeInline(const http::Request& req) {
  return local_stores_ && req.method == "POST" && req.path == "/webapi/entry";
}

void Server::Serve(const http::Request& req, http::Response& res) {
  StartRequest(req, res);
  CurrentContext().client = trust_.ClientAddress(req);
  try {
    Route(req, res);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarn-host: internal error: %s\n", OneLine(e.what()).c_str());
    SendHostError(res, HostError::kInternal);
  }
}

void Server::Route(const http::Request& req, http::Response& res) {
  const std::string& path = req.path;
  if (req.method == "POST") {
    if (path == "/webapi/entry") return HandleEntry(req, res);
    if (path == "/webapi/auth/login") return HandleLogin(req, res);
    if (path == "/webapi/auth/logout") return HandleLogout(req, res);
    return SendHostError(res, HostError::kNotFound);
  }
  if (req.method != "GET" && req.method != "HEAD") return SendHostError(res, HostError::kNotFound);
  if (path == "/webapi/auth/session") return HandleSession(req, res);
  if (path == "/webapi/apis") return SendJson(res, 200, apis_reply_, 0);
  if (path == "/webapi/networks") return SendJson(res, 200, networks_reply_, 0);
  if (path == "/webapi/accounts") return HandleAccounts(req, res);
  if (links_.Serve(req, res)) return;
  if (path.rfind("/webapi/", 0) == 0) return SendHostError(res, HostError::kNotFound);
  if (path == "/healthz") return SendJson(res, 200, R"({"status":"ok"})", 0);
  if (path == "/readyz") return HandleReady(res);
  if (path == "/metrics" && settings_.metrics) {
    res.status = 200;
    res.SetHeader("Cache-Control", "no-store");
    res.SetContent(ops_.metrics ? ops_.metrics->Render() : std::string(),
                   "text/plain; version=0.0.4; charset=utf-8");
    return;
  }
  HandleStatic(req, res);
}

// Requests the HTTP server refused get the same envelope as every other
// error, with the server's status.
void Server::Refuse(const http::Request& req, http::Response& res) {
  const int status = res.status;
  StartRequest(req, res);
  if (status == 503) {
    res.SetHeader("Retry-After", "1");
    return SendHostError(res, HostError::kBusy);
  }
  SendHostError(res, status == 413 ? HostError::kBodyTooLarge : HostError::kBadHttpRequest);
  res.status = status;
}

void Server::Done(const http::Request& req, const http::Response& res) {
  RequestInfo& info = CurrentRequest();
  AccessRecord record;
  record.http_method = req.method;
  record.path = req.path;
  record.api = info.api;
  record.version = info.version;
  record.method = info.method;
  record.uid = info.uid;
  record.status = res.status;
  record.code = info.code;
  if (info.started) record.duration = std::chrono::steady_clock::now() - info.start;
  record.request_id = CurrentContext().request_id;
  record.network_status = CurrentContext().network_status;
  record.network_reason = CurrentContext().network_reason;
  if (info.link_outcome) record.link_outcome = info.link_outcome;
  record.failed_entries = info.batch.failed;
  record.failed_codes = info.batch.codes;
  log_.Write(record);
  if (ops_.metrics) {
    ops_.metrics->ObserveHttp(RouteOf(req), res.status);
    if (info.api_outcome) {
      ops_.metrics->ObserveApi(info.api, info.method, info.api_outcome,
                               std::chrono::duration<double>(record.duration).count());
    }
  }
  info = RequestInfo{};
  CurrentContext() = RequestContext{};
}

std::optional<Session> Server::Authenticate(const http::Request& req, http::Response& res,
                                            bool state_changing) {
  Credentials credentials = Credentials::Of(req);
  if (credentials.via == Credentials::Via::kNone) {
    SendHostError(res, HostError::kNotLoggedIn);
    return std::nullopt;
  }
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
  CurrentRequest().uid = session->uid;
  CurrentContext().uid = session->uid;
  CurrentContext().user_name = session->username;
  return std::move(session).value();
}

void Server::HandleEntry(const http::Request& req, http::Response& res) {
  std::optional<Session> session = Authenticate(req, res, /*state_changing=*/true);
  if (!session) return;

  auto decoded = DecodeEntryRequest(req.body, static_cast<size_t>(settings_.max_json_elements));
  if (auto* failure = std::get_if<DecodeFailure>(&decoded)) {
    SendHostError(res, failure->error, failure->detail);
    return;
  }
  EntryRequest& call = std::get<EntryRequest>(decoded);
  RequestInfo& info = CurrentRequest();
  info.api = call.api;
  info.version = call.version;
  info.method = call.method;

  ModuleSet::Miss miss = ModuleSet::Miss::kNone;
  APIHandler handler = modules_.Find(call.api, call.version, call.method, &miss);
  if (handler == nullptr) {
    SendHostError(res, miss == ModuleSet::Miss::kUnknownApi      ? HostError::kUnknownApi
                       : miss == ModuleSet::Miss::kUnknownMethod ? HostError::kUnknownMethod
                                                                 : HostError::kUnknownVersion);
    return;
  }

  // One deadline for every network call the request makes, counted from
  // its arrival.
  const auto deadline = info.start + std::chrono::milliseconds(settings_.request_deadline_ms);
  CallOutcome outcome = CallHandler(handler, call.params, session->uid, deadline);
  info.batch = std::move(outcome.batch);
  info.api_outcome = outcome.kind == CallOutcome::Kind::kSuccess ? "success"
                     : outcome.kind == CallOutcome::Kind::kError ? "error"
                                                                 : "failed";
  if (outcome.extra_replies > 0) {
    std::fprintf(stderr,
                 "tarn-host: handler of %s version %d %s replied %d extra time(s); ignored\n",
                 call.api.c_str(), call.version, call.method.c_str(), outcome.extra_replies);
  }
  switch (outcome.kind) {
    case CallOutcome::Kind::kSuccess:
      SendJson(res, 200, std::move(outcome.reply), 0);
      return;
    case CallOutcome::Kind::kError: {
      // What a network answered goes beside the module's reply, which
      // stays exactly as the handler made it.
      const RequestContext& context = CurrentContext();
      const std::string reason = NetworkReasonValue(context.network_status, context.network_reason);
      if (!reason.empty()) res.SetHeader(kNetworkReasonHeader, reason);
      SendJson(res, 200, std::move(outcome.reply), outcome.code);
      return;
    }
    case CallOutcome::Kind::kThrew:
      std::fprintf(stderr, "tarn-host: handler of %s version %d %s threw: %s\n", call.api.c_str(),
                   call.version, call.method.c_str(), OneLine(outcome.thrown).c_str());
      SendHostError(res, HostError::kHandlerFailed);
      return;
    case CallOutcome::Kind::kNoReply:
      std::fprintf(stderr, "tarn-host: handler of %s version %d %s made no reply\n",
                   call.api.c_str(), call.version, call.method.c_str());
      SendHostError(res, HostError::kNoReply);
      return;
  }
}

void Server::HandleLogin(const http::Request& req, http::Response& res) {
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
  if (!user.ok()) {
    Audit("login", false);
    // The delay is the server's: it holds the reply, not a worker.
    res.hold = std::chrono::milliseconds(settings_.login_failure_delay_ms);
    SendHostError(res, HostError::kLoginFailed);
    return;
  }
  throttle_.Succeeded(login.username, client);
  Result<NewSession> created =
      users_.StartSession(*user, std::chrono::seconds(settings_.session_ttl));
  if (!created.ok()) {
    Audit("login", false, user->uid, user->name);
    SendHostError(res, HostError::kInternal);
    return;
  }
  Audit("login", true, user->uid, user->name);
  CurrentRequest().uid = user->uid;
  Json::Value data(Json::objectValue);
  data["token"] = created->token;
  data["uid"] = created->session.uid;
  data["username"] = created->session.username;
  data["expires_at"] = static_cast<Json::Int64>(created->session.expires_at);
  res.SetHeader("Set-Cookie",
                SessionCookie(created->token, settings_.session_ttl, trust_.ReachedOverHttps(req)));
  SendJson(res, 200, EncodeSuccess(std::move(data)), 0);
}

void Server::HandleLogout(const http::Request& req, http::Response& res) {
  std::optional<Session> session = Authenticate(req, res, /*state_changing=*/true);
  if (!session) return;
  const bool ended = users_.EndSession(Credentials::Of(req).token).ok();
  Audit("logout", ended);
  res.SetHeader("Set-Cookie", SessionCookie("", 0, trust_.ReachedOverHttps(req)));
  SendJson(res, 200, EncodeSuccess(Json::Value()), 0);
}

void Server::HandleSession(const http::Request& req, http::Response& res) {
  std::optional<Session> session = Authenticate(req, res, /*state_changing=*/false);
  if (!session) return;
  Json::Value data(Json::objectValue);
  data["uid"] = session->uid;
  data["username"] = session->username;
  data["expires_at"] = static_cast<Json::Int64>(session->expires_at);
  SendJson(res, 200, EncodeSuccess(std::move(data)), 0);
}

// How far back the unlinks shown go.
constexpr int64_t kUnlinkWindowSeconds = 24 * 60 * 60;

void Server::HandleAccounts(const http::Request& req, http::Response& res) {
  std::optional<Session> session = Authenticate(req, res, /*state_changing=*/false);
  if (!session) return;
  std::vector<service::AccountSummary> accounts;
  std::vector<service::UnlinkSummary> unlinks;
  const int64_t since = static_cast<int64_t>(std::time(nullptr)) - kUnlinkWindowSeconds;
  if (ops_.accounts) {
    Result<std::vector<service::AccountSummary>> listed = ops_.accounts->Accounts(session->uid);
    if (!listed.ok()) return SendHostError(res, HostError::kInternal);
    Result<std::vector<service::UnlinkSummary>> recent =
        ops_.accounts->RecentUnlinks(session->uid, since);
    if (!recent.ok()) return SendHostError(res, HostError::kInternal);
    accounts = std::move(listed).value();
    unlinks = std::move(recent).value();
  }
  Json::Value linked(Json::arrayValue);
  for (const service::AccountSummary& account : accounts) {
    Json::Value entry(Json::objectValue);
    entry["social_type"] = account.social_type;
    entry["social_id"] = account.social_id;
    entry["name"] = account.name;
    entry["state"] = account.attention.needed() ? "needs_attention" : "linked";
    if (account.attention.needed()) {
      Json::Value reason(Json::objectValue);
      reason["code"] = account.attention.code;
      if (account.attention.status != 0) reason["status"] = account.attention.status;
      if (!account.attention.detail.empty()) reason["detail"] = account.attention.detail;
      entry["reason"] = std::move(reason);
    }
    entry["linked_at"] = static_cast<Json::Int64>(account.linked_at);
    entry["last_used_at"] = static_cast<Json::Int64>(account.last_used_at);
    linked.append(std::move(entry));
  }
  Json::Value unlinked(Json::arrayValue);
  for (const service::UnlinkSummary& unlink : unlinks) {
    Json::Value entry(Json::objectValue);
    entry["social_type"] = unlink.social_type;
    entry["at"] = static_cast<Json::Int64>(unlink.at);
    entry["revocation"] = service::RevocationName(unlink.revocation);
    unlinked.append(std::move(entry));
  }
  Json::Value data(Json::objectValue);
  data["accounts"] = std::move(linked);
  data["unlinked"] = std::move(unlinked);
  SendJson(res, 200, EncodeSuccess(std::move(data)), 0);
}

void Server::Audit(const char* action, bool ok, std::optional<unsigned int> uid,
                   const std::string& user_name) {
  if (!ops_.audit) return;
  AuditEvent event;
  event.uid = uid;
  event.user_name = user_name;
  event.action = action;
  event.outcome = ok ? "success" : "failure";
  // Record says a row it could not store on standard error itself.
  ops_.audit->Record(std::move(event)).IgnoreError();
}

// A link callback's end: its outcome and its session's user on the access
// line, a count by network and outcome, and an audit row under the user
// whose link it was.
void Server::NoteLink(const LinkReport& report) {
  RequestInfo& info = CurrentRequest();
  const char* outcome = LinkOutcomeName(report.outcome);
  info.link_outcome = outcome;
  info.uid = report.session_uid;
  info.code = report.code;
  if (ops_.metrics) ops_.metrics->CountLinkOutcome(report.social_type, outcome);
  if (!ops_.audit) return;
  AuditEvent event;
  event.uid = report.uid;
  event.user_name = report.user_name;
  event.network = std::string(report.social_type);
  event.action = "link";
  event.outcome = outcome;
  // Record says a row it could not store on standard error itself.
  ops_.audit->Record(std::move(event)).IgnoreError();
}

void Server::HandleReady(http::Response& res) {
  std::string why;
  bool ready = true;
  if (modules_.List().empty()) {
    ready = false;
    why = "no module loaded";
  } else if (!http_.connection_stats().accepting) {
    ready = false;
    why = "new connections cannot be accepted: at the connection or descriptor limit";
  } else if (ops_.ready) {
    Status stores = ops_.ready();
    ready = stores.ok();
    why = stores.message();
  }
  Json::Value body(Json::objectValue);
  body["ready"] = ready;
  if (!ready) body["reason"] = OneLine(why);
  SendJson(res, ready ? 200 : 503, json::CompactJson(body), 0);
}

void Server::HandleStatic(const http::Request& req, http::Response& res) {
  if (!site_.Serve(req, res)) SendHostError(res, HostError::kNotFound);
}

}  // namespace tarn::host
