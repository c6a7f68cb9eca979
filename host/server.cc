/*
 * Serves the host over HTTP: module calls, login sessions, health, metrics and static files. The
 * constructor registers the routes, then Bind must open the socket before Run serves on it until
 * Stop. Pre-routing resets the worker's RequestInfo and RequestContext, a route handler fills them
 * and replies, and the logger writes the access record from them and clears them again. Handlers
 * that need a user go through Authenticate, which sends the refusal itself. Replies are JSON
 * envelopes apart from the probes, the metrics and the static files.
 */
#include "host/server.h"

#include <httplib.h>
#include <json/writer.h>
#include <sodium.h>
#include <strings.h>

#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/handler_call.h"
#include "host/link_flow.h"
#include "host/network_list.h"
#include "host/request_context.h"
#include "host/static_files.h"
#include "host/wire.h"

namespace tarn::host {
namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kSessionCookie = "tarn_session";
constexpr const char* kRequestHeader = "X-TARN-Request";
constexpr const char* kHtmlPolicy =
    "default-src 'self'; script-src 'self'; img-src 'self' https: data:; object-src 'none'; "
    "frame-ancestors 'none'; "
    "base-uri 'none'";

// What the access log needs to know about the request a worker thread is
// serving. The routes fill it in; the logger, which the HTTP library calls on
// the same thread once the reply is written, reads and clears it.
struct RequestInfo {
  // Stays false when the library rejected a request before pre-routing; the logger then has no
  // start time and computes no duration.
  bool started = false;
  std::chrono::steady_clock::time_point start;
  std::string api;
  std::optional<int32_t> version;
  std::string method;
  std::optional<unsigned int> uid;
  // The envelope's code, which can be an error even when the HTTP status is 200.
  int code = 0;
  const char* api_outcome = nullptr;  // set once a module's handler was called
};

// One instance per worker thread, so it needs no lock, but whatever is left in it would show up in
// the next request served by that thread.
RequestInfo& CurrentRequest() {
  thread_local RequestInfo info;
  return info;
}

// Also notes the code for the access log, so a JSON reply sent without this helper would be logged
// with code 0. The no-store header keeps tokens and session data out of caches.
void SendJson(httplib::Response& res, int status, std::string body, int code) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::move(body), kJson);
  CurrentRequest().code = code;
}

// Status, body and logged code all come from the one HostError, so they cannot disagree.
void SendHostError(httplib::Response& res, HostError error, std::string_view detail = {}) {
  SendJson(res, HttpStatus(error), EncodeHostError(error, detail), Code(error));
}

// Text of a request header, empty when absent.
const std::string& HeaderOf(const httplib::Request& req, const char* name) {
  // The result refers either to this static or into req.headers, so it must not be kept longer
  // than the request.
  static const std::string kNone;
  auto it = req.headers.find(name);
  return it == req.headers.end() ? kNone : it->second;
}

// The value of cookie `name` in a Cookie header, empty when absent.
std::string_view CookieValue(std::string_view header, std::string_view name) {
  // Takes one pair off the front per round. With "a=1; tarn_session=abc" the first round drops
  // "a=1", the second strips the leading space and returns "abc".
  while (!header.empty()) {
    size_t end = header.find(';');
    std::string_view pair = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    // The size check comes first so that pair[name.size()] is in range, and the '=' check keeps a
    // longer name such as "tarn_session2" from matching.
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
        pair[name.size()] == '=') {
      std::string_view value = pair.substr(name.size() + 1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      return value;
    }
  }
  return {};
}

// `text` fit for one log line: control characters replaced, length capped.
std::string OneLine(std::string_view text) {
  // A longer text ends up as 512 bytes plus "...", so a line holds at most 515.
  constexpr size_t kMax = 512;
  std::string line(text.substr(0, kMax));
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  if (text.size() > kMax) line += "...";
  return line;
}

