#include "service/networks/oauth2_config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/url.h"

namespace tarn::service {
namespace {

// The readers below throw std::runtime_error naming the block and the key at
// fault; ReadOAuth2Config turns that into its Status.

std::string Text(const Json::Value& block, const char* name, const std::string& where,
                 const std::string& fallback = {}, bool required = true) {
  const Json::Value& value = block[name];
  if (value.isNull() && (!required || !fallback.empty())) return fallback;
  if (!value.isString() || value.asString().empty()) {
    throw std::runtime_error(where + ": \"" + name + "\" must be a non-empty string");
  }
  return value.asString();
}

std::string Pointer(const Json::Value& block, const char* name, const std::string& where) {
  const Json::Value& value = block[name];
  if (!value.isString() || (!value.asString().empty() && value.asString()[0] != '/')) {
    throw std::runtime_error(where + ": \"" + name + "\" must be a JSON Pointer (\"/a/b\")");
  }
  return value.asString();
}

// Every address the service sends a secret, a code or a user's token to is
// judged here, by the one rule of base/url.h.
void CheckEndpoint(const std::string& url, const char* name, const std::string& where) {
  if (Result<HttpUrl> judged = SecureOrLoopback(url); !judged.ok()) {
    throw std::runtime_error(where + ": \"" + name + "\": " + judged.status().message());
  }
}

std::string Endpoint(const Json::Value& block, const char* name, const std::string& where) {
  std::string url = Text(block, name, where);
  CheckEndpoint(url, name, where);
  return url;
}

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
void CheckTemplate(const std::string& url, const std::string& where) {
  size_t query = url.find('?');
  if (url.substr(0, query).find_first_of("{}") != std::string::npos) {
    throw std::runtime_error(where + ": placeholders may stand only in the query");
  }
  if (query == std::string::npos) return;
  std::stringstream pairs(url.substr(query + 1));
  std::string pair;
  while (std::getline(pairs, pair, '&')) {
    size_t eq = pair.find('=');
    std::string name = pair.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
    if (name.find_first_of("{}") != std::string::npos) {
      throw std::runtime_error(where + ": placeholders may stand only as query values");
    }
    if (value.find_first_of("{}") == std::string::npos) continue;
    bool known = false;
    for (const std::string& placeholder : kUrlPlaceholders) known |= value == placeholder;
    if (!known) throw std::runtime_error(where + ": unknown placeholder " + value);
  }
}

OAuth2Operation ReadOperation(const Json::Value& block, const char* name, const std::string& outer,
                              const char* default_method) {
  const std::string where = outer + "." + name;
  if (!block[name].isObject()) throw std::runtime_error(where + ": must be an object");
  const Json::Value& op = block[name];
  OAuth2Operation out;
  out.url = Text(op, "url", where);
  CheckTemplate(out.url, where + ".url");
  CheckEndpoint(Filled(out.url), "url", where);
  out.method = Text(op, "method", where, default_method);
  if (out.method != "GET" && out.method != "POST") {
    throw std::runtime_error(where + ": \"method\" must be GET or POST");
  }
  std::string token_in = Text(op, "token_in", where, "header");
  if (token_in != "header" && token_in != "query") {
    throw std::runtime_error(where + ": \"token_in\" must be \"header\" or \"query\"");
  }
  out.token_in_query = token_in == "query";
  out.token_param = Text(op, "token_param", where, "access_token");
  return out;
}

// Parameters the flow sets itself; no setting may replace them.
const char* const kOwnAuthorizeParams[] = {
    "response_type",         "client_id", "redirect_uri", "state", "code_challenge",
    "code_challenge_method", "scope"};

// "authorize_params": {"prompt": "consent", "access_type": "offline"}.
std::vector<std::pair<std::string, std::string>> AuthorizeParams(const Json::Value& block,
                                                                 const std::string& where) {
  std::vector<std::pair<std::string, std::string>> params;
  const Json::Value& given = block["authorize_params"];
  if (given.isNull()) return params;
  if (!given.isObject()) {
    throw std::runtime_error(where + ": \"authorize_params\" must be an object of strings");
  }
  for (auto it = given.begin(); it != given.end(); ++it) {
    const std::string name = it.name();
    for (const char* own : kOwnAuthorizeParams) {
      if (name == own) {
        throw std::runtime_error(where + ": \"authorize_params\" may not set \"" + name +
                                 "\"; the flow sets it");
      }
    }
    if (name.empty() || !it->isString()) {
      throw std::runtime_error(where + ": \"authorize_params\" must be an object of strings");
    }
    params.emplace_back(name, it->asString());
  }
  return params;
}

long Number(const Json::Value& block, const char* name, const std::string& where, long fallback,
            long max) {
  const Json::Value& value = block[name];
  if (value.isNull()) return fallback;
  if (!value.isIntegral() || value.asInt64() < 1 || value.asInt64() > max) {
    throw std::runtime_error(where + ": \"" + name + "\" must be 1.." + std::to_string(max));
  }
  return static_cast<long>(value.asInt64());
}

std::string ReadSecret(const Json::Value& block, const std::filesystem::path& folder,
                       const std::string& where) {
  if (block.isMember("client_secret")) {
    throw std::runtime_error(where +
                             ": the client secret does not belong in the networks file; name "
                             "\"client_secret_env\" or \"client_secret_file\"");
  }
  bool from_env = block.isMember("client_secret_env");
  bool from_file = block.isMember("client_secret_file");
  if (from_env && from_file) {
    throw std::runtime_error(where +
                             ": name either \"client_secret_env\" or \"client_secret_file\"");
  }
  std::string secret;
  if (from_env) {
    std::string name = Text(block, "client_secret_env", where);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || *value == '\0') {
      throw std::runtime_error(where + ": environment variable " + name + " is not set");
    }
    secret = value;
  } else if (from_file) {
    std::filesystem::path path(Text(block, "client_secret_file", where));
    if (path.is_relative()) path = folder / path;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(where + ": cannot read secret file " + path.string());
    std::getline(in, secret);
    while (!secret.empty() && (secret.back() == '\r' || secret.back() == ' ')) secret.pop_back();
    if (secret.empty())
      throw std::runtime_error(where + ": secret file " + path.string() + " is empty");
  }
  return secret;
}

OAuth2Config ReadBlock(const Json::Value& block, const std::filesystem::path& folder,
                       const std::string& where, const ShareSettings& shares,
                       const Discover& discover) {
  OAuth2Config c;
  c.social_type = Text(block, "social_type", where);
  c.limits.connect_timeout_ms = Number(block, "connect_timeout_ms", where, 3000, 600000);
  c.limits.total_timeout_ms = Number(block, "timeout_ms", where, 10000, 600000);
  c.limits.max_answer_bytes =
      static_cast<size_t>(Number(block, "max_answer_bytes", where, 1 << 20, 64 << 20));
  // The endpoints the block names win over those of the issuer's metadata.
  Json::Value effective = block;
  if (block.isMember("issuer")) {
    c.issuer = Endpoint(block, "issuer", where);
    // Its metadata is read at its path with /.well-known/... added (RFC 8414:
    // an issuer has no query).
    if (ParseHttpUrl(c.issuer)->has_query) {
      throw std::runtime_error(where + ": \"issuer\" may not have a query (\"?\")");
    }
    Result<ProviderMetadata> read = discover(c.issuer, c.limits);
    if (!read.ok()) {
      throw std::runtime_error(
          where + ": cannot set the network up from its issuer: " + read.status().message());
    }
    const ProviderMetadata& metadata = *read;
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
    c.discovery_refresh = Number(block, "discovery_refresh_seconds", where, 3600, 7 * 24 * 3600);
    c.metadata = metadata;
  }
  c.authorization_endpoint = Endpoint(effective, "authorization_endpoint", where);
  c.token_endpoint = Endpoint(effective, "token_endpoint", where);
  c.refresh_margin = Number(block, "refresh_ahead_seconds", where, 300, 7 * 24 * 3600);
  if (block.isMember("revocation_endpoint")) {
    c.revocation_endpoint = Endpoint(block, "revocation_endpoint", where);
  } else if (!c.issuer.empty()) {
    c.discovered_revocation = true;
  }
  c.client_id = Text(block, "client_id", where);
  c.client_secret = ReadSecret(block, folder, where);
  std::string auth = Text(block, "token_auth", where, "post");
  if (auth != "post" && auth != "basic") {
    throw std::runtime_error(where + ": \"token_auth\" must be \"post\" or \"basic\"");
  }
  c.basic_auth = auth == "basic";
  const Json::Value& scopes = block["scopes"];
  if (!scopes.isNull() && !scopes.isArray()) {
    throw std::runtime_error(where + ": \"scopes\" must be an array of strings");
  }
  for (const Json::Value& scope : scopes) {
    if (!scope.isString() || scope.asString().empty() ||
        scope.asString().find(' ') != std::string::npos) {
      throw std::runtime_error(where + ": \"scopes\" must be an array of words");
    }
    if (!c.scopes.empty()) c.scopes += ' ';
    c.scopes += scope.asString();
  }
  if (block.isMember("redirect_uri")) c.redirect_uri = Endpoint(block, "redirect_uri", where);
  c.limits.share = ShareOfBlock(block, c.social_type, shares, where);
  c.authorize_params = AuthorizeParams(block, where);

  c.user = ReadOperation(effective, "user", where, "GET");
  c.user_id = Pointer(effective["user"], "id", where + ".user");
  c.user_name = Pointer(effective["user"], "name", where + ".user");
  c.user_picture = Pointer(effective["user"], "picture", where + ".user");
  c.friends = ReadOperation(block, "friends", where, "GET");
  c.friends_list = Pointer(block["friends"], "list", where + ".friends");
  c.friend_id = Pointer(block["friends"], "id", where + ".friends");
  c.friend_name = Pointer(block["friends"], "name", where + ".friends");
  c.friends_next = Pointer(block["friends"], "next", where + ".friends");
  c.send = ReadOperation(block, "send", where, "POST");
  c.send_body = block["send"]["body"];
  if (!c.send_body.isObject())
    throw std::runtime_error(where + ".send: \"body\" must be an object");
  return c;
}

}  // namespace

Result<OAuth2Config> ReadOAuth2Config(const Json::Value& block, const std::filesystem::path& folder,
                                      const std::string& where, const ShareSettings& shares,
                                      const Discover& discover) {
  try {
    return ReadBlock(block, folder, where, shares, discover);
  } catch (const std::runtime_error& e) {
    return Status::InvalidArgument(e.what());
  }
}

}  // namespace tarn::service
