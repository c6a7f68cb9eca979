/*
 * Reads one network's OAuth 2.0 block and runs against that network: building the login URL,
 * trading codes and refresh tokens, revoking, and making the user, friends and send calls.
 * FromBlock validates everything up front and throws, so the provider it returns is const and
 * shared by the network object and the accounts it opens. A call goes from an operation template
 * through BuildCall and PerformHttp to Interpret, which turns HTTP outcomes into the service's
 * error codes. On a 401 the account renews its token through the shared refresher and repeats the
 * call once; renewal ahead of expiry takes the same RenewStored path.
 */
#include "service/networks/oauth2_network.h"

#include <json/reader.h>
#include <json/writer.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "service/networks/discovery.h"
#include "service/store/error_codes.h"

namespace tarn::service {

// One API call as a template. The URL keeps its placeholders here and is expanded for each
// request, so a single instance serves every account of the network.
struct OAuth2Provider::Operation {
  std::string url;  // template
  std::string method = "GET";
  bool token_in_query = false;
  std::string token_param = "access_token";
};

// Settings of one network, filled in by FromBlock and only read afterwards. The plain endpoint
// strings hold what was found at start; where a discovered_ flag is set, callers must take the
// endpoint from `discovery` instead, or they would keep using an address the issuer has since
// changed.
struct OAuth2Provider::Config {
  std::string social_type;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string revocation_endpoint;  // empty: the network revokes nothing
  int64_t refresh_margin = 300;     // seconds before expiry to renew ahead
  std::string client_id;
  std::string client_secret;  // empty for a public client
  bool basic_auth = false;
  std::string scopes;  // space-separated
  // Empty when the block names none.
  std::string redirect_uri;
  HttpLimits limits;
  Operation user;
  std::string user_id, user_name, user_picture;  // JSON Pointers
  Operation friends;
  std::string friends_list, friend_id, friend_name, friends_next;
  Operation send;
  Json::Value send_body;
  // Extra parameters of the authorization request, in the block's order.
  std::vector<std::pair<std::string, std::string>> authorize_params;
  // Set up from the issuer: the endpoints the block does not name come from
  // its metadata, read again on a schedule.
  std::string issuer;
  // Null unless the block names an issuer. The discovered_ flags are set only when this is set,
  // and a non-empty `issuer` implies it too, which is why the provider's methods dereference it
  // without a check. Keep that pairing when adding another discovered endpoint.
  std::unique_ptr<DiscoveredMetadata> discovery;
  bool discovered_authorization = false, discovered_token = false, discovered_user = false;
  bool discovered_revocation = false;
};

namespace {

// ---- reading a block -------------------------------------------------------

std::string Text(const Json::Value& block, const char* name, const std::string& where,
                 const std::string& fallback = {}, bool required = true) {
  // Indexing a const value gives null for an absent key, so a missing key and an explicit null are
  // treated alike. A non-empty fallback makes the key optional, but a key that is present must
  // still hold a non-empty string: "method": "" is an error, not GET.
  const Json::Value& value = block[name];
  if (value.isNull() && (!required || !fallback.empty())) return fallback;
  if (!value.isString() || value.asString().empty()) {
    throw std::runtime_error(where + ": \"" + name + "\" must be a non-empty string");
  }
  return value.asString();
}

// The empty string is accepted because it is a valid JSON Pointer to the whole document. There is
// no fallback, so each key read through here must be present in the block: an absent one is null,
// hence not a string, and throws.
std::string Pointer(const Json::Value& block, const char* name, const std::string& where) {
  const Json::Value& value = block[name];
  if (!value.isString() || (!value.asString().empty() && value.asString()[0] != '/')) {
    throw std::runtime_error(where + ": \"" + name + "\" must be a JSON Pointer (\"/a/b\")");
  }
  return value.asString();
}

std::string Endpoint(const Json::Value& block, const char* name, const std::string& where) {
  std::string url = Text(block, name, where);
  if (!IsHttpsOrLoopback(url)) {
    throw std::runtime_error(where + ": \"" + name +
                             "\" must be https (or http to a loopback address)");
  }
  return url;
}

// The braces belong to the names because the same strings serve as keys of the Values map. "{to}",
// "{message}" and "{links}" are left out, so a URL that uses them is refused at start; they work
// only in the send body.
const std::vector<std::string> kUrlPlaceholders = {"{pic_size}", "{cursor}", "{social_id}"};

// A URL template may hold placeholders only as whole query values.
void CheckTemplate(const std::string& url, const std::string& where) {
  // With no '?' the position is npos and substr yields the whole URL, so a URL without a query is
  // checked for stray braces as well.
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
    // A value with a brace must equal a known placeholder in full. "after={cursor}" passes;
    // "after=x{cursor}" and "after={page}" are refused, since ExpandUrl looks up the entire value
    // and would otherwise silently drop the pair.
    if (value.find_first_of("{}") == std::string::npos) continue;
    bool known = false;
    for (const std::string& placeholder : kUrlPlaceholders) known |= value == placeholder;
    if (!known) throw std::runtime_error(where + ": unknown placeholder " + value);
  }
}

OAuth2Provider::Operation ReadOperation(const Json::Value& block, const char* name,
                                        const std::string& outer, const char* default_method) {
  const std::string where = outer + "." + name;
  // The type is tested before any key is looked up, because indexing a string or a number by name
  // fails inside jsoncpp with an error that does not name the block. FromBlock relies on this too:
  // it reads the pointers of an operation only after ReadOperation has accepted it.
  if (!block[name].isObject()) throw std::runtime_error(where + ": must be an object");
  const Json::Value& op = block[name];
  OAuth2Provider::Operation out;
  out.url = Endpoint(op, "url", where);
  CheckTemplate(out.url, where + ".url");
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
  // Names are checked before the values are, and they must match exactly, case included. Since
  // these pairs are appended after the flow's own fields, a reserved name let through here would
  // appear twice in the authorization URL.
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

// Reads an optional whole number from 1 to `max`; null or absent gives `fallback`. Zero is
// refused, so no timeout or size limit can be set to 0.
long Number(const Json::Value& block, const char* name, const std::string& where, long fallback,
            long max) {
  const Json::Value& value = block[name];
  if (value.isNull()) return fallback;
  // isIntegral comes first because asInt64 throws on a string or an object, and that error would
  // lack the name of the key.
  if (!value.isIntegral() || value.asInt64() < 1 || value.asInt64() > max) {
    throw std::runtime_error(where + ": \"" + name + "\" must be 1.." + std::to_string(max));
  }
  return static_cast<long>(value.asInt64());
}

// Gives the secret from the one source the block names, or "" when it names neither, which makes
// this a public client: ClientRequest then sends no client_secret field. A source that is named
// but yields nothing throws, so a forgotten variable cannot turn a confidential client into a
// public one.
std::string ReadSecret(const Json::Value& block, const std::filesystem::path& folder,
                       const std::string& where) {
  // Presence alone is enough to refuse, whatever the value, so a secret written into the networks
  // file stops the setup instead of being used.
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
    // A relative path is taken from `folder`, not from the working directory of the process.
    if (path.is_relative()) path = folder / path;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(where + ": cannot read secret file " + path.string());
    // Only the first line counts. getline removes the '\n', and the loop below removes the '\r' of
    // a CRLF file and trailing spaces, which would otherwise become part of the secret and make
    // the network refuse the client.
    std::getline(in, secret);
    while (!secret.empty() && (secret.back() == '\r' || secret.back() == ' ')) secret.pop_back();
    if (secret.empty())
      throw std::runtime_error(where + ": secret file " + path.string() + " is empty");
  }
  return secret;
}

// ---- answers ---------------------------------------------------------------

// RFC 6901; null when the pointer does not resolve.
const Json::Value* Resolve(const Json::Value& root, const std::string& pointer) {
  // Each round takes the token between two slashes and steps down one level. For "/paging/cursor",
  // pos 0 and next 7 give "paging"; then pos 7 and next npos give "cursor", and pos becomes 14,
  // the length, which ends the loop. An empty pointer never enters the loop and gives the root.
  const Json::Value* at = &root;
  size_t pos = 0;
  while (pos < pointer.size()) {
    size_t next = pointer.find('/', pos + 1);
    std::string token = pointer.substr(pos + 1, next == std::string::npos ? next : next - pos - 1);
    std::string name;
    // The escapes are undone in a single pass, so the output of one is not read as the start of
    // another: "~1" becomes "/", and "~01" becomes "~1" rather than "/".
    for (size_t i = 0; i < token.size(); ++i) {
      if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
        name += token[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        name += token[i];
      }
    }
    if (at->isObject()) {
      at = at->find(name.data(), name.data() + name.size());
      if (at == nullptr) return nullptr;
    } else if (at->isArray()) {
      // At most nine digits keeps the index at or below 999999999, so stoul cannot throw and the
      // cast to a 32-bit ArrayIndex loses nothing. Anything else, including "-", does not resolve.
      if (name.empty() || name.size() > 9 ||
          name.find_first_not_of("0123456789") != std::string::npos) {
        return nullptr;
      }
      Json::ArrayIndex index = static_cast<Json::ArrayIndex>(std::stoul(name));
      if (index >= at->size()) return nullptr;
      at = &(*at)[index];
    } else {
      return nullptr;
    }
    pos = next == std::string::npos ? pointer.size() : next;
  }
  // The result points into `root` and is valid only while that document lives unchanged.
  return at;
}

// A field as text: strings as they are, integers in decimal.
std::optional<std::string> TextAt(const Json::Value& root, const std::string& pointer) {
  // Networks differ in whether ids are strings or numbers, and both must compare equal to a stored
  // id: 12345 and "12345" give the same text. The unsigned test catches values above the signed
  // 64-bit range. Booleans, null, fractions, objects and arrays give nullopt, as does a pointer
  // that does not resolve.
  const Json::Value* value = Resolve(root, pointer);
  if (value == nullptr) return std::nullopt;
  if (value->isString()) return value->asString();
  if (value->isInt64()) return std::to_string(value->asInt64());
  if (value->isUInt64()) return std::to_string(value->asUInt64());
  return std::nullopt;
}

// Gives nullopt when the body does not parse. The root may be any JSON value, not just an object,
// so TokenRequest and ShortReason test isObject before they look up a member.
std::optional<Json::Value> ParseAnswer(const std::string& body) {
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = 64;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors)) return std::nullopt;
  return root;
}