// True for Content-Type application/json, with or without parameters.
bool IsJsonContent(const httplib::Request& req) {
  std::string_view type = HeaderOf(req, "Content-Type");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  // 16 is the length of "application/json". Checking it first makes the comparison exact, so
  // "application/jsonp" does not pass.
  return type.size() == 16 && strncasecmp(type.data(), "application/json", 16) == 0;
}

// The metrics label of a path: one of a fixed set, never client text.
const char* RouteOf(const httplib::Request& req) {
  // Paths are compared whole. Any other GET or HEAD counts as "static", unknown /webapi/ paths
  // included, so the number of labels stays fixed whatever paths clients ask for.
  static const char* const kRoutes[] = {"/webapi/entry",
                                        "/webapi/auth/login",
                                        "/webapi/auth/logout",
                                        "/webapi/auth/session",
                                        "/webapi/apis",
                                        "/webapi/networks",
                                        "/healthz",
                                        "/readyz",
                                        "/metrics"};
  for (const char* route : kRoutes) {
    if (req.path == route) return route;
  }
  return req.method == "GET" || req.method == "HEAD" ? "static" : "other";
}

void StartContext(const httplib::Request& req, httplib::Response& res) {
  RequestContext& context = CurrentContext();
  // Cleared first, so that no user or network refusal from an earlier request is carried over.
  context = RequestContext{};
  context.request_id = MakeRequestId(HeaderOf(req, "X-Request-Id"));
  context.client = req.remote_addr;
  // Sent back so that a client can quote the id under which its request was logged. The error
  // handler also takes this header as the sign that a context was started.
  res.set_header("X-Request-Id", context.request_id);
}

enum class BodyRead { kOk, kTooLarge, kBroken };

// Reads the request body, stopping as soon as it passes `limit` bytes.
BodyRead ReadBody(const httplib::Request& req, const httplib::ContentReader& reader,
                  httplib::Response& res, size_t limit, std::string* body) {
  // A request with neither a length nor chunks has no body.
  if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
    return BodyRead::kOk;
  }
  bool too_large = false;
  bool ok = reader([&](const char* data, size_t length) {
    // Checked before appending, so body never grows past the limit: with a limit of 10 and 8 bytes
    // held, 2 more are taken and 3 more end the read.
    if (body->size() + length > limit) {
      too_large = true;
      return false;
    }
    body->append(data, length);
    return true;
  });
  // The library has a limit of its own and reports it as status 413 without setting too_large, so
  // both signs are checked before a failed read is called broken.
  if (too_large || res.status == 413) return BodyRead::kTooLarge;
  return ok ? BodyRead::kOk : BodyRead::kBroken;
}

// SessionCookie("abc", 3600) gives "tarn_session=abc; HttpOnly; SameSite=Strict; Path=/;
// Max-Age=3600". HttpOnly keeps page scripts from reading the token, and SameSite=Strict keeps
// browsers from sending it with requests that come from other sites.
std::string SessionCookie(std::string_view token, int64_t max_age) {
  std::string cookie = std::string(kSessionCookie) + "=" + std::string(token) +
                       "; HttpOnly; SameSite=Strict; Path=/; Max-Age=" + std::to_string(max_age);
  return cookie;
}

