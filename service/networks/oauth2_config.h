// The configuration of one OAuth 2.0 network: its block of the networks file
// (driver "oauth2") read and checked, with the defaults filled in:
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
// Endpoints, `issuer` and `redirect_uri` are https, or http to a loopback
// host (for local stand-ins), with no user information and no fragment
// (SecureOrLoopback, base/url.h).
// `pool_share_percent` is the network's share of the host's worker pool
// (network_share.h): calls beyond it wait a moment while the network
// answers quickly, and otherwise fail with kNetworkBusy.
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
#ifndef TARN_SERVICE_NETWORKS_OAUTH2_CONFIG_H_
#define TARN_SERVICE_NETWORKS_OAUTH2_CONFIG_H_

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "service/networks/discovery.h"
#include "service/networks/http_client.h"
#include "service/networks/network_share.h"

namespace tarn::service {

// One operation block (`user`, `friends`, `send`).
struct OAuth2Operation {
  std::string url;  // template
  std::string method = "GET";
  bool token_in_query = false;
  std::string token_param = "access_token";
};

// A network's block as the provider and the driver use it. A plain value.
struct OAuth2Config {
  std::string social_type;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string revocation_endpoint;  // empty: the network revokes nothing
  int64_t refresh_margin = 300;     // seconds before expiry to renew ahead
  std::string client_id;
  std::string client_secret;  // empty for a public client
  bool basic_auth = false;
  std::string scopes;  // space-separated
  std::string redirect_uri;
  HttpLimits limits;
  OAuth2Operation user;
  std::string user_id, user_name, user_picture;  // JSON Pointers
  OAuth2Operation friends;
  std::string friends_list, friend_id, friend_name, friends_next;
  OAuth2Operation send;
  Json::Value send_body;
  // Extra parameters of the authorization request, in the block's order.
  std::vector<std::pair<std::string, std::string>> authorize_params;
  // Set up from the issuer: the endpoints the block does not name come from
  // its metadata (`metadata`, as first read), read again every
  // `discovery_refresh` seconds.
  std::string issuer;
  ProviderMetadata metadata;
  int64_t discovery_refresh = 3600;
  bool discovered_authorization = false, discovered_token = false, discovered_user = false;
  bool discovered_revocation = false;
};

// Reads the metadata document of an issuer within `limits`.
using Discover =
    std::function<Result<ProviderMetadata>(const std::string& issuer, const HttpLimits& limits)>;

// Reads and checks a networks-file block. `folder` resolves a relative
// secret file; `where` names the block in error texts; `shares` sizes the
// network's share of the pool; `discover` reads the issuer's metadata for a
// block that names an `issuer`. InvalidArgument naming the block and the key
// at fault (never the secret).
Result<OAuth2Config> ReadOAuth2Config(const Json::Value& block, const std::filesystem::path& folder,
                                      const std::string& where, const ShareSettings& shares,
                                      const Discover& discover);

}  // namespace tarn::service

#endif  // TARN_SERVICE_NETWORKS_OAUTH2_CONFIG_H_
