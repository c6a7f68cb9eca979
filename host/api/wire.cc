#include "host/api/wire.h"

#include <json/value.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tarn::host {
namespace {

void AppendHex16(unsigned value, std::string* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const char escape[] = {'\\',
                         'u',
                         kDigits[(value >> 12) & 0xf],
                         kDigits[(value >> 8) & 0xf],
                         kDigits[(value >> 4) & 0xf],
                         kDigits[value & 0xf]};
  out->append(escape, sizeof escape);
}

// The code point of the UTF-8 sequence at `*at`, which it passes, as the
// JSON library's writer reads it: a truncated, overlong or surrogate
// sequence is U+FFFD, and continuation bytes are taken as they come.
unsigned NextCodePoint(const unsigned char*& at, const unsigned char* end) {
  constexpr unsigned kReplacement = 0xFFFD;
  const unsigned first = *at;
  if (first < 0x80) return first;
  if (first < 0xE0) {
    if (end - at < 2) return kReplacement;
    const unsigned point = ((first & 0x1F) << 6) | (at[1] & 0x3F);
    at += 1;
    return point < 0x80 ? kReplacement : point;
  }
  if (first < 0xF0) {
    if (end - at < 3) return kReplacement;
    const unsigned point = ((first & 0x0F) << 12) | ((at[1] & 0x3F) << 6) | (at[2] & 0x3F);
    at += 2;
    if (point >= 0xD800 && point <= 0xDFFF) return kReplacement;
    return point < 0x800 ? kReplacement : point;
  }
  if (first < 0xF8) {
    if (end - at < 4) return kReplacement;
    const unsigned point =
        ((first & 0x07) << 18) | ((at[1] & 0x3F) << 12) | ((at[2] & 0x3F) << 6) | (at[3] & 0x3F);
    at += 3;
    return point < 0x10000 ? kReplacement : point;
  }
  return kReplacement;
}

void AppendQuoted(const char* begin, const char* end, std::string* out) {
  *out += '"';
  const auto* at = reinterpret_cast<const unsigned char*>(begin);
  const auto* stop = reinterpret_cast<const unsigned char*>(end);
  for (; at < stop; ++at) {
    // Runs of plain characters are copied at once.
    const unsigned char* plain = at;
    while (plain < stop && *plain >= 0x20 && *plain < 0x80 && *plain != '"' && *plain != '\\') {
      ++plain;
    }
    if (plain != at) {
      out->append(reinterpret_cast<const char*>(at), static_cast<size_t>(plain - at));
      at = plain;
      if (at == stop) break;
    }
    switch (*at) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\b':
        *out += "\\b";
        break;
      case '\f':
        *out += "\\f";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      default: {
        unsigned point = NextCodePoint(at, stop);
        if (point < 0x10000) {
          AppendHex16(point, out);
        } else {
          point -= 0x10000;
          AppendHex16(0xD800 + ((point >> 10) & 0x3FF), out);
          AppendHex16(0xDC00 + (point & 0x3FF), out);
        }
      }
    }
  }
  *out += '"';
}

void AppendReal(double value, std::string* out) {
  if (std::isnan(value)) {
    *out += "null";
    return;
  }
  if (std::isinf(value)) {
    *out += value < 0 ? "-1e+9999" : "1e+9999";
    return;
  }
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%.17g", value);
  const std::string_view written(text, static_cast<size_t>(length));
  *out += written;
  // Written as a real, read back as one.
  if (written.find('.') == std::string_view::npos && written.find('e') == std::string_view::npos) {
    *out += ".0";
  }
}

void AppendJson(const Json::Value& value, std::string* out) {
  switch (value.type()) {
    case Json::nullValue:
      *out += "null";
      return;
    case Json::intValue:
      *out += std::to_string(value.asLargestInt());
      return;
    case Json::uintValue:
      *out += std::to_string(value.asLargestUInt());
      return;
    case Json::realValue:
      AppendReal(value.asDouble(), out);
      return;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      if (value.getString(&begin, &end)) AppendQuoted(begin, end, out);
      return;
    }
    case Json::booleanValue:
      *out += value.asBool() ? "true" : "false";
      return;
    case Json::arrayValue: {
      *out += '[';
      const Json::ArrayIndex size = value.size();
      for (Json::ArrayIndex i = 0; i < size; ++i) {
        if (i > 0) *out += ',';
        AppendJson(value[i], out);
      }
      *out += ']';
      return;
    }
    case Json::objectValue: {
      *out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) *out += ',';
        first = false;
        const char* end = nullptr;
        const char* begin = it.memberName(&end);
        AppendQuoted(begin, end, out);
        *out += ':';
        AppendJson(*it, out);
      }
      *out += '}';
      return;
    }
  }
}