// The library's worker pool, counting the workers busy with a connection.
class CountingPool final : public httplib::TaskQueue {
 public:
  CountingPool(size_t threads, std::atomic<int>* busy) : pool_(threads), busy_(busy) {}
  void enqueue(std::function<void()> task) override {
    // The counter's pointer is copied into the task, which runs later on a worker. A task serves a
    // whole connection, so a worker waiting on a kept-alive client counts as busy too.
    pool_.enqueue([task = std::move(task), busy = busy_] {
      busy->fetch_add(1);
      task();
      busy->fetch_sub(1);
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::atomic<int>* busy_;
};

}  // namespace

// The HTTP library's server, with access to its listening socket.
class Server::Http : public httplib::Server {
 public:
  // svr_sock_ is a protected member of the library's server, which is why a derived class is
  // needed to reach it.
  int listening_socket() const { return svr_sock_; }
};

// What a request offers as proof of its session, and by which way it came; nothing is verified
// here. token points into the request's headers, so it is valid only as long as the request.
struct Server::Credentials {
  enum class Via { kNone, kBearer, kCookie };
  Via via = Via::kNone;
  std::string_view token;

  static Credentials Of(const httplib::Request& req) {
    Credentials c;
    const std::string& authorization = HeaderOf(req, "Authorization");
    if (!authorization.empty()) {
      // An Authorization header decides the matter even when it is not a usable bearer token: the
      // token then stays empty and the cookie is not tried.
      c.via = Via::kBearer;
      constexpr std::string_view kScheme = "Bearer ";
      // The scheme is matched in any case, so "bearer abc" gives "abc". The size check asks for at
      // least one character after the space.
      if (authorization.size() > kScheme.size() &&
          strncasecmp(authorization.c_str(), kScheme.data(), kScheme.size()) == 0) {
        c.token = std::string_view(authorization).substr(kScheme.size());
      }
      return c;
    }
    std::string_view cookie = CookieValue(HeaderOf(req, "Cookie"), kSessionCookie);
    if (!cookie.empty()) {
      c.via = Via::kCookie;
      c.token = cookie;
    }
    return c;
  }
};

Server::Server(const Settings& settings, const ModuleSet& modules, UserStore& users, AccessLog& log)
    : settings_(settings),
      modules_(modules),
      users_(users),
      log_(log),
      http_(std::make_unique<Http>()) {
  std::error_code ec;
  web_root_ = std::filesystem::weakly_canonical(settings.web_root, ec);
  // When the path cannot be resolved, the configured one is used as it stands.
  if (ec) web_root_ = settings.web_root;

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
  // Encoded once and served as it is by /webapi/apis, so the list does not follow a later change
  // to the module set.
  apis_reply_ = EncodeSuccess(std::move(data));
  Route();
}

Server::~Server() = default;

// The library tries routes in the order they were added and takes the first match, so the exact
// paths have to come before the patterns that catch the rest.
void Server::Route() {
  httplib::Server& http = *http_;
  const size_t threads = static_cast<size_t>(settings_.threads);
  // The library takes ownership of the queue it is handed.
  http.new_task_queue = [this, threads] { return new CountingPool(threads, &busy_workers_); };
  http.set_tcp_nodelay(true);
  http.set_keep_alive_max_count(static_cast<size_t>(settings_.keep_alive_requests));
  http.set_keep_alive_timeout(settings_.keep_alive_timeout);
  // In seconds, as is the write timeout below: a client that stalls for 10 seconds does not hold
  // its worker any longer.
  http.set_read_timeout(10);
  http.set_write_timeout(10);
  // The same number as the limit ReadBody applies, so both checks agree on what is too large.
  http.set_payload_max_length(static_cast<size_t>(settings_.max_body_bytes));
  http.set_default_headers(
      {{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}});

  http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    StartContext(req, res);
    RequestInfo& info = CurrentRequest();
    info = RequestInfo{};
    info.started = true;
    info.start = std::chrono::steady_clock::now();
    // Unhandled lets the request go on to its route.
    return httplib::Server::HandlerResponse::Unhandled;
  });