using Values = std::map<std::string, std::string>;

// The template's URL with each placeholder replaced by its escaped value;
// a pair whose value is empty is left out.
std::string ExpandUrl(const std::string& url, const Values& values) {
  size_t query = url.find('?');
  if (query == std::string::npos) return url;
  std::string out = url.substr(0, query);
  std::stringstream pairs(url.substr(query + 1));
  std::string pair;
  // The separator starts as '?' and turns into '&' only once a pair has been written, so dropping
  // the first pair still leaves a well-formed query. With an empty cursor,
  // "/me/friends?after={cursor}" becomes "/me/friends", with no trailing '?'; with "a b" the pair
  // is kept and its value escaped.
  char separator = '?';
  while (std::getline(pairs, pair, '&')) {
    size_t eq = pair.find('=');
    // The search for '{' starts at the '=', so pairs with a fixed value, or with no '=', are
    // copied as written. A placeholder that the caller gave no value for is treated like an empty
    // one.
    if (eq != std::string::npos && pair.find('{', eq) != std::string::npos) {
      auto found = values.find(pair.substr(eq + 1));
      if (found == values.end() || found->second.empty()) continue;
      pair = pair.substr(0, eq + 1) + EscapeQueryValue(found->second);
    }
    out += separator;
    out += pair;
    separator = '&';
  }
  return out;
}

