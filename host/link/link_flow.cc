#include "host/link/link_flow.h"

#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "base/encoding.h"
#include "base/query_escape.h"
#include "base/secret.h"
#include "base/url.h"
#include "host/api/request_context.h"
#include "host/api/wire.h"
#include "tarn/social_account.h"

namespace tarn::host {
namespace {

using service::LinkProvider;

// The cookie that binds a flow to the browser that started it. The session
// cookie is SameSite=Strict and so is not sent on the network's cross-site
// redirect back; this one is Lax, which top-level navigations carry.
constexpr char kLinkCookie[] = "tarn_link";

std::string RandomText() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  return Base64Url(bytes, sizeof bytes);
}

std::string Sha256(const std::string& text) {
  std::string digest(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()),
                     reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return digest;
}

std::string S256Challenge(const std::string& verifier) { return Base64Url(Sha256(verifier)); }

// The PKCE verifier of a flow: keyed by the browser's binding, so that only
// the browser that started the flow, coming back with its state, has it.
std::string Verifier(const std::string& state, const std::string& binding) {
  unsigned char digest[32];
  const std::string message = "tarn.pkce.v1:" + state;
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size(), reinterpret_cast<const unsigned char*>(binding.data()),
                     binding.size());
  std::string text = Base64Url(digest, sizeof digest);
  sodium_memzero(digest, sizeof digest);
  return text;
}

void SendHostError(http::Response& res, HostError error, std::string_view detail = {}) {
  res.status = HttpStatus(error);
  res.SetHeader("Cache-Control", "no-store");
  res.SetContent(EncodeHostError(error, detail), "application/json");
}

void Redirect(http::Response& res, const std::string& location) {
  res.status = 302;
  res.SetHeader("Location", location);
  res.SetHeader("Cache-Control", "no-store");
}

// The service's code for a code the token endpoint refused (kGrantRefused).
constexpr int kGrantRefused = 6113;

// An outcome's name, and the `link_error` of the page's address it sends
// the browser to (null for success).
struct OutcomeText {
  const char* name;
  const char* reason;
};

OutcomeText TextOf(LinkOutcome outcome) {
  switch (outcome) {
    case LinkOutcome::kLinked:
      return {"linked", nullptr};
    case LinkOutcome::kStateMissing:
      return {"state_missing", "state"};
    case LinkOutcome::kStateUnknown:
      return {"state_unknown", "state"};
    case LinkOutcome::kWrongBrowser:
      return {"wrong_browser", "session"};
    case LinkOutcome::kWrongSession:
      return {"wrong_session", "session"};
    case LinkOutcome::kStoreUnavailable:
      return {"store_unavailable", "store"};
    case LinkOutcome::kIssuerMismatch:
      return {"iss_mismatch", "issuer"};
    case LinkOutcome::kDenied:
      return {"denied", "denied"};
    case LinkOutcome::kExchangeRefused:
      return {"exchange_refused", "exchange"};
    case LinkOutcome::kNetworkError:
      return {"network_error", "exchange"};
    case LinkOutcome::kAccountFailed:
      return {"account_failed", "account"};
    case LinkOutcome::kTokenRejected:
      return {"token_rejected", "rejected"};
    case LinkOutcome::kSaveFailed:
      return {"save_failed", "store"};
  }
  return {"other", "state"};
}

}  // namespace

const char* LinkOutcomeName(LinkOutcome outcome) { return TextOf(outcome).name; }

class LinkRoutes::Flow {
 public:
  Flow(const service::NetworkCatalogue& networks, LinkHooks hooks)
      : networks_(networks), hooks_(std::move(hooks)) {}

  const char* SecureAttribute(const http::Request& req) const {
    return hooks_.secure && hooks_.secure(req) ? "; Secure" : "";
  }

