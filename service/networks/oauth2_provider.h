// The endpoints of one OAuth 2.0 network (its block described in
// oauth2_config.h): the issuer's metadata, the authorization address, the
// token endpoint (code exchange and refresh), revocation, and the user
// endpoint that names the account a token belongs to.
#ifndef TARN_SERVICE_NETWORKS_OAUTH2_PROVIDER_H_
#define TARN_SERVICE_NETWORKS_OAUTH2_PROVIDER_H_

#include <json/value.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/status.h"
#include "service/networks/discovery.h"
#include "service/networks/http_client.h"
#include "service/networks/network.h"
#include "service/networks/oauth2_config.h"
#include "service/store/token_refresh.h"

namespace tarn::service {

// The account a token belongs to, as the user endpoint reports it.
struct ReportedAccount {
  std::string id;    // never empty
  std::string name;  // "" when the network names none
};

// One configured OAuth 2.0 network. Immutable after construction (the
// issuer's metadata is read again on its own thread); thread-safe.
class OAuth2Provider {
 public:
  // Reads a networks-file block (ReadOAuth2Config) and, for a block set up
  // from its issuer, reads the issuer's metadata, once, and keeps it fresh.
  // InvalidArgument naming the block at fault.
  static Result<std::shared_ptr<const OAuth2Provider>> FromBlock(
      const Json::Value& block, const std::filesystem::path& folder, const std::string& where,
      const ShareSettings& shares = {});
  ~OAuth2Provider();
  OAuth2Provider(const OAuth2Provider&) = delete;
  OAuth2Provider& operator=(const OAuth2Provider&) = delete;

  const std::string& social_type() const;
  // Whether an authorization response with `iss` (RFC 9207; nullopt when
  // absent) may come from this network: for a network set up from its
  // issuer, `iss` must be that issuer, and must be present when the
  // provider's metadata says it always sends it. Any answer passes for a
  // network with no issuer configured.
  bool AcceptsIssuer(const std::optional<std::string>& iss) const;
  // The configured redirect URI, empty when the block names none.
  const std::string& redirect_uri() const;

  // The authorization endpoint's address for a user's consent, with the
  // authorization-code response type, the client, the scopes, `state` and
  // the PKCE S256 `code_challenge`; "" when the endpoint is no URL (never
  // one that was checked).
  std::string AuthorizationUrl(const std::string& redirect_uri, const std::string& state,
                               const std::string& code_challenge) const;

  // Exchanges an authorization code for tokens; a failure carries the
  // service error code as its number (kGrantRefused when the endpoint
  // refuses the code).
  Result<IssuedTokens> ExchangeCode(const std::string& code, const std::string& code_verifier,
                                    const std::string& redirect_uri) const;
  // Renews an access token: the new tokens (the refresh token empty when
  // the network keeps the old one), or a failure carrying the service error
  // code as its number (kTokenRejected when the network refuses the refresh
  // token). Callers wait on it, so the network's share never refuses it;
  // it is `sent` unless the request's deadline had passed.
  RefreshAnswer Refresh(const std::string& refresh_token) const;
  // Revokes both tokens at the revocation endpoint (RFC 7009), the client
  // authenticated as at the token endpoint: kNotSupported without an
  // endpoint; kPending when the network could not be reached or answered a
  // temporary failure; kFailed when it refused; else kRevoked.
  Revocation Revoke(const std::string& access_token, const std::string& refresh_token) const;
  // Whether Revoke has an endpoint to ask now.
  bool Revokes() const;
  // The account the user endpoint reports for `access_token`, or a failure
  // carrying the service error code as its number (kTokenRejected on HTTP
  // 401).
  NetworkResult<ReportedAccount> FetchUserId(const std::string& access_token) const;

  // How long one refresh may hold a record's lease: the token request's
  // total timeout and a margin for reading and saving the record.
  RefreshPolicy refresh_policy() const;

  // For the driver's account objects.
  const OAuth2Config& config() const { return config_; }
  // The user operation with its current URL (the issuer's userinfo endpoint
  // may move between metadata reads).
  OAuth2Operation UserOperation() const;

 private:
  OAuth2Provider(OAuth2Config config, std::unique_ptr<DiscoveredMetadata> discovery);
  // A form POST to `url` carrying the client's authentication.
  HttpRequest ClientRequest(const std::string& url, std::string form) const;
  RefreshAnswer TokenRequest(const std::string& form, int refused_code,
                             Admission admission = Admission::kCall) const;
  // The revocation endpoint: the block's, or the issuer's current one.
  std::string RevocationEndpoint() const;

  const OAuth2Config config_;
  // The issuer's metadata, kept fresh; null for a network with no issuer.
  const std::unique_ptr<DiscoveredMetadata> discovery_;
};

}  // namespace tarn::service

#endif  // TARN_SERVICE_NETWORKS_OAUTH2_PROVIDER_H_
