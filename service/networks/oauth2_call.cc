#include "service/networks/oauth2_call.h"

#include <json/reader.h>

#include <memory>
#include <sstream>
#include <utility>

#include "base/url.h"
#include "service/store/error_codes.h"

namespace tarn::service {

// Walks one step per '/' and returns a pointer into `root`, valid as long as `root` lives
// unchanged. An empty pointer yields `root` itself.
const Json::Value* Resolve(const Json::Value& root, const std::string& pointer) {
  const Json::Value* at = &root;
  size_t pos = 0;
  while (pos < pointer.size()) {
    // `pos` stands on the '/' before the current step. For "/a/b" the first round has `pos` 0 and
    // `next` 2 and takes "a"; the second starts at 2, finds no further '/', and takes "b".
    size_t next = pointer.find('/', pos + 1);
    std::string token = pointer.substr(pos + 1, next == std::string::npos ? next : next - pos - 1);
    std::string name;
    // Both escapes are decoded in a single pass, so "~01" becomes "~1". Replacing them one after
    // the other could decode it twice and give "/".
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
      // Nine digits at most keep the number under 1,000,000,000, which fits the array index type
      // and cannot make stoul overflow.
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
  return at;
}

std::optional<std::string> TextAt(const Json::Value& root, const std::string& pointer) {
  const Json::Value* value = Resolve(root, pointer);
  if (value == nullptr) return std::nullopt;
  if (value->isString()) return value->asString();
  // The signed test comes first; the unsigned one catches ids above the signed 64-bit maximum,
  // such as 9223372036854775808. Booleans, null, fractions, arrays and objects have no text form
  // here.
  if (value->isInt64()) return std::to_string(value->asInt64());
  if (value->isUInt64()) return std::to_string(value->asUInt64());
  return std::nullopt;
}

std::optional<Json::Value> ParseAnswer(const std::string& body) {
  Json::CharReaderBuilder builder;
  // Limits how deeply nested a document the recursive parser follows, which bounds its stack use.
  builder["stackLimit"] = 64;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors)) return std::nullopt;
  return root;
}

namespace {

// The template's URL with each placeholder replaced by its escaped value;
// a pair whose value is empty is left out.
std::string ExpandUrl(const std::string& url, const Values& values) {
  // With {pic_size} set to 50, "/me?size={pic_size}&v=2" becomes "/me?size=50&v=2"; with an empty
  // value it becomes "/me?v=2".
  size_t query = url.find('?');
  if (query == std::string::npos) return url;
  std::string out = url.substr(0, query);
  std::stringstream pairs(url.substr(query + 1));
  std::string pair;
  char separator = '?';
  while (std::getline(pairs, pair, '&')) {
    size_t eq = pair.find('=');
    if (eq != std::string::npos && pair.find('{', eq) != std::string::npos) {
      auto found = values.find(pair.substr(eq + 1));
      if (found == values.end() || found->second.empty()) continue;
      // Escaping keeps a '&' or '=' inside a value from starting another parameter.
      pair = pair.substr(0, eq + 1) + EscapeQueryValue(found->second);
    }
    out += separator;
    out += pair;
    // Changes only after a pair was written, so the first kept pair gets the '?' even when earlier
    // ones were dropped. If all are dropped the URL has no '?', which BuildCall relies on when it
    // adds the token.
    separator = '&';
  }
  return out;
}

}  // namespace

int ErrorOfFault(HttpFault fault) {
  switch (fault) {
    case HttpFault::kTimeout:
    case HttpFault::kOutOfTime:
      return error::kNetworkTimeout;
    case HttpFault::kTooLarge:
      return error::kNetworkAnswerTooLarge;
    case HttpFault::kBusy:
      return error::kNetworkBusy;
    default:
      return error::kNetworkUnreachable;
  }
}

namespace {

// A network's error text fit to show and log: an OAuth-style {"error": ...}
// member, or else the body itself, when short and of plain printable
// characters; "" otherwise.
std::string ShortReason(const std::string& body) {
  constexpr size_t kMaxReason = 64;
  // Quotes and backslashes are excluded too, so the text can stand inside a quoted string without
  // escaping. Bytes above 0x7e fail whether char is signed or not: as negative numbers they fall
  // under the lower bound.
  auto plain = [](const std::string& text) {
    if (text.empty() || text.size() > kMaxReason) return false;
    for (char c : text) {
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    }
    return true;
  };
  // {"error": "invalid_token"} gives "invalid_token". JSON with no plain error string gives "", so
  // other members of the answer are not shown.
  if (std::optional<Json::Value> root = ParseAnswer(body)) {
    if (root->isObject() && (*root)["error"].isString() && plain((*root)["error"].asString())) {
      return (*root)["error"].asString();
    }
    return {};
  }
  return plain(body) ? body : std::string();
}

}  // namespace

Attention CauseOf(int code, const HttpAnswer& answer) {
  Attention cause;
  cause.code = code;
  if (answer.fault == HttpFault::kNone) {
    cause.status = static_cast<int>(answer.status);
    cause.detail = ShortReason(answer.body);
  }
  return cause;
}
HttpRequest BuildCall(const OAuth2Operation& op, const Values& values,
                      const std::string& access_token) {
  HttpRequest request;
  request.method = op.method;
  request.url = ExpandUrl(op.url, values);
  request.headers.emplace_back("Accept", "application/json");
  if (op.token_in_query) {
    // A URL that does not read gets no token: the call then fails as one
    // that cannot reach the network.
    Result<std::string> with_token = WithQueryPairs(request.url, {{op.token_param, access_token}});
    request.url = with_token.ok() ? std::move(with_token).value() : std::string();
  } else {
    request.headers.emplace_back("Authorization", "Bearer " + access_token);
  }
  return request;
}

// The order of tests matters: the status means something only when there was no fault, and 401
// must be told apart from other non-2xx answers because it is what leads a caller to renew the
// token. With `need_json` false, a 2xx body is not even parsed.
Called Interpret(const HttpAnswer& answer, bool need_json) {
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

Status FailureOf(int code) {
  struct Kind {
    int code;
    Status (*make)(std::string_view);
    const char* text;
  };
  // Pairs each code with the maker of its Status kind. A code without a row ends as Failed, but
  // still carries its number.
  static constexpr Kind kKinds[] = {
      {error::kGrantRefused, Status::InvalidArgument, "the network refused the authorization code"},
      {error::kTokenRejected, Status::InvalidArgument, "the network refused the token"},
      {error::kNetworkBadAnswer, Status::Corruption, "the network's answer cannot be read"},
      {error::kNetworkAnswerTooLarge, Status::Corruption, "the network's answer is too large"},
      {error::kNetworkStatus, Status::Unavailable, "the network answered with an error"},
      {error::kNetworkTimeout, Status::Unavailable, "the network did not answer in time"},
      {error::kNetworkBusy, Status::Unavailable, "the network is busy; try again later"},
      {error::kNetworkUnreachable, Status::Unavailable, "the network cannot be reached"},
  };
  for (const Kind& kind : kKinds) {
    if (kind.code == code) return kind.make(kind.text).WithNumber(code);
  }
  return Status::Failed("the network request failed").WithNumber(code);
}

}  // namespace tarn::service