// Copies the template, replacing string values that equal a key of `values` in full; "Hi {to}"
// stays as it is, and so do member names. The values go in unescaped because the JSON writer
// escapes them later. Inserted text is not scanned again, so a user's message reading "{to}" is
// sent literally.
Json::Value ExpandBody(const Json::Value& body, const Values& values) {
  if (body.isString()) {
    auto found = values.find(body.asString());
    return found == values.end() ? body : Json::Value(found->second);
  }
  if (body.isArray()) {
    Json::Value out(Json::arrayValue);
    for (const Json::Value& item : body) out.append(ExpandBody(item, values));
    return out;
  }
  if (body.isObject()) {
    Json::Value out(Json::objectValue);
    for (const std::string& name : body.getMemberNames())
      out[name] = ExpandBody(body[name], values);
    return out;
  }
  return body;
}

const char* MessageOf(int code) {
  switch (code) {
    case error::kNotLinked:
      return "no account of this network is linked";
    case error::kTokenUnreadable:
      return "the stored token cannot be read";
    case error::kStoreFailure:
      return "the token store failed";
    case error::kTokenRejected:
      return "the network no longer accepts the linked token; link the account again";
    case error::kNetworkUnreachable:
      return "the network cannot be reached";
    case error::kNetworkTimeout:
      return "the network did not answer in time";
    case error::kNetworkStatus:
      return "the network answered with an error";
    case error::kNetworkBadAnswer:
      return "the network's answer cannot be read";
    case error::kNetworkAnswerTooLarge:
      return "the network's answer is too large";
    case error::kNetworkBusy:
      return "the network is busy; try again later";
    default:
      return "the network request failed";
  }
}

// The form body of a token request: each value escaped.
std::string Form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += name + "=" + EscapeQueryValue(value);
  }
  return out;
}