  http.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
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
    // A request refused before pre-routing has no start, and its duration keeps the record's
    // default.
    if (info.started) record.duration = std::chrono::steady_clock::now() - info.start;
    record.request_id = CurrentContext().request_id;
    log_.Write(record);
    if (ops_.metrics) {
      ops_.metrics->ObserveHttp(RouteOf(req), res.status);
      // Set only once a module's handler was found and called, so names a client made up reach the
      // access log but not the metrics' labels.
      if (info.api_outcome) {
        ops_.metrics->ObserveApi(info.api, info.method, info.api_outcome,
                                 std::chrono::duration<double>(record.duration).count());
      }
    }
    // Cleared last, after everything above has read them, so the thread's next request starts
    // empty.
    info = RequestInfo{};
    CurrentContext() = RequestContext{};
  });

  // Replies the library makes itself (no route, body over the limit, a
  // request it cannot parse) get the same envelope as every other error.
  http.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        // A request the library could not read never reached pre-routing.
        if (!res.has_header("X-Request-Id")) StartContext(req, res);
        // A route that failed has written its envelope already, and it is left as it is.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        HostError error = res.status == 404   ? HostError::kNotFound
                          : res.status == 413 ? HostError::kBodyTooLarge
                                              : HostError::kBadHttpRequest;
        // SendHostError sets the status that belongs to the error, so the library's own is saved
        // and put back: a 414 is described by the kBadHttpRequest envelope but still goes out as
        // 414.
        int status = res.status;
        SendHostError(res, error);
        res.status = status;
        return httplib::Server::HandlerResponse::Handled;
      }));

  http.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr thrown) {
        std::string what = "unknown exception";
        try {
          // Rethrowing is the way to get at the message behind an exception_ptr. The text goes to
          // stderr only; the client is told no more than kInternal.
          if (thrown) std::rethrow_exception(thrown);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        std::fprintf(stderr, "tarn-host: internal error: %s\n", OneLine(what).c_str());
        SendHostError(res, HostError::kInternal);
      });

  const size_t limit = static_cast<size_t>(settings_.max_body_bytes);
  // Turns a handler that wants the whole body into one the library calls before reading it, so the
  // limit applies while bytes arrive. limit and handle are captured by value because the routes
  // are used long after Route has returned.
  auto with_body = [limit](auto handle) {
    return [limit, handle](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
      std::string body;
      switch (ReadBody(req, reader, res, limit, &body)) {
        case BodyRead::kOk:
          handle(req, res, body);
          return;
        case BodyRead::kTooLarge:
          SendHostError(res, HostError::kBodyTooLarge);
          return;
        case BodyRead::kBroken:
          SendHostError(res, HostError::kBadHttpRequest, "unreadable body");
          return;
      }
    };
  };

  http.Post("/webapi/entry",
            with_body([this](const httplib::Request& req, httplib::Response& res,
                             const std::string& body) { HandleEntry(req, res, body); }));
  http.Post("/webapi/auth/login",
            with_body([this](const httplib::Request& req, httplib::Response& res,
                             const std::string& body) { HandleLogin(req, res, body); }));
  http.Post("/webapi/auth/logout",
            with_body([this](const httplib::Request& req, httplib::Response& res,
                             const std::string&) { HandleLogout(req, res); }));
  // Every other body is read under the same limit before the request is
  // refused, so that no path accepts an unbounded body.
  auto refuse = with_body([](const httplib::Request&, httplib::Response& res, const std::string&) {
    SendHostError(res, HostError::kNotFound);
  });
  // These match any path, so a new route that takes a body has to be registered above them.
  http.Post(".*", refuse);
  http.Put(".*", refuse);
  http.Patch(".*", refuse);
  http.Delete(".*", refuse);

  http.Get("/webapi/auth/session", [this](const httplib::Request& req, httplib::Response& res) {
    HandleSession(req, res);
  });
  http.Get("/webapi/apis", [this](const httplib::Request&, httplib::Response& res) {
    SendJson(res, 200, apis_reply_, 0);
  });
  // The list is built here, once, and kept in the handler; later edits to the networks file are
  // not seen by this route.
  http.Get("/webapi/networks",
           [reply = NetworkListReply(settings_.networks_file)](
               const httplib::Request&, httplib::Response& res) { SendJson(res, 200, reply, 0); });
  // Lends the link routes this server's notion of a session: the first hook takes the token from a
  // request, the second turns it into a uid. Added before the GET patterns below, which would
  // otherwise match first.
  AddLinkRoutes(
      http, settings_.networks_file,
      LinkHooks{[](const httplib::Request& req) { return std::string(Credentials::Of(req).token); },
                [this](const std::string& token) -> std::optional<unsigned int> {
                  std::optional<Session> session = users_.FindSession(token);
                  if (!session) return std::nullopt;
                  return session->uid;
                }});
  // Keeps unknown /webapi/ paths from falling through to the static files.
  http.Get("/webapi/.*", [](const httplib::Request&, httplib::Response& res) {
    SendHostError(res, HostError::kNotFound);
  });
  // Answers without looking at any store or module, so it shows only that the server is serving;
  // /readyz tells whether it can do its work.
  http.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    SendJson(res, 200, R"({"status":"ok"})", 0);
  });
  http.Get("/readyz",
           [this](const httplib::Request&, httplib::Response& res) { HandleReady(res); });
  // The setting decides here whether the route exists at all, whereas ops_.metrics is looked up at
  // each request and gives an empty text when null.
  if (settings_.metrics) {
    http.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.set_header("Cache-Control", "no-store");
      res.set_content(ops_.metrics ? ops_.metrics->Render() : std::string(),
                      "text/plain; version=0.0.4; charset=utf-8");
    });
  }
  // Last, since it matches every GET path.
  http.Get(".*",
           [this](const httplib::Request& req, httplib::Response& res) { HandleStatic(req, res); });
}