  void Start(const LinkProvider* provider, const http::Request& req, http::Response& res) {
    std::string token = hooks_.session_token(req);
    std::optional<Session> session = token.empty() ? std::nullopt : hooks_.session(token);
    if (!session) return SendHostError(res, HostError::kNotLoggedIn);
    std::string redirect_uri = provider->redirect_uri();
    if (redirect_uri.empty()) {
      // The address the browser reached this host by, when it is loopback
      // only: a Host header is the client's to choose.
      Result<HttpUrl> reached = ParseHostHeader(req.HeaderValue("Host"));
      if (!reached.ok() || !reached->loopback) {
        return SendHostError(res, HostError::kInternal, "the network has no redirect_uri");
      }
      redirect_uri = reached->WithPath("/webapi/link/" + provider->social_type() + "/callback");
    }
    std::string binding = RandomText();
    const std::string state = RandomText();
    std::string verifier = Verifier(state, binding);
    const std::string challenge = S256Challenge(verifier);
    Wipe(verifier);
    const std::string authorize = provider->AuthorizationUrl(redirect_uri, state, challenge);
    if (authorize.empty()) {
      Wipe(binding);
      return SendHostError(res, HostError::kInternal, "the network has no authorization address");
    }
    LinkStateRow link;
    link.social_type = provider->social_type();
    link.uid = session->uid;
    link.binding_hash = Sha256(binding);
    link.redirect_uri = redirect_uri;
    if (!hooks_.users->BeginLink(token, Sha256(state), link, hooks_.state_lifetime).ok()) {
      Wipe(binding);
      return SendHostError(res, HostError::kInternal, "the link cannot be kept");
    }
    res.SetHeader("Set-Cookie", std::string(kLinkCookie) + "=" + binding +
                                    "; HttpOnly; SameSite=Lax; Path=/webapi/link/; Max-Age=" +
                                    std::to_string(hooks_.state_lifetime.count()) +
                                    SecureAttribute(req));
    Wipe(binding);
    Redirect(res, authorize);
  }

  void Callback(const LinkProvider* provider, const http::Request& req, http::Response& res) {
    const std::string& type = provider->social_type();
    const std::string caller = hooks_.session_token(req);
    std::optional<User> starter;  // who started the flow, once its state is spent
    bool live = false;            // the flow's session is live and the caller's, if it names one
    auto end = [&](LinkOutcome outcome, int code = 0) {
      const char* reason = TextOf(outcome).reason;
      std::string location = reason == nullptr ? "/?linked=" + EscapeQueryValue(type)
                                               : "/?link_error=" + std::string(reason) +
                                                     "&social_type=" + EscapeQueryValue(type);
      if (code != 0) location += "&code=" + std::to_string(code);
      Redirect(res, location);
      Report(type, outcome, code, caller, starter, live);
    };
    const std::optional<std::string> state = req.Param("state");
    if (!state) return end(LinkOutcome::kStateMissing);
    // The browser that finishes the flow must be the one that started it: a
    // state handed to someone else's browser links nothing, and without the
    // binding cookie the state is not even spent.
    std::string binding(req.Cookie(kLinkCookie));
    User started_by;
    Result<LinkStateRow> finished =
        hooks_.users->FinishLink(Sha256(*state), type, Sha256(binding), caller, &started_by);
    if (finished.ok() || finished.status().IsInvalidArgument()) starter = started_by;
    if (!finished.ok()) {
      const Status& why = finished.status();
      if (why.IsNotFound()) return end(LinkOutcome::kStateUnknown);
      if (why.IsUnavailable()) return end(LinkOutcome::kStoreUnavailable);
      // Spent for another session: the binding serves nothing more. Still
      // pending under another binding: it stays.
      if (why.IsInvalidArgument()) {
        ClearBinding(req, res);
        return end(LinkOutcome::kWrongSession);
      }
      return end(LinkOutcome::kWrongBrowser);
    }
    live = true;
    // From here on the request is the flow's user's: what is saved for
    // them is audited under their name.
    CurrentContext().uid = starter->uid;
    CurrentContext().user_name = starter->name;
    const LinkStateRow& pending = *finished;
    ClearBinding(req, res);
    std::string verifier = Verifier(*state, binding);
    Wipe(binding);
    // An answer that names another issuer, or none where the network always
    // names itself, may come from a mix-up with another provider (RFC 9207).
    if (!provider->AcceptsIssuer(req.Param("iss"))) return end(LinkOutcome::kIssuerMismatch);
    const std::optional<std::string> code = req.Param("code");
    if (req.Param("error") || !code) return end(LinkOutcome::kDenied);

    Result<service::IssuedTokens> exchanged =
        provider->ExchangeCode(*code, verifier, pending.redirect_uri);
    Wipe(verifier);
    if (!exchanged.ok()) {
      const int number = exchanged.status().number();
      return end(
          number == kGrantRefused ? LinkOutcome::kExchangeRefused : LinkOutcome::kNetworkError,
          number);
    }
    service::IssuedTokens& issued = *exchanged;
    Result<std::string> social_id = provider->AccountId(issued.access_token);
    if (!social_id.ok()) {
      Wipe(issued.access_token);
      Wipe(issued.refresh_token);
      return end(LinkOutcome::kAccountFailed, social_id.status().number());
    }
    // The same path as the Token `set` method: validated, then saved.
    Json::Value request(Json::objectValue);
    request["social_type"] = type;
    request["social_id"] = *social_id;
    request["access_token"] = issued.access_token;
    request["refresh_token"] = issued.refresh_token;
    request["uid"] = pending.uid;
    // Lets the service renew the token before it expires.
    if (issued.expires_in > 0) request["expires_in"] = static_cast<Json::Int64>(issued.expires_in);
    Wipe(issued.access_token);
    Wipe(issued.refresh_token);
    TARN::SocialAccountHelper store;
    if (!store.checkTokenValid(request)) return end(LinkOutcome::kTokenRejected);
    if (!store.saveToken(request)) return end(LinkOutcome::kSaveFailed);
    end(LinkOutcome::kLinked);
  }

