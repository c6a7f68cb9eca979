#include "service/networks/oauth2_config.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/url.h"

namespace tarn::service {
namespace {

// Reads the members of one block. The first fault found is kept, naming the
// block and the key; the readers answer empty values once there is one, and
// ReadOAuth2Config returns it.
class BlockReader {
 public:
  explicit BlockReader(std::string where) : where_(std::move(where)) {}

  const std::string& where() const { return where_; }
  bool ok() const { return fault_.ok(); }
  const Status& fault() const { return fault_; }

  // Keeps `message` (after the block's name) unless a fault came first.
  void Fault(const std::string& message) {
    if (fault_.ok()) fault_ = Status::InvalidArgument(where_ + message);
  }
  // Keeps `status`, whole, unless a fault came first.
  void Keep(Status status) {
    if (fault_.ok()) fault_ = std::move(status);
  }
  // The same as Fault, for a member of the block named `inner` (".user", ...).
  void Fault(const std::string& inner, const std::string& message) {
    if (fault_.ok()) fault_ = Status::InvalidArgument(where_ + inner + message);
  }

  std::string Text(const Json::Value& block, const char* name, const std::string& inner = {},
                   const std::string& fallback = {}, bool required = true) {
    const Json::Value& value = block[name];
    if (value.isNull() && (!required || !fallback.empty())) return fallback;
    if (!value.isString() || value.asString().empty()) {
      Fault(inner, ": \"" + std::string(name) + "\" must be a non-empty string");
      return {};
    }
    return value.asString();
  }

  std::string Pointer(const Json::Value& block, const char* name, const std::string& inner) {
    const Json::Value& value = block[name];
    if (!value.isString() || (!value.asString().empty() && value.asString()[0] != '/')) {
      Fault(inner, ": \"" + std::string(name) + "\" must be a JSON Pointer (\"/a/b\")");
      return {};
    }
    return value.asString();
  }

  // Every address the service sends a secret, a code or a user's token to
  // is judged here, by the one rule of base/url.h.
  void CheckEndpoint(const std::string& url, const char* name, const std::string& inner = {}) {
    if (!ok()) return;
    if (Result<HttpUrl> judged = SecureOrLoopback(url); !judged.ok()) {
      Fault(inner, ": \"" + std::string(name) + "\": " + judged.status().message());
    }
  }

  std::string Endpoint(const Json::Value& block, const char* name) {
    std::string url = Text(block, name);
    CheckEndpoint(url, name);
    return url;
  }

  long Number(const Json::Value& block, const char* name, long fallback, long max) {
    const Json::Value& value = block[name];
    if (value.isNull()) return fallback;
    if (!value.isIntegral() || value.asInt64() < 1 || value.asInt64() > max) {
      Fault(": \"" + std::string(name) + "\" must be 1.." + std::to_string(max));
      return fallback;
    }
    return static_cast<long>(value.asInt64());
  }

