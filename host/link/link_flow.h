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
#ifndef TARN_HOST_LINK_FLOW_H_
#define TARN_HOST_LINK_FLOW_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/auth/users.h"
#include "host/http/http.h"
#include "service/network_catalogue.h"

namespace tarn::host {

struct LinkHooks {
  // The session token a request names (bearer or cookie), "" for none.
  std::function<std::string(const http::Request& request)> session_token;
  // The user of a live session, or nullopt.
  std::function<std::optional<unsigned int>(const std::string& token)> session_uid;
  // True when the binding cookie must be Secure (the client came over HTTPS).
  std::function<bool(const http::Request& request)> secure;
  // Where pending links are kept: the host's database, shared by the hosts
  // that share it.
  UserStore* users = nullptr;
  // How long a started link may take to come back.
  std::chrono::seconds state_lifetime{600};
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

#endif  // TARN_HOST_LINK_FLOW_H_