// ENCODED_LEN counts the terminating NUL that sodium_bin2base64 writes, hence the last byte is cut
// off. For "a:b" the buffer has 5 bytes and the result is "YTpi".
std::string Base64(const std::string& text) {
  std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                    text.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

// The default also takes kNone and would report an answered call as unreachable, so callers test
// for kNone first, as TokenRequest and Interpret do.
int ErrorOfFault(HttpFault fault) {
  switch (fault) {
    case HttpFault::kTimeout:
      return error::kNetworkTimeout;
    case HttpFault::kTooLarge:
      return error::kNetworkAnswerTooLarge;
    case HttpFault::kBusy:
      return error::kNetworkBusy;
    default:
      return error::kNetworkUnreachable;
  }
}

// A network's error text fit to show and log: an OAuth-style {"error": ...}
// member, or else the body itself, when short and of plain printable
// characters; "" otherwise.
std::string ShortReason(const std::string& body) {
  constexpr size_t kMaxReason = 64;
  auto plain = [](const std::string& text) {
    if (text.empty() || text.size() > kMaxReason) return false;
    for (char c : text) {
      // Bytes above 0x7e are refused whether char is signed or not: as negative numbers they fall
      // below 0x20, as positive ones they exceed 0x7e. Quotes and backslashes are refused as well,
      // so the text can stand inside quotes without escaping.
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    }
    return true;
  };
  // A body that parses as JSON is judged by its "error" member alone and is never shown raw.
  // {"error": "invalid_grant"} gives "invalid_grant", while an "error" that is itself an object
  // gives "".
  if (std::optional<Json::Value> root = ParseAnswer(body)) {
    if (root->isObject() && (*root)["error"].isString() && plain((*root)["error"].asString())) {
      return (*root)["error"].asString();
    }
    return {};
  }
  return plain(body) ? body : std::string();
}

// Why a call failed with `code`: the network's status and reason when it
// answered.
Attention CauseOf(int code, const HttpAnswer& answer) {
  Attention cause;
  cause.code = code;
  // After a transport fault there is no status or body to report, so only the code is set. The
  // account's Fail relies on this to leave "status" and "detail" out of its output.
  if (answer.fault == HttpFault::kNone) {
    cause.status = static_cast<int>(answer.status);
    cause.detail = ShortReason(answer.body);
  }
  return cause;
}

// ---- the provider ----------------------------------------------------------

OAuth2Provider::OAuth2Provider(std::unique_ptr<Config> config) : config_(std::move(config)) {}
// Defined here because destroying the unique_ptr needs Config to be a complete type, which it is
// only in this source file.
OAuth2Provider::~OAuth2Provider() = default;

// Builds a provider from one block, or throws std::runtime_error whose text starts with `where`.
// With an issuer this performs a network request and blocks for up to the configured timeout, so
// the limits are read before anything else that could need them.
std::shared_ptr<const OAuth2Provider> OAuth2Provider::FromBlock(const Json::Value& block,
                                                                const std::filesystem::path& folder,
                                                                const std::string& where,
                                                                const ShareSettings& shares) {
  auto c = std::make_unique<Config>();
  c->social_type = Text(block, "social_type", where);
  c->limits.connect_timeout_ms = Number(block, "connect_timeout_ms", where, 3000, 600000);
  c->limits.total_timeout_ms = Number(block, "timeout_ms", where, 10000, 600000);
  c->limits.max_answer_bytes =
      static_cast<size_t>(Number(block, "max_answer_bytes", where, 1 << 20, 64 << 20));
  // The endpoints the block names win over those of the issuer's metadata.
  Json::Value effective = block;
  // The metadata is merged into a copy of the block, so discovered endpoints go through the same
  // https checks as written ones. Each flag records that the block was silent about that key,
  // which makes later calls follow the refreshed document.
  if (block.isMember("issuer")) {
    c->issuer = Endpoint(block, "issuer", where);
    ProviderMetadata metadata;
    std::string failed = FetchMetadata(c->issuer, c->limits, &metadata);
    if (!failed.empty()) {
      throw std::runtime_error(where + ": cannot set the network up from its issuer: " + failed);
    }
    c->discovered_authorization = !block.isMember("authorization_endpoint");
    c->discovered_token = !block.isMember("token_endpoint");
    if (c->discovered_authorization) {
      effective["authorization_endpoint"] = metadata.authorization_endpoint;
    }
    if (c->discovered_token) effective["token_endpoint"] = metadata.token_endpoint;
    // OpenID Connect userinfo answers {"sub", "name", "picture"}.
    Json::Value& user = effective["user"];
    // A block may leave `user` out entirely when the issuer offers a userinfo endpoint. A `user`
    // that names its own url gets no default pointers, because its answer need not have the OpenID
    // Connect fields. If neither supplies a url, ReadOperation throws below.
    if (user.isNull()) user = Json::Value(Json::objectValue);
    if (user.isObject() && !user.isMember("url") && !metadata.userinfo_endpoint.empty()) {
      user["url"] = metadata.userinfo_endpoint;
      c->discovered_user = true;
      if (!user.isMember("id")) user["id"] = "/sub";
      if (!user.isMember("name")) user["name"] = "/name";
      if (!user.isMember("picture")) user["picture"] = "/picture";
    }
    const auto refresh = std::chrono::seconds(
        Number(block, "discovery_refresh_seconds", where, 3600, 7 * 24 * 3600));
    c->discovery = std::make_unique<DiscoveredMetadata>(std::move(metadata), c->limits, refresh);
  }
  c->authorization_endpoint = Endpoint(effective, "authorization_endpoint", where);
  c->token_endpoint = Endpoint(effective, "token_endpoint", where);
  c->refresh_margin = Number(block, "refresh_ahead_seconds", where, 300, 7 * 24 * 3600);
  // Read from the block itself rather than from `effective`. An issuer's document without a
  // revocation endpoint is no error: the flag is set all the same, and Revoke finds the endpoint
  // empty and answers kNotSupported.
  if (block.isMember("revocation_endpoint")) {
    c->revocation_endpoint = Endpoint(block, "revocation_endpoint", where);
  } else if (c->discovery) {
    c->discovered_revocation = true;
  }
  c->client_id = Text(block, "client_id", where);
  c->client_secret = ReadSecret(block, folder, where);
  std::string auth = Text(block, "token_auth", where, "post");
  if (auth != "post" && auth != "basic") {
    throw std::runtime_error(where + ": \"token_auth\" must be \"post\" or \"basic\"");
  }
  c->basic_auth = auth == "basic";
  const Json::Value& scopes = block["scopes"];
  if (!scopes.isNull() && !scopes.isArray()) {
    throw std::runtime_error(where + ": \"scopes\" must be an array of strings");
  }
  // Scopes travel as one space-separated string, so a scope containing a space would silently
  // become two and is refused. ["profile", "friends"] becomes "profile friends". A missing list
  // runs no rounds and leaves the string empty, and then no scope parameter is sent.
  for (const Json::Value& scope : scopes) {
    if (!scope.isString() || scope.asString().empty() ||
        scope.asString().find(' ') != std::string::npos) {
      throw std::runtime_error(where + ": \"scopes\" must be an array of words");
    }
    if (!c->scopes.empty()) c->scopes += ' ';
    c->scopes += scope.asString();
  }
  if (block.isMember("redirect_uri")) c->redirect_uri = Endpoint(block, "redirect_uri", where);
  c->limits.share = ShareOfBlock(block, c->social_type, shares, where);
  c->authorize_params = AuthorizeParams(block, where);

  // Only `user` can be completed from the issuer's metadata, so it is read from `effective`;
  // `friends` and `send` are always required in the block itself.
  c->user = ReadOperation(effective, "user", where, "GET");
  c->user_id = Pointer(effective["user"], "id", where + ".user");
  c->user_name = Pointer(effective["user"], "name", where + ".user");
  c->user_picture = Pointer(effective["user"], "picture", where + ".user");
  c->friends = ReadOperation(block, "friends", where, "GET");
  c->friends_list = Pointer(block["friends"], "list", where + ".friends");
  c->friend_id = Pointer(block["friends"], "id", where + ".friends");
  c->friend_name = Pointer(block["friends"], "name", where + ".friends");
  c->friends_next = Pointer(block["friends"], "next", where + ".friends");
  c->send = ReadOperation(block, "send", where, "POST");
  c->send_body = block["send"]["body"];
  if (!c->send_body.isObject())
    throw std::runtime_error(where + ".send: \"body\" must be an object");
  return std::shared_ptr<const OAuth2Provider>(new OAuth2Provider(std::move(c)));
}

const std::string& OAuth2Provider::social_type() const { return config_->social_type; }

bool OAuth2Provider::AcceptsIssuer(const std::optional<std::string>& iss) const {
  if (config_->issuer.empty()) return true;  // nothing to compare with
  if (!iss) return !config_->discovery->current()->iss_parameter_supported;
  return *iss == config_->issuer;
}
const std::string& OAuth2Provider::redirect_uri() const { return config_->redirect_uri; }

std::string OAuth2Provider::AuthorizationUrl(const std::string& redirect_uri,
                                             const std::string& state,
                                             const std::string& code_challenge) const {
  // The endpoint is looked up for each login, so a change in the issuer's document takes effect
  // without a restart.
  const std::string base = config_->discovered_authorization
                               ? config_->discovery->current()->authorization_endpoint
                               : config_->authorization_endpoint;
  std::vector<std::pair<std::string, std::string>> fields = {
      {"response_type", "code"},          {"client_id", config_->client_id},
      {"redirect_uri", redirect_uri},     {"state", state},
      {"code_challenge", code_challenge}, {"code_challenge_method", "S256"}};
  if (!config_->scopes.empty()) fields.emplace_back("scope", config_->scopes);
  fields.insert(fields.end(), config_->authorize_params.begin(), config_->authorize_params.end());
  return base + (base.find('?') == std::string::npos ? '?' : '&') + Form(fields);
}

// Adds the client's identity to a token or revocation form. `form` must hold at least one field
// already, because further fields are joined with a leading '&'.
HttpRequest OAuth2Provider::ClientRequest(const std::string& url, std::string form) const {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"}};
  if (config_->basic_auth) {
    // For Basic authentication OAuth 2.0 wants the id and the secret form-encoded before they are
    // joined with the colon and turned into Base64. They are then left out of the body, since a
    // client may use only one method per request.
    request.headers.emplace_back("Authorization",
                                 "Basic " + Base64(EscapeQueryValue(config_->client_id) + ":" +
                                                   EscapeQueryValue(config_->client_secret)));
  } else {
    form += "&" + Form({{"client_id", config_->client_id}});
    if (!config_->client_secret.empty()) {
      form += "&" + Form({{"client_secret", config_->client_secret}});
    }
  }
  request.body = std::move(form);
  return request;
}

// Sends one form to the token endpoint and reads the tokens from the answer. Returns 0 or an error
// code, and writes `*out` only after the last check that can fail, so a failed request leaves the
// caller's tokens alone. `cause` may be null.
int OAuth2Provider::TokenRequest(const std::string& form, int refused_code, IssuedTokens* out,
                                 Attention* cause) const {
  const std::string endpoint = config_->discovered_token
                                   ? config_->discovery->current()->token_endpoint
                                   : config_->token_endpoint;
  HttpAnswer answer = PerformHttp(ClientRequest(endpoint, form), config_->limits);
  int code = 0;
  if (answer.fault != HttpFault::kNone) {
    // A 400 or 401 is how a token endpoint refuses a grant, and what that means depends on the
    // grant: ExchangeCode passes kGrantRefused, Refresh passes kTokenRejected. Other statuses
    // outside 2xx say nothing about the grant and become kNetworkStatus, so a 503 does not count
    // as a refused token.
    code = ErrorOfFault(answer.fault);
  } else if (answer.status == 400 || answer.status == 401) {
    code = refused_code;
  } else if (answer.status < 200 || answer.status > 299) {
    code = error::kNetworkStatus;
  }
  if (code != 0) {
    if (cause != nullptr) *cause = CauseOf(code, answer);
    return code;
  }
  std::optional<Json::Value> root = ParseAnswer(answer.body);
  if (!root || !root->isObject() || !(*root)["access_token"].isString() ||
      (*root)["access_token"].asString().empty()) {
    if (cause != nullptr) *cause = Attention{error::kNetworkBadAnswer, 0, {}};
    return error::kNetworkBadAnswer;
  }
  const Json::Value& refresh = (*root)["refresh_token"];
  if (!refresh.isNull() && !refresh.isString()) return error::kNetworkBadAnswer;
  out->access_token = (*root)["access_token"].asString();
  // Left empty when the network sends no refresh token, which OAuth allows; on a refresh it means
  // that the old one stays in use.
  out->refresh_token = refresh.isString() ? refresh.asString() : std::string();
  const Json::Value& expires_in = (*root)["expires_in"];
  // A lifetime that is missing, not a whole number, not positive, or 2^40 seconds and above
  // becomes 0. Thus 3600 is kept, while "3600" as a string gives 0.
  out->expires_in = expires_in.isIntegral() && expires_in.asInt64() > 0 &&
                            expires_in.asInt64() < (int64_t{1} << 40)
                        ? expires_in.asInt64()
                        : 0;
  return 0;
}

Revocation OAuth2Provider::Revoke(const std::string& access_token,
                                  const std::string& refresh_token) const {
  const std::string endpoint = config_->discovered_revocation
                                   ? config_->discovery->current()->revocation_endpoint
                                   : config_->revocation_endpoint;
  // Tested before any request, so a network without revocation is told apart from one that refused
  // it.
  if (endpoint.empty()) return Revocation::kNotSupported;
  // The refresh token first: revoking it ends the grant at most networks.
  Revocation outcome = Revocation::kRevoked;
  for (const auto& [token, hint] :
       {std::pair{&refresh_token, "refresh_token"}, std::pair{&access_token, "access_token"}}) {
    // An absent token is skipped. If both are empty no request is made and the outcome stays
    // kRevoked, as there is nothing left to revoke.
    if (token->empty()) continue;
    HttpAnswer answer =
        PerformHttp(ClientRequest(endpoint, Form({{"token", *token}, {"token_type_hint", hint}})),
                    config_->limits);
    // Both tokens are tried whatever happens to the first, and the worst outcome is kept, with
    // kPending above kFailed. A 503 for the refresh token followed by a 400 for the access token
    // gives kPending, so the part that may still succeed is not lost.
    if (answer.fault != HttpFault::kNone || answer.status == 429 || answer.status >= 500) {
      outcome = Revocation::kPending;  // may work later
    } else if ((answer.status < 200 || answer.status > 299) && outcome != Revocation::kPending) {
      outcome = Revocation::kFailed;
    }
  }
  return outcome;
}

// `redirect_uri` must be the one given to AuthorizationUrl, and `code_verifier` the text whose
// S256 hash was sent as its code_challenge; the network compares both and refuses the code
// otherwise.
int OAuth2Provider::ExchangeCode(const std::string& code, const std::string& code_verifier,
                                 const std::string& redirect_uri, IssuedTokens* out) const {
  return TokenRequest(Form({{"grant_type", "authorization_code"},
                            {"code", code},
                            {"redirect_uri", redirect_uri},
                            {"code_verifier", code_verifier}}),
                      error::kGrantRefused, out, nullptr);
}

int OAuth2Provider::Refresh(const std::string& refresh_token, IssuedTokens* out,
                            Attention* cause) const {
  return TokenRequest(Form({{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}}),
                      error::kTokenRejected, out, cause);
}

namespace {

HttpRequest BuildCall(const OAuth2Provider::Operation& op, const Values& values,
                      const std::string& access_token) {
  HttpRequest request;
  request.method = op.method;
  request.url = ExpandUrl(op.url, values);
  request.headers.emplace_back("Accept", "application/json");
  if (op.token_in_query) {
    // The '?' is searched for in the expanded URL, not in the template, because ExpandUrl may have
    // dropped the whole query. "/me?picture_size={pic_size}" without a size becomes "/me", and the
    // token must then follow a '?'.
    request.url += request.url.find('?') == std::string::npos ? '?' : '&';
    request.url += op.token_param + "=" + EscapeQueryValue(access_token);
  } else {
    request.headers.emplace_back("Authorization", "Bearer " + access_token);
  }
  return request;
}

// Result of one API call: `answer` is meaningful only when `error` is 0, and stays null for a call
// that needed no JSON.
struct Called {
  int error = 0;
  Json::Value answer;
  Attention cause;  // why, when error is set
};

// One call whose answer must be a 2xx JSON document (or, when `need_json`
// is false, any 2xx answer).
Called Interpret(const HttpAnswer& answer, bool need_json = true) {
  Called out;
  if (answer.fault != HttpFault::kNone) {
    out.error = ErrorOfFault(answer.fault);
  } else if (answer.status == 401) {
    out.error = error::kTokenRejected;
  } else if (answer.status < 200 || answer.status > 299) {
    out.error = error::kNetworkStatus;
  } else if (!need_json) {
    return out;
  } else if (std::optional<Json::Value> root = ParseAnswer(answer.body)) {
    out.answer = std::move(*root);
  } else {
    out.error = error::kNetworkBadAnswer;
  }
  if (out.error != 0) out.cause = CauseOf(out.error, answer);
  return out;
}

}  // namespace

// Returns a copy with the current userinfo address filled in. Callers should use this rather than
// config().user, whose URL is the one read at start.
OAuth2Provider::Operation OAuth2Provider::UserOperation() const {
  Operation user = config_->user;
  if (config_->discovered_user) user.url = config_->discovery->current()->userinfo_endpoint;
  return user;
}

RefreshPolicy OAuth2Provider::refresh_policy() const {
  RefreshPolicy policy;
  // The lease is 2 seconds longer than a token request may take, so it does not run out while its
  // holder still waits for the network. With the default timeout of 10000 ms it is 12000 ms, and
  // raising timeout_ms lengthens it as well.
  policy.lease_ms = config_->limits.total_timeout_ms + 2000;
  return policy;
}

int OAuth2Provider::FetchUserId(const std::string& access_token, std::string* id, std::string* name,
                                Attention* cause) const {
  // No placeholder values are passed, so pairs such as picture_size={pic_size} are left out of the
  // URL; only the id and the name are wanted here.
  Called called =
      Interpret(PerformHttp(BuildCall(UserOperation(), {}, access_token), config_->limits));
  if (called.error != 0) {
    if (cause != nullptr) *cause = called.cause;
    return called.error;
  }
  std::optional<std::string> found = TextAt(called.answer, config_->user_id);
  if (!found || found->empty()) return error::kNetworkBadAnswer;
  *id = std::move(*found);
  // A missing name becomes "" and is no failure, unlike a missing or empty id, because the id
  // alone identifies the account.
  if (name != nullptr) *name = TextAt(called.answer, config_->user_name).value_or("");
  return 0;
}

// ---- the driver ------------------------------------------------------------

namespace {

// What the network object and its accounts use in common. Each holds it by shared_ptr, so an
// account stays usable after the network object that opened it is gone. Of the hooks, `tokens` and
// `on_refresh` may be unset and are tested before use.
struct Shared {
  std::shared_ptr<const OAuth2Provider> provider;
  std::shared_ptr<TokenRefresher> refresher;
  std::shared_ptr<const PageTokens> page_tokens;
  DriverHooks hooks;
};

// Maps kOk to 0 so that callers can write `if (int failed = StoreError(...))`. A status not listed
// falls through to kStoreFailure rather than passing for success.
int StoreError(StoreStatus status) {
  switch (status) {
    case StoreStatus::kOk:
      return 0;
    case StoreStatus::kNotFound:
      return error::kNotLinked;
    case StoreStatus::kUnreadable:
      return error::kTokenUnreadable;
    case StoreStatus::kFailed:
      break;
  }
  return error::kStoreFailure;
}

// Renews the stored token of `linked` through the refresher: the one
// renewal every path takes, whether a call met a refused token or the
// background refresher found the token about to expire, so that each grant
// is refreshed once across threads and hosts.
//
// At call time (`due_before` 0) `linked` holds the token the network just
// refused (`refused` says how). Ahead of expiry (`due_before` set) the token
// is renewed only while the stored one is still `linked`'s and still
// expires before `due_before`; otherwise there is nothing to do.
//
// 0 when `linked` holds a usable token, or a code with `*cause`. `*asked`
// tells whether this call made the token request. When the network refuses
// the token and its refresh, the record is marked as needing its user.
int RenewStored(Shared& shared, LinkedAccount& linked, int64_t due_before, const Attention& refused,
                Attention* cause, bool* asked) {
  *asked = false;
  *cause = refused;
  TokenStore* tokens = shared.hooks.tokens.get();
  if (due_before != 0) {
    TokenRecord stored;
    if (tokens == nullptr) return 0;
    if (int failed = StoreError(tokens->Get(linked.uid, linked.social_type, &stored))) {
      *cause = Attention{failed, 0, {}};
      return failed;
    }
    // The record is read again because the user may have linked another account, or another thread
    // or host may have renewed the token, since `linked` was filled. An expires_at of 0 means no
    // known expiry and is left alone. With due_before 1000, a token expiring at 999 is renewed and
    // one expiring at 1000 is not. A record already marked for its user's attention is not tried
    // again.
    if (stored.social_id != linked.social_id || stored.access_token != linked.access_token ||
        stored.expires_at == 0 || stored.expires_at >= due_before || stored.refresh_token.empty() ||
        stored.attention.needed()) {
      return 0;
    }
  }
  const OAuth2Provider& provider = *shared.provider;
  // The callback runs only if the refresher decides that a request to the network is needed. It
  // captures locals by reference, so it must not be kept beyond this call.
  Renewal renewal = shared.refresher->Renew(
      linked.uid, linked.social_type, linked.social_id, linked.access_token,
      [&](const std::string& refresh_token, IssuedTokens* out) {
        *asked = true;
        return provider.Refresh(refresh_token, out, cause);
      },
      provider.refresh_policy());
  if (renewal.error == 0) {
    // The new tokens go into `linked` because OAuth2Account::Call reads the access token from
    // there when it repeats its request.
    linked.access_token = std::move(renewal.record.access_token);
    linked.refresh_token = std::move(renewal.record.refresh_token);
    return 0;
  }
  // `*cause` still holds the refusal that led here. It explains a kTokenRejected reached without a
  // request, but not, say, a store failure, so in that case the old status and detail are cleared
  // before the code is set.
  if (!*asked && renewal.error != error::kTokenRejected) *cause = Attention{};
  cause->code = renewal.error;
  TokenRecord stored;
  // The mark is set only if the store still holds the very token that was refused. If the user has
  // linked again or another host has stored a newer token meanwhile, marking would flag a good
  // record.
  if (renewal.error == error::kTokenRejected && tokens != nullptr &&
      tokens->Get(linked.uid, linked.social_type, &stored) == StoreStatus::kOk &&
      stored.social_id == linked.social_id && stored.access_token == linked.access_token) {
    tokens->Mark(linked.uid, stored, *cause);
  }
  return renewal.error;
}

// Tells of a renewal that reached the network, for whoever counts them.
void Report(const Shared& shared, const LinkedAccount& linked, bool ahead, int code,
            const Attention& cause) {
  if (!shared.hooks.on_refresh) return;
  RefreshEvent event;
  event.uid = linked.uid;
  event.social_type = linked.social_type;
  event.ahead = ahead;
  event.code = code;
  // After a successful renewal `cause` may still describe the 401 that started it, so the status
  // is reported only for failures.
  if (code != 0) event.status = cause.status;
  shared.hooks.on_refresh(event);
}

// One linked account of one user, opened for a request. Call replaces the tokens in linked_
// without a lock, so an instance belongs to one thread at a time, while the Shared behind it
// serves many.
class OAuth2Account final : public TARN::SocialAccount {
 public:
  OAuth2Account(std::shared_ptr<Shared> shared, LinkedAccount linked, std::string next_token)
      : shared_(std::move(shared)),
        linked_(std::move(linked)),
        next_token_(std::move(next_token)) {}

  std::string socialType() const override { return linked_.social_type; }

  bool getUserInfo(const std::string& picSize, Json::Value& info) override {
    // Checked before the call, so a malformed size costs no request to the network.
    if (!IsPictureSize(picSize)) {
      info = Failure(error::kBadPictureSize, "the picture size must be a decimal number");
      return false;
    }
    const auto& c = shared_->provider->config();
    Called called = Call(shared_->provider->UserOperation(),
                         {{"{pic_size}", picSize}, {"{social_id}", linked_.social_id}});
    if (called.error != 0) return Fail(called, info);
    std::optional<std::string> id = TextAt(called.answer, c.user_id);
    std::optional<std::string> name = TextAt(called.answer, c.user_name);
    std::optional<std::string> picture = TextAt(called.answer, c.user_picture);
    if (!id || !name || !picture) return Fail(error::kNetworkBadAnswer, info);
    // The token works but belongs to somebody else at the network. Reporting it as rejected keeps
    // another person's profile from being shown as this account's.
    if (*id != linked_.social_id) return Fail(error::kTokenRejected, info);
    info = Json::Value(Json::objectValue);
    info["social_id"] = *id;
    info["name"] = *name;
    info["picture"] = *picture;
    return true;
  }

  bool getFriendList(Json::Value& friends) override {
    const auto& c = shared_->provider->config();
    // The same owner is used to unwrap the incoming token and to wrap the next one, which ties a
    // page token to this network, user and linked account.
    const PageOwner owner{linked_.social_type, linked_.uid, linked_.social_id};
    // A client names a page only by a token this service issued for this
    // list; the network sees its own cursor, never the client's text.
    std::string network_cursor;
    if (!next_token_.empty()) {
      std::optional<std::string> unwrapped = shared_->page_tokens->UnwrapCursor(owner, next_token_);
      if (!unwrapped) {
        friends = Failure(error::kBadPageToken, "next_token is not a page of this friend list");
        return false;
      }
      network_cursor = std::move(*unwrapped);
    }
    // On the first page network_cursor is empty, and ExpandUrl leaves the cursor parameter out
    // instead of sending it blank.
    Called called =
        Call(c.friends, {{"{cursor}", network_cursor}, {"{social_id}", linked_.social_id}});
    if (called.error != 0) return Fail(called, friends);
    const Json::Value* list = Resolve(called.answer, c.friends_list);
    if (list == nullptr || !list->isArray()) return Fail(error::kNetworkBadAnswer, friends);
    Json::Value page(Json::arrayValue);
    for (const Json::Value& item : *list) {
      std::optional<std::string> id = TextAt(item, c.friend_id);
      std::optional<std::string> name = TextAt(item, c.friend_name);
      // One entry without an id or a name fails the whole page, so the caller never takes a
      // shortened list for a complete one.
      if (!id || !name) return Fail(error::kNetworkBadAnswer, friends);
      Json::Value entry(Json::objectValue);
      entry["social_id"] = *id;
      entry["name"] = *name;
      page.append(std::move(entry));
    }
    std::string next;
    const Json::Value* cursor = Resolve(called.answer, c.friends_next);
    // An absent, null or empty cursor means the last page and gives an empty next_token. A cursor
    // of another kind, such as an object, is an error, because treating it as the end would hide
    // the remaining friends.
    if (cursor != nullptr && !cursor->isNull()) {
      std::optional<std::string> text = TextAt(called.answer, c.friends_next);
      if (!text) return Fail(error::kNetworkBadAnswer, friends);
      next = std::move(*text);
    }
    friends = Json::Value(Json::objectValue);
    friends["friends"] = std::move(page);
    friends["next_token"] = next.empty() ? next : shared_->page_tokens->WrapCursor(owner, next);
    return true;
  }

  bool sendMessage(Json::Value& message) override {
    if (!message.isObject()) return false;
    const Json::Value& to = message["to"];
    const Json::Value& text = message["message"];
    const Json::Value& links = message["links"];
    // Malformed input returns false without a "failure" member, since no call was made. All three
    // members must be strings, though they may be empty.
    if (!to.isString() || !text.isString() || !links.isString()) return false;
    const auto& c = shared_->provider->config();
    Values values = {{"{to}", to.asString()},
                     {"{message}", text.asString()},
                     {"{links}", links.asString()},
                     {"{social_id}", linked_.social_id}};
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    // The body is written once and reused if the call is repeated after a renewal, so both
    // attempts carry the same message. An empty indentation gives compact JSON on one line.
    std::string body = Json::writeString(writer, ExpandBody(c.send_body, values));
    // A network may answer a sent message with no body at all.
    Called called = Call(c.send, values, &body, /*need_json=*/false);
    // The reply to a failed send carries no data; the cause stays in the
    // request, where the host's instruments read it.
    if (called.error != 0) Fail(called, message["failure"]);
    return called.error == 0;
  }

 private:
  bool Fail(int code, Json::Value& out) {
    out = Failure(code, MessageOf(code));
    return false;
  }

  // The failure output of a call, with the network's status and reason when
  // it answered.
  bool Fail(const Called& called, Json::Value& out) {
    out = Failure(called.error, MessageOf(called.error));
    if (called.cause.status != 0) out["status"] = called.cause.status;
    if (!called.cause.detail.empty()) out["detail"] = called.cause.detail;
    return false;
  }

  // Calls `op`; on HTTP 401 renews the token once and calls again once.
  Called Call(const OAuth2Provider::Operation& op, const Values& values,
              const std::string* body = nullptr, bool need_json = true) {
    // The request is built anew on each run, because the second attempt must carry the token that
    // RenewStored has put into linked_.
    auto perform = [&] {
      HttpRequest request = BuildCall(op, values, linked_.access_token);
      if (body != nullptr) {
        request.body = *body;
        request.headers.emplace_back("Content-Type", "application/json");
      }
      return PerformHttp(request, shared_->provider->config().limits);
    };
    HttpAnswer answer = perform();
    // Only a 401 leads to a second attempt. After a timeout or a 5xx the network may already have
    // acted on the request, and repeating a send could deliver the message twice.
    if (answer.fault == HttpFault::kNone && answer.status == 401) {
      Called refused = Interpret(answer, need_json);
      Attention cause;
      bool asked = false;
      int code = RenewStored(*shared_, linked_, 0, refused.cause, &cause, &asked);
      if (asked) Report(*shared_, linked_, false, code, cause);
      // The renewal's own error is returned instead of the 401, so a caller can tell a network
      // that is down from a token that is no longer accepted.
      if (code != 0) return Called{code, {}, cause};
      answer = perform();
    }
    // A second 401 ends here as kTokenRejected, without another renewal, so a network that refuses
    // fresh tokens cannot cause a loop.
    return Interpret(answer, need_json);
  }

  std::shared_ptr<Shared> shared_;
  LinkedAccount linked_;
  std::string next_token_;
};

class OAuth2Network final : public Network {
 public:
  explicit OAuth2Network(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::unique_ptr<TARN::SocialAccount> OpenAccount(LinkedAccount linked,
                                                   std::string next_token) const override {
    return std::make_unique<OAuth2Account>(shared_, std::move(linked), std::move(next_token));
  }

  // True only if the network accepts the token and names the same account. False covers an
  // unreachable network as well as a foreign token; `refusal` is filled only when the call itself
  // failed. `*name` may be set even when the result is false, because the id is compared after the
  // fetch.
  bool CheckToken(const std::string& social_id, const std::string& access_token, std::string* name,
                  Attention* refusal) const override {
    if (social_id.empty() || access_token.empty()) return false;
    std::string reported;
    return shared_->provider->FetchUserId(access_token, &reported, name, refusal) == 0 &&
           reported == social_id;
  }

  Revocation Revoke(const std::string& access_token,
                    const std::string& refresh_token) const override {
    return shared_->provider->Revoke(access_token, refresh_token);
  }

  int64_t RefreshMargin() const override { return shared_->provider->config().refresh_margin; }

  // Renews one stored token before it expires; 0 means it was renewed or nothing was due.
  // `due_before` must not be 0, which RenewStored takes for a token just refused, skipping the
  // expiry test and renewing at once.
  int RenewAhead(unsigned int uid, const std::string& social_type,
                 int64_t due_before) const override {
    TokenRecord stored;
    if (!shared_->hooks.tokens) return 0;
    if (int failed = StoreError(shared_->hooks.tokens->Get(uid, social_type, &stored))) {
      return failed;
    }
    // The refresh token is not copied, as the refresher hands the one to use to the callback in
    // RenewStored.
    LinkedAccount linked;
    linked.uid = uid;
    linked.social_type = social_type;
    linked.social_id = std::move(stored.social_id);
    linked.access_token = std::move(stored.access_token);
    Attention cause;
    bool asked = false;
    int code = RenewStored(*shared_, linked, due_before, Attention{}, &cause, &asked);
    if (asked) Report(*shared_, linked, true, code, cause);
    return code;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

// Ties the driver's parts into one Network. `provider`, `refresher` and `page_tokens` must not be
// null, since the calls dereference them without a test.
std::shared_ptr<Network> MakeOAuth2Network(std::shared_ptr<const OAuth2Provider> provider,
                                           std::shared_ptr<TokenRefresher> refresher,
                                           std::shared_ptr<const PageTokens> page_tokens,
                                           DriverHooks hooks) {
  auto shared = std::make_shared<Shared>();
  shared->provider = std::move(provider);
  shared->refresher = std::move(refresher);
  shared->page_tokens = std::move(page_tokens);
  shared->hooks = std::move(hooks);
  return std::make_shared<OAuth2Network>(std::move(shared));
}

}  // namespace tarn::service