 private:
  const std::string where_;
  Status fault_;
};

// These are the placeholders the account calls supply for URLs. A new one needs an entry here and
// a value in the call that uses it, because the expansion drops a pair whose placeholder has no
// value. {to}, {message} and {links} belong to the send body and are refused in a URL.
const std::vector<std::string> kUrlPlaceholders = {"{pic_size}", "{cursor}", "{social_id}"};

// A checked template with every placeholder given a value, as it is sent.
std::string Filled(std::string url) {
  for (const std::string& placeholder : kUrlPlaceholders) {
    for (size_t at = url.find(placeholder); at != std::string::npos; at = url.find(placeholder)) {
      url.replace(at, placeholder.size(), "0");
    }
  }
  return url;
}

// A URL template may hold placeholders only as whole query values.
void CheckTemplate(const std::string& url, const std::string& inner, BlockReader& read) {
  size_t query = url.find('?');
  if (url.substr(0, query).find_first_of("{}") != std::string::npos) {
    return read.Fault(inner, ": placeholders may stand only in the query");
  }
  if (query == std::string::npos) return;
  std::stringstream pairs(url.substr(query + 1));
  std::string pair;
  while (std::getline(pairs, pair, '&')) {
    size_t eq = pair.find('=');
    std::string name = pair.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
    if (name.find_first_of("{}") != std::string::npos) {
      return read.Fault(inner, ": placeholders may stand only as query values");
    }
    if (value.find_first_of("{}") == std::string::npos) continue;
    bool known = false;
    for (const std::string& placeholder : kUrlPlaceholders) known |= value == placeholder;
    if (!known) return read.Fault(inner, ": unknown placeholder " + value);
  }
}

OAuth2Operation ReadOperation(const Json::Value& block, const char* name,
                              const char* default_method, BlockReader& read) {
  const std::string inner = std::string(".") + name;
  OAuth2Operation out;
  if (!block[name].isObject()) {
    read.Fault(inner, ": must be an object");
    return out;
  }
  const Json::Value& op = block[name];
  out.url = read.Text(op, "url", inner);
  if (read.ok()) CheckTemplate(out.url, inner + ".url", read);
  read.CheckEndpoint(Filled(out.url), "url", inner);
  out.method = read.Text(op, "method", inner, default_method);
  if (read.ok() && out.method != "GET" && out.method != "POST") {
    read.Fault(inner, ": \"method\" must be GET or POST");
  }
  std::string token_in = read.Text(op, "token_in", inner, "header");
  if (read.ok() && token_in != "header" && token_in != "query") {
    read.Fault(inner, ": \"token_in\" must be \"header\" or \"query\"");
  }
  out.token_in_query = token_in == "query";
  out.token_param = read.Text(op, "token_param", inner, "access_token");
  return out;
}

// Parameters the flow sets itself; no setting may replace them.
const char* const kOwnAuthorizeParams[] = {
    "response_type",         "client_id", "redirect_uri", "state", "code_challenge",
    "code_challenge_method", "scope"};

// "authorize_params": {"prompt": "consent", "access_type": "offline"}.
std::vector<std::pair<std::string, std::string>> AuthorizeParams(const Json::Value& block,
                                                                 BlockReader& read) {
  std::vector<std::pair<std::string, std::string>> params;
  const Json::Value& given = block["authorize_params"];
  if (given.isNull()) return params;
  if (!given.isObject()) {
    read.Fault(": \"authorize_params\" must be an object of strings");
    return params;
  }
  for (auto it = given.begin(); it != given.end(); ++it) {
    const std::string name = it.name();
    for (const char* own : kOwnAuthorizeParams) {
      if (name == own) {
        read.Fault(": \"authorize_params\" may not set \"" + name + "\"; the flow sets it");
        return params;
      }
    }
    if (name.empty() || !it->isString()) {
      read.Fault(": \"authorize_params\" must be an object of strings");
      return params;
    }
    params.emplace_back(name, it->asString());
  }
  return params;
}

std::string ReadSecret(const Json::Value& block, const std::filesystem::path& folder,
                       BlockReader& read) {
  if (block.isMember("client_secret")) {
    read.Fault(
        ": the client secret does not belong in the networks file; name "
        "\"client_secret_env\" or \"client_secret_file\"");
    return {};
  }
  bool from_env = block.isMember("client_secret_env");
  bool from_file = block.isMember("client_secret_file");
  if (from_env && from_file) {
    read.Fault(": name either \"client_secret_env\" or \"client_secret_file\"");
    return {};
  }
  std::string secret;
  if (from_env) {
    std::string name = read.Text(block, "client_secret_env");
    if (!read.ok()) return {};
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || *value == '\0') {
      read.Fault(": environment variable " + name + " is not set");
      return {};
    }
    secret = value;
  } else if (from_file) {
    std::filesystem::path path(read.Text(block, "client_secret_file"));
    if (!read.ok()) return {};
    if (path.is_relative()) path = folder / path;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      read.Fault(": cannot read secret file " + path.string());
      return {};
    }
    std::getline(in, secret);
    while (!secret.empty() && (secret.back() == '\r' || secret.back() == ' ')) secret.pop_back();
    if (secret.empty()) read.Fault(": secret file " + path.string() + " is empty");
  }
  return secret;
}

// The endpoints the block does not name, from the metadata of its `issuer`,
// into `effective`.
void Discovered(const Json::Value& block, const Discover& discover, OAuth2Config& c,
                Json::Value& effective, BlockReader& read) {
  c.issuer = read.Endpoint(block, "issuer");
  if (!read.ok()) return;
  // Its metadata is read at its path with /.well-known/... added (RFC 8414:
  // an issuer has no query).
  if (ParseHttpUrl(c.issuer)->has_query) {
    return read.Fault(": \"issuer\" may not have a query (\"?\")");
  }
  Result<ProviderMetadata> found = discover(c.issuer, c.limits);
  if (!found.ok()) {
    return read.Fault(": cannot set the network up from its issuer: " + found.status().message());
  }
  const ProviderMetadata& metadata = *found;
  c.discovered_authorization = !block.isMember("authorization_endpoint");
  c.discovered_token = !block.isMember("token_endpoint");
  if (c.discovered_authorization) {
    effective["authorization_endpoint"] = metadata.authorization_endpoint;
  }
  if (c.discovered_token) effective["token_endpoint"] = metadata.token_endpoint;
  // OpenID Connect userinfo answers {"sub", "name", "picture"}.
  Json::Value& user = effective["user"];
  if (user.isNull()) user = Json::Value(Json::objectValue);
  if (user.isObject() && !user.isMember("url") && !metadata.userinfo_endpoint.empty()) {
    user["url"] = metadata.userinfo_endpoint;
    c.discovered_user = true;
    if (!user.isMember("id")) user["id"] = "/sub";
    if (!user.isMember("name")) user["name"] = "/name";
    if (!user.isMember("picture")) user["picture"] = "/picture";
  }
  c.discovery_refresh = read.Number(block, "discovery_refresh_seconds", 3600, 7 * 24 * 3600);
  c.metadata = metadata;
}

