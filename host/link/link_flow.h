// Linking a user's account on an OAuth 2.0 network from the host, by the
// authorization-code flow with PKCE:
//
//   GET /webapi/link/{social_type}/start     (logged in) 302 to the network's
//       authorization endpoint, with a fresh `state` and an S256
//       `code_challenge`
//   GET /webapi/link/{social_type}/callback  the network sends the browser
//       back here with `code` and `state` (or `error`); the code is
//       exchanged, the account's id learnt from the network's user endpoint,
//       and the token validated and saved as by the Token `set` method; then
//       302 to "/?linked={social_type}", or on any failure to
//       "/?link_error={reason}&social_type={social_type}[&code={service code}]"
//       with nothing stored.
//
// A `state` is 256 random bits, used once, valid for the state lifetime
// (link_state_ttl, 10 minutes by default), and bound to the session that
// started the flow and to the browser that started it. `start` sets the
// cookie `tarn_link` (HttpOnly, SameSite=Lax, path /webapi/link/), a random
// value of which the flow keeps only a hash; the callback must carry it, so
// a state handed to another browser links nothing, and is checked before
// the state is spent, so that someone who sees a victim's callback address
// cannot cancel the victim's link. The session cookie is SameSite=Strict, so
// the browser does not send it on the network's cross-site redirect; a
// callback without session credentials is accepted when it carries the
// binding cookie and the state's own session is still live, and one naming
// another session is refused. Pending states live in the host's database
// (UserStore::BeginLink) and hold no secret: the state, the session and the
// binding only as hashes, and the PKCE verifier not at all: it is derived
// from the state and the binding cookie, both of which the callback brings
// back. So a callback may reach any host sharing the database. A user has
// at most eight flows pending; a further start drops the oldest.
//
// Failure reasons: "state" (missing, unknown, reused, expired or of another
// network), "session" (another browser or session, or the flow's session
// has ended), "issuer" (the answer's `iss` names another issuer, or is
// missing where the network's metadata says it is always sent),
// "denied" (the user or network refused the authorization), "exchange" (the
// code could not be exchanged), "account" (the user endpoint failed),
// "rejected" (the token was not accepted for saving), "store" (saving
// failed).
//
// Every callback's end is told to LinkHooks::report with its outcome (see
// LinkOutcome), for the access log, the metrics and the audit trail; never
// with the code, the state or a token.
#ifndef TARN_HOST_LINK_LINK_FLOW_H_
#define TARN_HOST_LINK_LINK_FLOW_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/auth/users.h"
#include "host/http/http.h"
#include "service/network_catalogue.h"

namespace tarn::host {

// How a link callback ended; each has a short stable name (LinkOutcomeName).
enum class LinkOutcome {
  kLinked,            // "linked": the account is saved
  kStateMissing,      // "state_missing": the callback names no state
  kStateUnknown,      // "state_unknown": no such flow pending for the network: unknown,
                      //   already used or expired (the store keeps no spent state)
  kWrongBrowser,      // "wrong_browser": the binding cookie is not the flow's; still pending
  kWrongSession,      // "wrong_session": spent, but the caller names another session, or
                      //   the flow's session has ended
  kStoreUnavailable,  // "store_unavailable": the pending flows could not be read
  kIssuerMismatch,    // "iss_mismatch": the answer's `iss` is not the network's
  kDenied,            // "denied": the answer carries `error` or no code
  kExchangeRefused,   // "exchange_refused": the token endpoint refused the code
  kNetworkError,      // "network_error": the exchange failed otherwise (unreachable,
                      //   timeout, error status, bad answer, busy)
  kAccountFailed,     // "account_failed": the network's user endpoint failed
  kTokenRejected,     // "token_rejected": the token was not accepted for saving
  kSaveFailed,        // "save_failed": saving the token failed
};

const char* LinkOutcomeName(LinkOutcome outcome);

// The end of one callback.
struct LinkReport {
  std::string_view social_type;
  LinkOutcome outcome = LinkOutcome::kLinked;
  // Whose link it was: the user who started the flow once its state was
  // spent, else the user of the caller's session; none when neither is
  // known. `user_name` is "" when unknown.
  std::optional<unsigned int> uid;
  std::string user_name;
  // The user of the request's session: the caller's, or, when the request
  // names none, the flow's own once it was found live.
  std::optional<unsigned int> session_uid;
  // The service's error code of a failed exchange or account lookup; 0: none.
  int code = 0;
};

struct LinkHooks {
  // The session token a request names (bearer or cookie), "" for none.
  std::function<std::string(const http::Request& request)> session_token;
  // The live session of a token, or nullopt.
  std::function<std::optional<Session>(const std::string& token)> session;
  // True when the binding cookie must be Secure (the client came over HTTPS).
  std::function<bool(const http::Request& request)> secure;
  // Where pending links are kept: the host's database, shared by the hosts
  // that share it.
  UserStore* users = nullptr;
  // How long a started link may take to come back.
  std::chrono::seconds state_lifetime{600};
  // Told once at the end of every callback, on the serving thread, before
  // the reply goes; may be empty.
  std::function<void(const LinkReport& report)> report;
};

// The two routes of every network the service links by the
// authorization-code flow (its catalogue's link providers). Safe to use from
// many threads; not copyable. `networks` and what `hooks` refers to must
// outlive it.
class LinkRoutes {
 public:
  LinkRoutes(const service::NetworkCatalogue& networks, LinkHooks hooks);
  ~LinkRoutes();
  LinkRoutes(const LinkRoutes&) = delete;
  LinkRoutes& operator=(const LinkRoutes&) = delete;

  // Serves a GET of /webapi/link/{social_type}/start or /callback and
  // returns true; false, with `response` untouched, for any other request,
  // and for every request when no network links this way.
  bool Serve(const http::Request& request, http::Response& response);

 private:
  class Flow;
  std::unique_ptr<Flow> flow_;
};

}  // namespace tarn::host

#endif  // TARN_HOST_LINK_LINK_FLOW_H_
