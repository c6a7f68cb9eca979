#include "host/app/server.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "host/api/handler_call.h"
#include "host/api/reply.h"
#include "host/api/request_context.h"
#include "host/api/wire.h"
#include "host/http/static_files.h"
#include "host/link/accounts_view.h"
#include "host/link/network_list.h"
#include "json/text_writer.h"
#include "storage/engine.h"

namespace tarn::host {
namespace {

// What the access log needs to know about the request a worker thread is
// serving, beside its context (request_context.h: the user, the reply's
// code). The routes fill it in; Done, which the HTTP server calls on the
// same thread once the reply is written, reads and clears it.
struct RequestInfo {
  bool started = false;
  std::chrono::steady_clock::time_point start;
  std::string api;
  std::optional<int32_t> version;
  std::string method;
  std::optional<unsigned int> link_uid;  // a link callback's session user
  const char* api_outcome = nullptr;     // set once a module's handler was called
  const char* link_outcome = nullptr;    // set when a link callback ended
  BatchFailures batch;                   // failed entries of a batch reply
};

// One record per thread, so it is valid only while the thread works on a single request from
// StartRequest through Done.
RequestInfo& CurrentRequest() {
  thread_local RequestInfo info;
  return info;
}

// `text` fit for one log line: control characters replaced, length capped.
std::string OneLine(std::string_view text) {
  constexpr size_t kMax = 512;
  // The cut comes first, so the loop never walks more than 512 bytes. A text of 600 bytes ends up
  // as 512 bytes plus "...", 515 in all.
  std::string line(text.substr(0, kMax));
  for (char& c : line) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // replaced too, ruining UTF-8 text. A newline (0x0a) becomes '?', so one message cannot pose
    // as two log lines.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  if (text.size() > kMax) line += "...";
  return line;
}

// Starts the thread's record of a request, and the reply's default headers.
void StartRequest(const http::Request& req, http::Response& res) {
  RequestContext& context = CurrentContext();
  // Both records are reset before they are filled, so nothing from an earlier request on this
  // thread can show up in this one.
  context = RequestContext{};
  context.request_id = MakeRequestId(std::string(req.HeaderValue("X-Request-Id")));
  // The address of the direct peer. Serve replaces it with the one trust_ works out; for refused
  // requests it stays as it is.
  context.client = req.remote_addr;
  RequestInfo& info = CurrentRequest();
  info = RequestInfo{};
  info.started = true;
  // Also the base of the deadline HandleEntry gives to a module's handler, not just of the logged
  // duration.
  info.start = std::chrono::steady_clock::now();
  res.headers.reserve(6);
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetHeader("Referrer-Policy", "no-referrer");
  res.SetHeader("X-Request-Id", context.request_id);
}

SessionRoutes::Options SessionOptions(const Settings& settings,
                                      decltype(SessionRoutes::Options::audit) audit) {
  SessionRoutes::Options options;
  options.audit = std::move(audit);
  options.session_ttl = std::chrono::seconds(settings.session_ttl);
  options.failure_delay = std::chrono::milliseconds(settings.login_failure_delay_ms);
  options.throttle.pair_failures = settings.login_attempts;
  return options;
}

http::ServerOptions HttpOptions(const Settings& settings) {
  http::ServerOptions options;
  options.address = settings.address;
  options.port = settings.port;
  options.loop_threads = settings.loop_threads;
  options.workers = settings.threads;
  // The signed settings become size_t here and below, so they must not be negative: -1 would turn
  // into the largest possible limit.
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
      sessions_(users, trust_,
                SessionOptions(
                    settings,
                    [this](const char* action, bool ok, std::optional<unsigned int> uid,
                           const std::string& user_name) { Audit(action, ok, uid, user_name); })),
      routes_(Routes()),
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

// The one route table. The first row that matches serves; a request no row
// matches is 8011, on the pool.
std::vector<Server::Route> Server::Routes() {
  using Request = http::Request;
  using Response = http::Response;
  const auto fixed = [](const std::string& reply) {
    return
        [&reply](const Request&, Response& res, const Session*) { SendJson(res, 200, reply, 0); };
  };
  const auto not_found = [](const Request&, Response& res, const Session*) {
    SendHostError(res, HostError::kNotFound);
  };
  // An operator's route: the handler runs only for an operator's session.
  using Handle = std::function<void(const Request&, Response&, const Session&)>;
  const auto operator_only = [this](Handle handle) {
    return [this, handle = std::move(handle)](const Request& req, Response& res,
                                              const Session* session) {
      if (OperatorOnly(*session, res)) handle(req, res, *session);
    };
  };
  const auto admin_not_found = [](const Request&, Response& res, const Session&) {
    SendHostError(res, HostError::kNotFound);
  };
  // {method, path, prefix, labelled, runs, session, body, handle}
  return {
      {"POST", "/webapi/entry", false, true, Runs::kInline, true, Body::kCall,
       [this](const Request& req, Response& res, const Session* session) {
         HandleEntry(req, res, *session);
       }},
      {"POST", "/webapi/auth/login", false, true, Runs::kPool, false, Body::kLogin,
       [this](const Request& req, Response& res, const Session*) { sessions_.Login(req, res); }},
      {"POST", "/webapi/auth/logout", false, true, Runs::kPool, true, Body::kCall,
       [this](const Request& req, Response& res, const Session*) { sessions_.Logout(req, res); }},
      {"GET", "/webapi/auth/session", false, true, Runs::kPool, true, Body::kCall,
       [this](const Request&, Response& res, const Session* session) {
         sessions_.Describe(*session, res);
       }},
      {"GET", "/webapi/apis", false, true, Runs::kLoop, false, Body::kCall, fixed(apis_reply_)},
      {"GET", "/webapi/networks", false, true, Runs::kLoop, false, Body::kCall,
       fixed(networks_reply_)},
      {"GET", "/webapi/accounts", false, true, Runs::kPool, true, Body::kCall,
       [this](const Request&, Response& res, const Session* session) {
         ServeAccountsView(ops_.accounts, *session, res);
       }},
      // The operator's view (host/link/admin_view.h); every other path under
      // /webapi/admin/ is refused to all but operators too.
      {"GET", "/webapi/admin/summary", false, true, Runs::kPool, true, Body::kCall,
       operator_only([this](const Request&, Response& res, const Session&) {
         ServeAdminSummary(Admin(), res);
       })},
      {"GET", "/webapi/admin/attention", false, true, Runs::kPool, true, Body::kCall,
       operator_only([this](const Request& req, Response& res, const Session&) {
         ServeAdminList(Admin(), AdminList::kAttention, req, res);
       })},
      {"GET", "/webapi/admin/revocations", false, true, Runs::kPool, true, Body::kCall,
       operator_only([this](const Request& req, Response& res, const Session&) {
         ServeAdminList(Admin(), AdminList::kRevocations, req, res);
       })},
      {"GET", "/webapi/admin/users/", true, false, Runs::kPool, true, Body::kCall,
       operator_only([this](const Request& req, Response& res, const Session&) {
         const std::optional<std::string_view> name = AdminAccountsUser(req.path);
         if (!name) return SendHostError(res, HostError::kNotFound);
         ServeAdminAccounts(Admin(), *name, res);
       })},
      {"POST", "/webapi/admin/unlink", false, true, Runs::kPool, true, Body::kCall,
       operator_only([this](const Request& req, Response& res, const Session&) {
         ServeAdminUnlink(Admin(), req, res);
       })},
      {"POST", "/webapi/admin/retry", false, true, Runs::kPool, true, Body::kCall,
       operator_only([this](const Request& req, Response& res, const Session&) {
         ServeAdminRetry(Admin(), req, res);
       })},
      {"GET", "/webapi/admin/", true, false, Runs::kPool, true, Body::kCall,
       operator_only(admin_not_found)},
      {"POST", "/webapi/admin/", true, false, Runs::kPool, true, Body::kCall,
       operator_only(admin_not_found)},
      // The link routes ask for the session themselves: a callback may come
      // without one.
      {"GET", "/webapi/link/", true, false, Runs::kPool, false, Body::kCall,
       [this](const Request& req, Response& res, const Session*) {
         if (!links_.Serve(req, res)) SendHostError(res, HostError::kNotFound);
       }},
      {"GET", "/webapi/", true, false, Runs::kPool, false, Body::kCall, not_found},
      {"GET", "/healthz", false, true, Runs::kLoop, false, Body::kCall,
       [](const Request&, Response& res, const Session*) {
         SendJson(res, 200, R"({"status":"ok"})", 0);
       }},
      {"GET", "/readyz", false, true, Runs::kLoop, false, Body::kCall,
       [this](const Request&, Response& res, const Session*) { HandleReady(res); }},
      {"GET", "/metrics", false, true, Runs::kLoop, false, Body::kCall,
       [this](const Request& req, Response& res, const Session*) { HandleMetrics(req, res); }},
      {"GET", "/", true, false, Runs::kPool, false, Body::kCall,
       [this](const Request& req, Response& res, const Session*) { HandleStatic(req, res); }},
  };
}

const Server::Route* Server::Find(const http::Request& req) const {
  const std::string_view method = req.method == "HEAD" ? std::string_view("GET") : req.method;
  for (const Route& route : routes_) {
    if (route.method != method) continue;
    if (route.prefix ? req.path.rfind(route.path, 0) == 0 : req.path == route.path) return &route;
  }
  return nullptr;
}

// The metrics label of a path: one of a fixed set, never client text.
std::string_view Server::Label(const http::Request& req) const {
  for (const Route& route : routes_) {
    if (route.labelled && req.path == route.path) return route.path;
  }
  return req.method == "GET" || req.method == "HEAD" ? "static" : "other";
}

Result<int> Server::Bind() { return http_.Bind(); }

Status Server::Run() { return http_.Run(); }

void Server::Stop() { http_.Stop(); }

size_t Server::BodyLimit(const http::Request& head) {
  // Nothing that comes before a login may cost more than a few KiB: the
  // login itself, and any request that names no session at all. (Whether a
  // named session is live is known before a larger body is read: ChecksHead.)
  const Route* route = Find(head);
  if ((route && route->body == Body::kLogin) ||
      (head.method == "POST" && Credentials::Of(head).via == Credentials::Via::kNone)) {
    return static_cast<size_t>(settings_.max_login_body_bytes);
  }
  return static_cast<size_t>(settings_.max_body_bytes);
}

// A body larger than what a request before a login may cost is read only
// once the session it names is known to be live: a made-up token is
// refused on its head, and takes no room among the large bodies. The check
// runs where the route's work would: on the loop's thread while quick when
// the session store is a local file (a lookup in memory), else on the pool.
http::Handler::HeadCheck Server::ChecksHead(const http::Request& head, size_t body_bytes) {
  if (body_bytes <= static_cast<size_t>(settings_.max_login_body_bytes)) return HeadCheck::kNone;
  const Route* route = Find(head);
  if (route == nullptr || !route->session) return HeadCheck::kNone;
  return local_stores_ ? HeadCheck::kInline : HeadCheck::kPool;
}

bool Server::Admit(const http::Request& head, http::Response& res) {
  StartRequest(head, res);
  CurrentContext().client = trust_.ClientAddress(head);
  try {
    if (sessions_.Authenticate(head, res, /*state_changing=*/head.method == "POST")) {
      // Served later, maybe on another thread, which starts its own record.
      CurrentRequest() = RequestInfo{};
      CurrentContext() = RequestContext{};
      return true;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarn-host: internal error: %s\n", OneLine(e.what()).c_str());
    SendHostError(res, HostError::kInternal);
  }
  return false;
}

bool Server::ServeOnLoop(const http::Request& req) {
  const Route* route = Find(req);
  return route && route->runs == Runs::kLoop;
}

// API calls are mostly quick: the stores are local files, or PostgreSQL's
// records are served from memory once they are current (Defer); one that
// waits on PostgreSQL has the loop run by another thread first
// (tarn::WillWait). The rest (logins, which hash passwords; links, which
// call networks) go to the pool.
bool Server::ServeInline(const http::Request& req) {
  const Route* route = Find(req);
  return route && route->runs == Runs::kInline;
}

// On PostgreSQL, a call waits until the records it reads are as new as
// when it arrived (service::ReadsBegan): on the loop, without a thread.
bool Server::Defer(const http::Request& req, std::function<void()> go_on) {
  if (local_stores_ || ops_.store == nullptr) return false;
  return ops_.store->WhenReadsCurrent(req.received, std::move(go_on));
}

void Server::Serve(const http::Request& req, http::Response& res) {
  StartRequest(req, res);
  CurrentContext().client = trust_.ClientAddress(req);
  // The records this request reads from a shared store are as new as
  // when it arrived, however long it waited for a worker.
  std::optional<service::ReadsBegan> began;
  if (req.received != std::chrono::steady_clock::time_point{}) began.emplace(req.received);
  try {
    Dispatch(req, res);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarn-host: internal error: %s\n", OneLine(e.what()).c_str());
    SendHostError(res, HostError::kInternal);
  }
}

void Server::Dispatch(const http::Request& req, http::Response& res) {
  const Route* route = Find(req);
  if (route == nullptr) return SendHostError(res, HostError::kNotFound);
  if (!route->session) return route->handle(req, res, nullptr);
  // A POST changes state: one authenticated by the cookie must show it is
  // no cross-site form.
  const std::optional<Session> session =
      sessions_.Authenticate(req, res, /*state_changing=*/req.method == "POST");
  if (!session) return;
  route->handle(req, res, &*session);
}

// Requests the HTTP server refused get the same envelope as every other
// error, with the server's status.
void Server::Refuse(const http::Request& req, http::Response& res) {
  // Saved first because SendHostError overwrites res.status. A refusal with 431, for instance,
  // gets the kBadHttpRequest body and then its 431 back at the end.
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
  const RequestContext& context = CurrentContext();
  AccessRecord record;
  record.http_method = req.method;
  record.path = req.path;
  record.api = info.api;
  record.version = info.version;
  record.method = info.method;
  // A link callback's line names the user of its session, not the flow's.
  record.uid = info.link_outcome ? info.link_uid : context.uid;
  record.status = res.status;
  record.code = context.code;
  if (info.started) record.duration = std::chrono::steady_clock::now() - info.start;
  record.request_id = context.request_id;
  record.network_status = context.network_status;
  record.network_reason = context.network_reason;
  if (info.link_outcome) record.link_outcome = info.link_outcome;
  record.failed_entries = info.batch.failed;
  record.failed_codes = info.batch.codes;
  log_.Write(record);
  if (ops_.metrics) {
    ops_.metrics->ObserveHttp(Label(req), res.status);
    if (info.api_outcome) {
      ops_.metrics->ObserveApi(info.api, info.method, info.api_outcome,
                               std::chrono::duration<double>(record.duration).count());
    }
  }
  info = RequestInfo{};
  CurrentContext() = RequestContext{};
}

void Server::HandleEntry(const http::Request& req, http::Response& res, const Session& session) {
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
  CallOutcome outcome = CallHandler(handler, call.params, session.uid, deadline);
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

bool Server::OperatorOnly(const Session& session, http::Response& res) {
  Result<bool> is_operator = users_.IsOperator(session.uid);
  if (is_operator.ok() && *is_operator) return true;
  if (!is_operator.ok() && !is_operator.status().IsNotFound()) {
    SendHostError(res, HostError::kStoreUnavailable);
    return false;
  }
  SendHostError(res, HostError::kNotOperator);
  return false;
}

AdminFaces Server::Admin() {
  AdminFaces faces;
  faces.users = &users_;
  faces.accounts = ops_.accounts;
  faces.maintenance = ops_.maintenance;
  faces.admin = ops_.admin;
  faces.audit = [this](const char* action, bool ok, const std::string& network) {
    if (!ops_.audit) return;
    const RequestContext& context = CurrentContext();
    AuditEvent event;
    event.uid = context.uid;
    event.user_name = context.user_name;
    event.network = network;
    event.action = action;
    event.outcome = ok ? "success" : "failure";
    // A row that cannot be written is counted and said by the trail itself.
    ops_.audit->Record(std::move(event)).IgnoreError();
  };
  return faces;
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
  info.link_uid = report.session_uid;
  CurrentContext().code = report.code;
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

void Server::HandleMetrics(const http::Request& req, http::Response& res) {
  if (!settings_.metrics) return HandleStatic(req, res);
  res.status = 200;
  res.SetHeader("Cache-Control", "no-store");
  res.SetContent(ops_.metrics ? ops_.metrics->Render() : std::string(),
                 "text/plain; version=0.0.4; charset=utf-8");
}

void Server::HandleStatic(const http::Request& req, http::Response& res) {
  // Serve returns false when it has nothing for the path, and the client then gets the JSON error.
  if (!site_.Serve(req, res)) SendHostError(res, HostError::kNotFound);
}

}  // namespace tarn::host