// Returns the port in use, which for a configured port 0 is the one the system picked. On failure
// it returns -1 and fills error, which must not be null.
int Server::Bind(std::string* error) {
  int port = settings_.port;
  bool ok;
  if (port == 0) {
    port = http_->bind_to_any_port(settings_.address);
    ok = port > 0;
  } else {
    ok = http_->bind_to_port(settings_.address, port);
  }
  if (!ok) {
    *error = "cannot listen on " + settings_.address + ":" + std::to_string(settings_.port);
    return -1;
  }
  // The library listens with a backlog of a few connections; many clients
  // connecting at once would see their handshakes dropped and retried a
  // second later. Listening again only widens the queue.
  ::listen(http_->listening_socket(), SOMAXCONN);
  return port;
}

// Needs a successful Bind first and does not return while the server is serving, so Stop has to be
// called from another thread.
bool Server::Run() { return http_->listen_after_bind(); }

void Server::Stop() { http_->stop(); }

// Finds the session behind a request. Without one it has already sent the refusal, so a caller
// getting nullopt must return without replying again.
std::optional<Session> Server::Authenticate(const httplib::Request& req, httplib::Response& res,
                                            bool state_changing) {
  Credentials credentials = Credentials::Of(req);
  if (credentials.via == Credentials::Via::kNone) {
    SendHostError(res, HostError::kNotLoggedIn);
    return std::nullopt;
  }
  // Browsers attach cookies on their own, even to requests the user did not mean to make. A custom
  // header cannot be set by a plain form, so it shows that script of the site made the request; a
  // bearer token needs no such proof, as it is never attached automatically.
  if (credentials.via == Credentials::Via::kCookie && state_changing &&
      HeaderOf(req, kRequestHeader) != "1") {
    SendHostError(res, HostError::kMissingRequestHeader);
    return std::nullopt;
  }
  bool unavailable = false;
  // unavailable tells a store that gave no answer from one that knows no such session.
  std::optional<Session> session = users_.FindSession(credentials.token, &unavailable);
  if (!session) {
    // A store that does not answer says nothing about the session: the
    // client is not told it is logged out.
    SendHostError(res, unavailable ? HostError::kStoreUnavailable : HostError::kNotLoggedIn);
    return std::nullopt;
  }
  // Set only after the session was found, so a refused request is logged without a uid.
  CurrentRequest().uid = session->uid;
  CurrentContext().uid = session->uid;
  CurrentContext().user_name = session->username;
  return session;
}