  // The network a link path names, or null when none links this way.
  const LinkProvider* Find(std::string_view social_type) const {
    return networks_.FindLinkProvider(social_type);
  }

  // Whether any network links this way.
  bool empty() const {
    for (const service::NetworkEntry& entry : networks_.Entries()) {
      if (entry.authorization_code) return false;
    }
    return true;
  }

 private:
  // Tells how a callback ended. `live`: the flow's session was found live,
  // and is the caller's when the caller names one.
  void Report(const std::string& type, LinkOutcome outcome, int code, const std::string& caller,
              const std::optional<User>& starter, bool live) const {
    if (!hooks_.report) return;
    LinkReport report;
    report.social_type = type;
    report.outcome = outcome;
    report.code = code;
    // A live flow's session is the caller's, or the request's when it names
    // none; otherwise the caller's session, if any, is looked up.
    std::optional<Session> session;
    if (live) {
      report.session_uid = starter->uid;
    } else if (!caller.empty()) {
      session = hooks_.session(caller);
      if (session) report.session_uid = session->uid;
    }
    if (starter) {
      report.uid = starter->uid;
      report.user_name = starter->name;
    } else if (session) {
      report.uid = session->uid;
      report.user_name = session->username;
    }
    hooks_.report(report);
  }

  void ClearBinding(const http::Request& req, http::Response& res) const {
    res.SetHeader("Set-Cookie", std::string(kLinkCookie) +
                                    "=; HttpOnly; SameSite=Lax; Path=/webapi/link/; Max-Age=0" +
                                    SecureAttribute(req));
  }

  const service::NetworkCatalogue& networks_;
  const LinkHooks hooks_;
};

LinkRoutes::LinkRoutes(const service::NetworkCatalogue& networks, LinkHooks hooks) {
  // The server's UserStore::Open has initialised libsodium before any
  // routes are made; should it not be, no link is served rather than one
  // without its random state.
  if (sodium_init() < 0) {
    std::fprintf(stderr, "tarn-host: warning: cannot initialise libsodium: no link is served\n");
    return;
  }
  auto flow = std::make_unique<Flow>(networks, std::move(hooks));
  if (!flow->empty()) flow_ = std::move(flow);
}

LinkRoutes::~LinkRoutes() = default;

bool LinkRoutes::Serve(const http::Request& request, http::Response& response) {
  constexpr std::string_view kPrefix = "/webapi/link/";
  std::string_view path = request.path;
  if (flow_ == nullptr || (request.method != "GET" && request.method != "HEAD") ||
      path.substr(0, kPrefix.size()) != kPrefix) {
    return false;
  }
  path.remove_prefix(kPrefix.size());
  const size_t slash = path.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  const std::string_view social_type = path.substr(0, slash);
  const std::string_view step = path.substr(slash + 1);
  if (step != "start" && step != "callback") return false;
  const LinkProvider* provider = flow_->Find(social_type);
  if (provider == nullptr) {
    SendHostError(response, HostError::kNotFound);
  } else if (step == "start") {
    flow_->Start(provider, request, response);
  } else {
    flow_->Callback(provider, request, response);
  }
  return true;
}

}  // namespace tarn::host