void ReadBlock(const Json::Value& block, const std::filesystem::path& folder,
               const ShareSettings& shares, const Discover& discover, OAuth2Config& c,
               BlockReader& read) {
  c.social_type = read.Text(block, "social_type");
  c.limits.connect_timeout_ms = read.Number(block, "connect_timeout_ms", 3000, 600000);
  c.limits.total_timeout_ms = read.Number(block, "timeout_ms", 10000, 600000);
  c.limits.max_answer_bytes =
      static_cast<size_t>(read.Number(block, "max_answer_bytes", 1 << 20, 64 << 20));
  if (!read.ok()) return;
  // The endpoints the block names win over those of the issuer's metadata.
  Json::Value effective = block;
  if (block.isMember("issuer")) Discovered(block, discover, c, effective, read);
  if (!read.ok()) return;
  c.authorization_endpoint = read.Endpoint(effective, "authorization_endpoint");
  c.token_endpoint = read.Endpoint(effective, "token_endpoint");
  c.refresh_margin = read.Number(block, "refresh_ahead_seconds", 300, 7 * 24 * 3600);
  if (block.isMember("revocation_endpoint")) {
    c.revocation_endpoint = read.Endpoint(block, "revocation_endpoint");
  } else if (!c.issuer.empty()) {
    c.discovered_revocation = true;
  }
  c.client_id = read.Text(block, "client_id");
  if (!read.ok()) return;
  c.client_secret = ReadSecret(block, folder, read);
  std::string auth = read.Text(block, "token_auth", {}, "post");
  if (read.ok() && auth != "post" && auth != "basic") {
    read.Fault(": \"token_auth\" must be \"post\" or \"basic\"");
  }
  c.basic_auth = auth == "basic";
  const Json::Value& scopes = block["scopes"];
  if (!scopes.isNull() && !scopes.isArray()) {
    return read.Fault(": \"scopes\" must be an array of strings");
  }
  for (const Json::Value& scope : scopes) {
    if (!scope.isString() || scope.asString().empty() ||
        scope.asString().find(' ') != std::string::npos) {
      return read.Fault(": \"scopes\" must be an array of words");
    }
    if (!c.scopes.empty()) c.scopes += ' ';
    c.scopes += scope.asString();
  }
  if (block.isMember("redirect_uri")) c.redirect_uri = read.Endpoint(block, "redirect_uri");
  if (!read.ok()) return;
  Result<std::shared_ptr<NetworkShare>> share =
      ShareOfBlock(block, c.social_type, shares, read.where());
  if (!share.ok()) return read.Keep(share.status());
  c.limits.share = std::move(*share);
  c.authorize_params = AuthorizeParams(block, read);

  c.user = ReadOperation(effective, "user", "GET", read);
  c.user_id = read.Pointer(effective["user"], "id", ".user");
  c.user_name = read.Pointer(effective["user"], "name", ".user");
  c.user_picture = read.Pointer(effective["user"], "picture", ".user");
  c.friends = ReadOperation(block, "friends", "GET", read);
  c.friends_list = read.Pointer(block["friends"], "list", ".friends");
  c.friend_id = read.Pointer(block["friends"], "id", ".friends");
  c.friend_name = read.Pointer(block["friends"], "name", ".friends");
  c.friends_next = read.Pointer(block["friends"], "next", ".friends");
  c.send = ReadOperation(block, "send", "POST", read);
  c.send_body = block["send"]["body"];
  if (!c.send_body.isObject()) read.Fault(".send", ": \"body\" must be an object");
}

}  // namespace

Result<OAuth2Config> ReadOAuth2Config(const Json::Value& block, const std::filesystem::path& folder,
                                      const std::string& where, const ShareSettings& shares,
                                      const Discover& discover) {
  BlockReader read(where);
  OAuth2Config config;
  ReadBlock(block, folder, shares, discover, config, read);
  if (!read.ok()) return read.fault();
  return config;
}

}  // namespace tarn::service
