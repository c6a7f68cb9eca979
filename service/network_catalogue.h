// What the service tells its host about the networks it serves: the catalogue
// a page shows (one entry per network), and, for each network linked by the
// OAuth 2.0 authorization-code flow, the link provider the host's link routes
// drive. The service reads the networks file once, at start; the host learns
// the networks from here only.
#ifndef TARN_SERVICE_NETWORK_CATALOGUE_H_
#define TARN_SERVICE_NETWORK_CATALOGUE_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "service/networks/network_entry.h"
#include "service/store/token_refresh.h"

namespace tarn::service {

// The network's side of linking an account by the authorization-code flow
// with PKCE. Immutable; thread-safe. The calls that reach the network are
// held to the network's timeouts and its share of the host's pool, like the
// service's other calls to it.
class LinkProvider {
 public:
  virtual ~LinkProvider() = default;

  virtual const std::string& social_type() const = 0;
  // The configured redirect URI; "" when the networks file names none.
  virtual const std::string& redirect_uri() const = 0;
  // Whether an authorization response naming `iss` (nullopt: it names none)
  // may come from this network (RFC 9207).
  virtual bool AcceptsIssuer(const std::optional<std::string>& iss) const = 0;
  // Where to send the browser for the user's consent: the network's
  // authorization endpoint with the client, the scopes, `state` and the S256
  // `code_challenge`; "" when there is none to send it to.
  virtual std::string AuthorizationUrl(const std::string& redirect_uri, const std::string& state,
                                       const std::string& code_challenge) const = 0;
  // Exchanges an authorization code for tokens. On failure the Status
  // carries the service's error code as its number (kGrantRefused when the
  // network refuses the code).
  virtual Result<IssuedTokens> ExchangeCode(const std::string& code,
                                            const std::string& code_verifier,
                                            const std::string& redirect_uri) const = 0;
  // The account id the network reports for `access_token`; on failure the
  // Status carries the service's error code as its number.
  virtual Result<std::string> AccountId(const std::string& access_token) const = 0;
};

// Thread-safe; lives as long as the service that handed it out.
class NetworkCatalogue {
 public:
  virtual ~NetworkCatalogue() = default;

  // Every network served, in the networks file's order.
  virtual const std::vector<NetworkEntry>& Entries() const = 0;
  // The link provider of `social_type`; null when no network of that name is
  // linked by the authorization-code flow. Lives as long as the catalogue.
  virtual const LinkProvider* FindLinkProvider(std::string_view social_type) const = 0;
};

class NetworkRegistry;

// The catalogue of `registry`'s networks; the service's own, for
// OpenSocialService.
std::shared_ptr<const NetworkCatalogue> MakeNetworkCatalogue(
    std::shared_ptr<const NetworkRegistry> registry);

}  // namespace tarn::service

#endif  // TARN_SERVICE_NETWORK_CATALOGUE_H_