// True when `text` is well-formed UTF-8: no stray or overlong bytes, no
// surrogate code points, nothing past U+10FFFF.
bool IsUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint32_t point;
    if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
      point = byte & 0x1F;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
      point = byte & 0x0F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
      point = byte & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[length] || point > 0x10FFFF) return false;
    if (point >= 0xD800 && point <= 0xDFFF) return false;
    i += length;
  }
  return true;
}

// A strict JSON reader (RFC 8259) straight into Json::Value: the root is an
// object or an array; no comments, trailing commas, leading zeros, bare
// control characters in text, or lone or mismatched surrogate escapes;
// duplicate member names, nesting past kMaxJsonDepth and anything after the
// root are refused; text must be UTF-8. Integers become signed values, or
// unsigned past the signed range, or reals past 64 bits, as the JSON
// library's own reader makes them; a number too large for a real is refused,
// as there. At most `max_values` values are read (every object, array,
// text, number and literal counts one); past that the parse fails and
// over_budget() says why. One per parse.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text, size_t max_values = SIZE_MAX)
      : at_(text.data()), end_(text.data() + text.size()), budget_(max_values) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  bool ReadDocument(Json::Value* out) {
    SkipSpace();
    if (at_ == end_ || (*at_ != '{' && *at_ != '[')) return false;
    if (!ReadValue(out, 1)) return false;
    SkipSpace();
    return at_ == end_;
  }

  bool over_budget() const { return over_budget_; }

 private:
  void SkipSpace() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  bool Take(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  bool ReadValue(Json::Value* out, int depth) {
    if (depth > kMaxJsonDepth || at_ == end_) return false;
    if (budget_ == 0) {
      over_budget_ = true;
      return false;
    }
    --budget_;
    switch (*at_) {
      case '{':
        return ReadObject(out, depth);
      case '[':
        return ReadArray(out, depth);
      case '"': {
        std::string text;
        if (!ReadString(&text)) return false;
        *out = Json::Value(text.data(), text.data() + text.size());
        return true;
      }
      case 't':
        return ReadLiteral("true", Json::Value(true), out);
      case 'f':
        return ReadLiteral("false", Json::Value(false), out);
      case 'n':
        return ReadLiteral("null", Json::Value(), out);
      default:
        return ReadNumber(out);
    }
  }

  bool ReadLiteral(std::string_view word, Json::Value value, Json::Value* out) {
    if (static_cast<size_t>(end_ - at_) < word.size() ||
        std::string_view(at_, word.size()) != word) {
      return false;
    }
    at_ += word.size();
    *out = std::move(value);
    return true;
  }

  bool ReadObject(Json::Value* out, int depth) {
    ++at_;
    *out = Json::Value(Json::objectValue);
    SkipSpace();
    if (Take('}')) return true;
    std::string name;
    for (;;) {
      SkipSpace();
      name.clear();
      if (at_ == end_ || *at_ != '"' || !ReadString(&name)) return false;
      SkipSpace();
      if (!Take(':')) return false;
      SkipSpace();
      if (out->find(name.data(), name.data() + name.size()) != nullptr) return false;
      if (!ReadValue(&(*out)[name], depth + 1)) return false;
      SkipSpace();
      if (Take('}')) return true;
      if (!Take(',')) return false;
    }
  }

  bool ReadArray(Json::Value* out, int depth) {
    ++at_;
    *out = Json::Value(Json::arrayValue);
    SkipSpace();
    if (Take(']')) return true;
    for (;;) {
      SkipSpace();
      if (!ReadValue(&out->append(Json::Value()), depth + 1)) return false;
      SkipSpace();
      if (Take(']')) return true;
      if (!Take(',')) return false;
    }
  }

  bool ReadHex4(unsigned* value) {
    if (end_ - at_ < 4) return false;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *at_++;
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return false;
      v = v * 16 + static_cast<unsigned>(digit);
    }
    *value = v;
    return true;
  }

  static void AppendUtf8(unsigned point, std::string* out) {
    if (point < 0x80) {
      *out += static_cast<char>(point);
    } else if (point < 0x800) {
      *out += static_cast<char>(0xC0 | (point >> 6));
      *out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
      *out += static_cast<char>(0xE0 | (point >> 12));
      *out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (point >> 18));
      *out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (point & 0x3F));
    }
  }

  // At the opening quote; appends the decoded text to `*out`.
  bool ReadString(std::string* out) {
    ++at_;
    const size_t start = out->size();
    for (;;) {
      const char* run = at_;
      while (at_ != end_ && *at_ != '"' && *at_ != '\\' &&
             static_cast<unsigned char>(*at_) >= 0x20) {
        ++at_;
      }
      out->append(run, static_cast<size_t>(at_ - run));
      if (at_ == end_) return false;
      const char c = *at_++;
      if (c == '"') break;
      if (c != '\\' || at_ == end_) return false;  // a bare control character, or a cut escape
      switch (*at_++) {
        case '"':
          *out += '"';
          break;
        case '\\':
          *out += '\\';
          break;
        case '/':
          *out += '/';
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          unsigned point = 0;
          if (!ReadHex4(&point)) return false;
          if (point >= 0xDC00 && point <= 0xDFFF) return false;
          if (point >= 0xD800 && point <= 0xDBFF) {
            unsigned low = 0;
            if (!Take('\\') || !Take('u') || !ReadHex4(&low) || low < 0xDC00 || low > 0xDFFF) {
              return false;
            }
            point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(point, out);
          break;
        }
        default:
          return false;
      }
    }
    // Escapes make well-formed sequences; the bytes sent as they are must
    // be too.
    return IsUtf8(std::string_view(*out).substr(start));
  }

  bool ReadDigits() {
    const char* first = at_;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    return at_ != first;
  }

  bool ReadNumber(Json::Value* out) {
    const char* start = at_;
    const bool negative = Take('-');
    if (at_ == end_) return false;
    if (*at_ == '0') {
      ++at_;
    } else if (*at_ < '1' || *at_ > '9' || !ReadDigits()) {
      return false;
    }
    bool integral = true;
    if (Take('.')) {
      integral = false;
      if (!ReadDigits()) return false;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      ++at_;
      integral = false;
      if (!Take('+')) Take('-');
      if (!ReadDigits()) return false;
    }
    if (integral) {
      const char* digits = start + (negative ? 1 : 0);
      uint64_t magnitude = 0;
      auto [end, ec] = std::from_chars(digits, at_, magnitude);
      const uint64_t most = negative ? uint64_t{1} << 63 : UINT64_MAX;
      if (ec == std::errc() && end == at_ && magnitude <= most) {
        if (negative) {
          *out = Json::Value(static_cast<Json::Int64>(
              magnitude == most ? INT64_MIN : -static_cast<int64_t>(magnitude)));
        } else if (magnitude <= static_cast<uint64_t>(INT64_MAX)) {
          *out = Json::Value(static_cast<Json::Int64>(magnitude));
        } else {
          *out = Json::Value(static_cast<Json::UInt64>(magnitude));
        }
        return true;
      }
    }
    // Reals, and integers past 64 bits. strtod reads the C locale's
    // decimal point, which is this program's. A number too large for a real
    // is refused, as the JSON library refuses it.
    const std::string text(start, at_);
    const double real = std::strtod(text.c_str(), nullptr);
    if (std::isinf(real)) return false;
    *out = Json::Value(real);
    return true;
  }

  const char* at_;
  const char* const end_;
  size_t budget_;
  bool over_budget_ = false;
};