// Runs one module call: the user first, then the body, then the handler, each failure ending the
// request with its own HostError. Nothing of the body is decoded for a caller who is not logged
// in.
void Server::HandleEntry(const httplib::Request& req, httplib::Response& res,
                         const std::string& body) {
  std::optional<Session> session = Authenticate(req, res, /*state_changing=*/true);
  if (!session) return;

  auto decoded = DecodeEntryRequest(body);
  if (auto* failure = std::get_if<DecodeFailure>(&decoded)) {
    SendHostError(res, failure->error, failure->detail);
    return;
  }
  EntryRequest& call = std::get<EntryRequest>(decoded);
  // Filled in before the lookup, so that calls to unknown APIs or methods can be seen in the
  // access log too.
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

  CallOutcome outcome = CallHandler(handler, call.params, session->uid);
  info.api_outcome = outcome.kind == CallOutcome::Kind::kSuccess ? "success"
                     : outcome.kind == CallOutcome::Kind::kError ? "error"
                                                                 : "failed";
  // Only noted on stderr; the outcome below still decides the reply.
  if (outcome.extra_replies > 0) {
    std::fprintf(stderr,
                 "tarn-host: handler of %s version %d %s replied %d extra time(s); ignored\n",
                 call.api.c_str(), call.version, call.method.c_str(), outcome.extra_replies);
  }
  switch (outcome.kind) {
    case CallOutcome::Kind::kSuccess:
      SendJson(res, 200, EncodeSuccess(std::move(outcome.data)), 0);
      return;
    case CallOutcome::Kind::kError:
      // An error the module reported is an answer, not a failure of the host: it goes out with
      // HTTP 200 and the module's code in the envelope. A handler that threw or never replied
      // becomes a HostError instead.
      SendJson(res, 200, EncodeError(outcome.code, std::move(outcome.data)), outcome.code);
      return;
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

void Server::HandleLogin(const httplib::Request& req, httplib::Response& res,
                         const std::string& body) {
  // Login sets the session cookie, so a cross-site form must not be able to
  // log a browser in: it can send neither the request header nor a JSON
  // content type.
  if (HeaderOf(req, kRequestHeader) != "1" && !IsJsonContent(req)) {
    SendHostError(res, HostError::kMissingRequestHeader);
    return;
  }
  auto decoded = DecodeLoginRequest(body);
  if (auto* failure = std::get_if<DecodeFailure>(&decoded)) {
    SendHostError(res, failure->error, failure->detail);
    return;
  }
  LoginRequest& login = std::get<LoginRequest>(decoded);
  std::optional<User> user = users_.VerifyPassword(login.username, login.password);
  // Placed before the branches so that the decoded password is wiped whether or not it was right.
  // sodium_memzero is made not to be optimized away, as a plain fill of memory no longer read
  // could be.
  sodium_memzero(login.password.data(), login.password.size());
  if (!user) {
    // Recorded before the delay, without a uid, as no user was established. The delay slows down
    // repeated guessing, and the reply does not say whether the name or the password was wrong.
    Audit("login", false);
    std::this_thread::sleep_for(std::chrono::milliseconds(settings_.login_failure_delay_ms));
    SendHostError(res, HostError::kLoginFailed);
    return;
  }
  std::optional<NewSession> created =
      users_.StartSession(*user, std::chrono::seconds(settings_.session_ttl));
  if (!created) {
    // The password was right but no session came of it, so the event names the user though the
    // outcome is a failure.
    Audit("login", false, user->uid, user->name);
    SendHostError(res, HostError::kInternal);
    return;
  }
  Audit("login", true, user->uid, user->name);
  // Login does not pass through Authenticate, so the uid for the access log is set here.
  CurrentRequest().uid = user->uid;
  Json::Value data(Json::objectValue);
  data["token"] = created->token;
  data["uid"] = created->session.uid;
  data["username"] = created->session.username;
  data["expires_at"] = static_cast<Json::Int64>(created->session.expires_at);
  // The token goes out twice: in the body for clients that send it as a bearer token, and as a
  // cookie for browsers. The cookie's lifetime comes from the same session_ttl as the session's.
  res.set_header("Set-Cookie", SessionCookie(created->token, settings_.session_ttl));
  SendJson(res, 200, EncodeSuccess(std::move(data)), 0);
}

void Server::HandleLogout(const httplib::Request& req, httplib::Response& res) {
  std::optional<Session> session = Authenticate(req, res, /*state_changing=*/true);
  if (!session) return;
  // The token is taken from the request again because Authenticate returns the session only. Both
  // use Credentials::Of, so the session ended is the one that was verified.
  bool ended = users_.EndSession(Credentials::Of(req).token);
  Audit("logout", ended);
  // An empty value with Max-Age=0 makes the browser drop the cookie; the name and Path have to
  // match those set at login for that.
  res.set_header("Set-Cookie", SessionCookie("", 0));
  SendJson(res, 200, EncodeSuccess(Json::Value()), 0);
}

void Server::HandleSession(const httplib::Request& req, httplib::Response& res) {
  // Reading changes nothing, so a cookie is enough here without the request header.
  std::optional<Session> session = Authenticate(req, res, /*state_changing=*/false);
  if (!session) return;
  Json::Value data(Json::objectValue);
  data["uid"] = session->uid;
  data["username"] = session->username;
  data["expires_at"] = static_cast<Json::Int64>(session->expires_at);
  SendJson(res, 200, EncodeSuccess(std::move(data)), 0);
}

// Does nothing when no audit log is set. Record's status is not used, so the trail does not decide
// how a login or logout is answered.
void Server::Audit(const char* action, bool ok, std::optional<unsigned int> uid,
                   const std::string& user_name) {
  if (!ops_.audit) return;
  AuditEvent event;
  event.uid = uid;
  event.user_name = user_name;
  event.action = action;
  event.outcome = ok ? "success" : "failure";
  ops_.audit->Record(std::move(event));
}

void Server::HandleReady(httplib::Response& res) {
  std::string why;
  bool ready = true;
  // A host without modules can serve no API call, so it is not ready whatever the stores say.
  // Without an ops_.ready check, having a module is enough.
  if (modules_.List().empty()) {
    ready = false;
    why = "no module loaded";
  } else if (ops_.ready && !ops_.ready(&why)) {
    ready = false;
  }
  Json::Value body(Json::objectValue);
  body["ready"] = ready;
  // The reason is made one line of limited length before it goes out.
  if (!ready) body["reason"] = OneLine(why);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  SendJson(res, ready ? 200 : 503, Json::writeString(writer, body), 0);
}

void Server::HandleStatic(const httplib::Request& req, httplib::Response& res) {
  // The path comes from the client, so it is mapped to a file by ResolveStaticPath, never joined
  // to web_root_ here. An unresolved path and an unreadable file get the same reply.
  std::optional<std::filesystem::path> file = ResolveStaticPath(web_root_, req.path);
  if (!file) {
    SendHostError(res, HostError::kNotFound);
    return;
  }
  std::ifstream in(*file, std::ios::binary);
  if (!in) {
    SendHostError(res, HostError::kNotFound);
    return;
  }
  std::ostringstream content;
  content << in.rdbuf();
  const std::string type = ContentTypeFor(*file);
  // Compares the start only, so a type with parameters such as "text/html; charset=utf-8" gets the
  // policy too. Scripts and images are sent without it, as the policy governs the page that loads
  // them.
  if (type.rfind("text/html", 0) == 0) res.set_header("Content-Security-Policy", kHtmlPolicy);
  res.status = 200;
  res.set_content(std::move(content).str(), type.c_str());
}

}  // namespace tarn::host
