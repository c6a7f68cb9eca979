// The OAuth 2.0 network driver: one implementation for every network that
// issues tokens by OAuth 2.0 and answers JSON over HTTPS. A network is a
// block of the networks file (driver "oauth2"):
//
//   {"social_type": "example", "driver": "oauth2",
//    "authorization_endpoint": "https://example.com/oauth/authorize",
//    "token_endpoint": "https://example.com/oauth/token",
//    "revocation_endpoint": "https://example.com/oauth/revoke",  // optional
//    "client_id": "tarn-app",
//    "client_secret_env": "EXAMPLE_CLIENT_SECRET",   // or "client_secret_file"
//    "token_auth": "post",                           // or "basic"
//    "scopes": ["profile", "friends"],
//    "redirect_uri": "https://tarn.example.org/webapi/link/example/callback",
//    "connect_timeout_ms": 3000, "timeout_ms": 10000, "max_answer_bytes": 1048576,
//    "refresh_ahead_seconds": 300,
//    "pool_share_percent": 50,
//    "user": {"url": "https://api.example.com/me?picture_size={pic_size}",
//             "id": "/id", "name": "/name", "picture": "/picture/url"},
//    "friends": {"url": "https://api.example.com/me/friends?after={cursor}",
//                "list": "/data", "id": "/id", "name": "/name", "next": "/paging/cursor"},
//    "send": {"url": "https://api.example.com/messages", "method": "POST",
//             "body": {"recipient": "{to}", "text": "{message}", "link": "{links}"}}}
//
// Operation blocks (`user`, `friends`, `send`) take `url`, `method` (GET or
// POST; `send` defaults to POST), and `token_in`: "header" (the default,
// `Authorization: Bearer`) or "query" (parameter `token_param`, default
// "access_token"). Fields of the network's answers are JSON Pointers;
// `friends.id` and `friends.name` are relative to one entry of the list.
// Placeholders ({pic_size}, {cursor}, {social_id}) may stand only as whole
// query values of a URL and are sent escaped; a pair whose value is empty
// is left out. In a `send.body` template, a string that is exactly "{to}",
// "{message}", "{links}" or "{social_id}" is replaced by that value.
// Endpoints are https, or http to a loopback address (for local stand-ins).
// `pool_share_percent` is the network's share of the host's worker pool
// (network_share.h): calls beyond it fail at once with kNetworkBusy.
// The client secret is never part of the networks file itself.
//
// Set up from its issuer, a block names `issuer` (https, or loopback http)
// instead of the endpoints: the service reads
// {issuer}/.well-known/openid-configuration at start (a document that cannot
// be read, is not JSON, names another `issuer` or lacks the authorization or
// token endpoint stops the start) and again every `discovery_refresh_seconds`
// (default 3600), keeping the last good document when a read fails. Its
// `authorization_endpoint`, `token_endpoint` and `userinfo_endpoint` (the
// `user` operation's URL, its fields defaulting to "/sub", "/name" and
// "/picture") are used unless the block names its own. The callback's `iss`
// must then be the issuer, and must be present when the document says
// `authorization_response_iss_parameter_supported`.
//
// `authorize_params` ({"prompt": "consent", "access_type": "offline"}) are
// added to the authorization request; they cannot set `response_type`,
// `client_id`, `redirect_uri`, `state`, `code_challenge`,
// `code_challenge_method` or `scope`.
#ifndef TARN_SERVICE_OAUTH2_NETWORK_H_
#define TARN_SERVICE_OAUTH2_NETWORK_H_

#include <json/value.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "service/networks/http_client.h"
#include "service/networks/network.h"
#include "service/store/page_tokens.h"
#include "service/store/token_refresh.h"

namespace tarn::service {

// What the driver uses of the service beside its refresher.
struct DriverHooks {
  // Reads records due for renewal and marks those the network refused.
  std::shared_ptr<TokenStore> tokens;
  // Told of every renewal that reached the network; may be empty.
  std::function<void(const RefreshEvent& event)> on_refresh;
};

// One configured OAuth 2.0 network: its endpoints, client and operations.
// Immutable after construction; thread-safe.
class OAuth2Provider {
 public:
  struct Operation;
  struct Config;

  // Reads a networks-file block. `folder` resolves a relative secret file;
  // `where` names the block in error texts; `shares` sizes the network's
  // share of the pool (none by default). Throws std::runtime_error.
  static std::shared_ptr<const OAuth2Provider> FromBlock(const Json::Value& block,
                                                         const std::filesystem::path& folder,
                                                         const std::string& where,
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
  // the PKCE S256 `code_challenge`.
  std::string AuthorizationUrl(const std::string& redirect_uri, const std::string& state,
                               const std::string& code_challenge) const;

  // Exchanges an authorization code. 0 and `out` filled, or a service error
  // code (error_codes.h; kGrantRefused when the endpoint refuses the code).
  int ExchangeCode(const std::string& code, const std::string& code_verifier,
                   const std::string& redirect_uri, IssuedTokens* out) const;
  // Renews an access token. 0 and `out` filled (its refresh token empty when
  // the network keeps the old one), or a code (kTokenRejected when the
  // network refuses the refresh token) with `*cause` (when not null) saying
  // what the network answered.
  int Refresh(const std::string& refresh_token, IssuedTokens* out,
              Attention* cause = nullptr) const;
  // Revokes both tokens at the revocation endpoint (RFC 7009), the client
  // authenticated as at the token endpoint: kNotSupported without an
  // endpoint; kPending when the network could not be reached or answered a
  // temporary failure; kFailed when it refused; else kRevoked.
  Revocation Revoke(const std::string& access_token, const std::string& refresh_token) const;
  // The account id the user endpoint reports for `access_token`: 0 and `id`
  // set (and `*name`, when not null, to the account's name or ""), or a code
  // (kTokenRejected on HTTP 401).
  // `*cause`, when not null, says what the network answered on failure.
  int FetchUserId(const std::string& access_token, std::string* id, std::string* name = nullptr,
                  Attention* cause = nullptr) const;

  // How long one refresh may hold a record's lease: the token request's
  // total timeout and a margin for reading and saving the record.
  RefreshPolicy refresh_policy() const;

  // For the driver's account objects.
  const Config& config() const { return *config_; }
  // The user operation with its current URL (the issuer's userinfo endpoint
  // may move between metadata reads).
  Operation UserOperation() const;

 private:
  explicit OAuth2Provider(std::unique_ptr<Config> config);
  // A form POST to `url` carrying the client's authentication.
  HttpRequest ClientRequest(const std::string& url, std::string form) const;
  int TokenRequest(const std::string& form, int refused_code, IssuedTokens* out,
                   Attention* cause) const;

  std::unique_ptr<Config> config_;
};

// The driver serving `provider`, renewing stored tokens through `refresher`
// and wrapping friend-list cursors with `page_tokens`.
std::shared_ptr<Network> MakeOAuth2Network(std::shared_ptr<const OAuth2Provider> provider,
                                           std::shared_ptr<TokenRefresher> refresher,
                                           std::shared_ptr<const PageTokens> page_tokens,
                                           DriverHooks hooks = {});

// The service error code of an HTTP fault that is not kNone.
int ErrorOfFault(HttpFault fault);

}  // namespace tarn::service

#endif  // TARN_SERVICE_OAUTH2_NETWORK_H_