DecodeFailure Malformed(std::string detail) {
  return DecodeFailure{HostError::kMalformedRequest, std::move(detail)};
}

}  // namespace

bool AllTextIsUtf8(const Json::Value& value) {
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    return !value.getString(&begin, &end) || IsUtf8(std::string_view(begin, end - begin));
  }
  if (value.isArray()) {
    for (const Json::Value& element : value) {
      if (!AllTextIsUtf8(element)) return false;
    }
    return true;
  }
  if (value.isObject()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const char* end = nullptr;
      const char* begin = it.memberName(&end);
      if (!IsUtf8(std::string_view(begin, end - begin)) || !AllTextIsUtf8(*it)) return false;
    }
  }
  return true;
}

std::string CompactJson(const Json::Value& value) {
  std::string out;
  out.reserve(128);
  AppendJson(value, &out);
  return out;
}

int Code(HostError error) { return static_cast<int>(error); }

int HttpStatus(HostError error) {
  switch (error) {
    case HostError::kMalformedRequest:
    case HostError::kParamsNotObject:
    case HostError::kBadHttpRequest:
      return 400;
    case HostError::kNotLoggedIn:
    case HostError::kLoginFailed:
      return 401;
    case HostError::kMissingRequestHeader:
      return 403;
    case HostError::kUnknownApi:
    case HostError::kUnknownMethod:
    case HostError::kUnknownVersion:
    case HostError::kNotFound:
      return 404;
    case HostError::kBodyTooLarge:
      return 413;
    case HostError::kHandlerFailed:
    case HostError::kNoReply:
    case HostError::kInternal:
      return 500;
    case HostError::kStoreUnavailable:
    case HostError::kBusy:
      return 503;
    case HostError::kTooManyLogins:
      return 429;
  }
  return 500;
}

const char* Describe(HostError error) {
  switch (error) {
    case HostError::kMalformedRequest:
      return "malformed request";
    case HostError::kParamsNotObject:
      return "params must be a JSON object";
    case HostError::kUnknownApi:
      return "unknown API";
    case HostError::kUnknownMethod:
      return "unknown method";
    case HostError::kUnknownVersion:
      return "unknown API version";
    case HostError::kNotLoggedIn:
      return "not logged in";
    case HostError::kLoginFailed:
      return "login failed";
    case HostError::kMissingRequestHeader:
      return "missing header X-TARN-Request: 1";
    case HostError::kBodyTooLarge:
      return "request body too large";
    case HostError::kHandlerFailed:
      return "internal error: the handler failed";
    case HostError::kNoReply:
      return "internal error: the handler made no reply";
    case HostError::kNotFound:
      return "not found";
    case HostError::kBadHttpRequest:
      return "bad HTTP request";
    case HostError::kInternal:
      return "internal error";
    case HostError::kStoreUnavailable:
      return "the session store is unavailable; try again";
    case HostError::kBusy:
      return "the host is busy; try again";
    case HostError::kTooManyLogins:
      return "too many failed logins; try again later";
  }
  return "internal error";
}

bool ParseJson(std::string_view body, Json::Value* out) {
  return JsonReader(body).ReadDocument(out);
}

std::variant<EntryRequest, DecodeFailure> DecodeEntryRequest(std::string_view body,
                                                             size_t max_values) {
  Json::Value root;
  JsonReader reader(body, max_values);
  if (!reader.ReadDocument(&root)) {
    if (reader.over_budget()) {
      return DecodeFailure{HostError::kBodyTooLarge,
                           "the body has more than " + std::to_string(max_values) + " JSON values"};
    }
    return Malformed("body is not valid JSON");
  }
  if (!root.isObject()) return Malformed("body must be a JSON object");
  for (auto it = root.begin(); it != root.end(); ++it) {
    const char* end = nullptr;
    const char* begin = it.memberName(&end);
    const std::string_view name(begin, static_cast<size_t>(end - begin));
    if (name != "api" && name != "version" && name != "method" && name != "params") {
      return Malformed("unknown member in call");
    }
  }
  const Json::Value& api = root["api"];
  if (!api.isString() || api.asString().empty()) {
    return Malformed("api must be a non-empty string");
  }
  const Json::Value& version = root["version"];
  if (!version.isInt()) return Malformed("version must be an integer");
  const Json::Value& method = root["method"];
  if (!method.isString() || method.asString().empty()) {
    return Malformed("method must be a non-empty string");
  }
  EntryRequest request;
  request.api = api.asString();
  request.version = version.asInt();
  request.method = method.asString();
  if (root.isMember("params")) {
    Json::Value& params = root["params"];
    if (!params.isObject()) {
      return DecodeFailure{HostError::kParamsNotObject, "params must be a JSON object"};
    }
    request.params.swap(params);
  }
  return request;
}

std::variant<LoginRequest, DecodeFailure> DecodeLoginRequest(std::string_view body) {
  Json::Value root;
  if (!ParseJson(body, &root)) return Malformed("body is not valid JSON");
  if (!root.isObject()) return Malformed("body must be a JSON object");
  for (auto it = root.begin(); it != root.end(); ++it) {
    const char* end = nullptr;
    const char* begin = it.memberName(&end);
    const std::string_view name(begin, static_cast<size_t>(end - begin));
    if (name != "username" && name != "password") return Malformed("unknown member in login");
  }
  const Json::Value& username = root["username"];
  const Json::Value& password = root["password"];
  if (!username.isString() || !password.isString()) {
    return Malformed("username and password must be strings");
  }
  return LoginRequest{username.asString(), password.asString()};
}

// Both envelopes are written around their data, members in name order as
// the JSON library orders them.
std::string EncodeSuccess(Json::Value data) {
  std::string out = "{\"data\":";
  AppendJson(data, &out);
  out += ",\"success\":true}";
  return out;
}

std::string EncodeError(int code, Json::Value data) {
  std::string out = "{\"error\":{\"code\":";
  out += std::to_string(code);
  out += ",\"data\":";
  AppendJson(data, &out);
  out += "},\"success\":false}";
  return out;
}

std::string EncodeHostError(HostError error, std::string_view detail) {
  std::string text = Describe(error);
  if (!detail.empty() && detail != text) {
    text += ": ";
    text += detail;
  }
  return EncodeError(Code(error), Json::Value(text));
}

}  // namespace tarn::host
