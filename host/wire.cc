/*
 * Turns request bodies into typed requests and turns results or errors into JSON reply text. Both
 * decoders run ParseJson first, then check the root and its members, and report a refusal as a
 * DecodeFailure value instead of throwing. The encoders build one reply object with a success flag
 * and pass it to Write. HttpStatus and Describe map each HostError to its status and wording.
 * Parsing and writing share nothing between threads, as Reader and Writer keep one instance per
 * thread.
 */
#include "host/wire.h"

#include <json/reader.h>
#include <json/writer.h>

#include <memory>
#include <sstream>
#include <utility>

namespace tarn::host {
namespace {

// Readers and writers hold no state between calls; one per thread saves
// building them for every request.
Json::CharReader& Reader() {
  // The lambda runs once in each thread, on that thread's first call.
  thread_local std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    // Must come first: strictMode stores its own stack limit, which would overwrite the one set
    // below.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["stackLimit"] = kMaxJsonDepth;
    builder["rejectDupKeys"] = true;
    builder["failIfExtra"] = true;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  return *reader;
}

Json::StreamWriter& Writer() {
  thread_local std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  return *writer;
}

std::string Write(const Json::Value& value) {
  std::ostringstream out;
  Writer().write(value, &out);
  // Calling str() on an rvalue lets C++20 libraries hand over the buffer instead of copying it.
  return std::move(out).str();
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
    // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only begin overlong forms, so
    // two-byte leads start at 0xC2. Example of a longer one: E2 82 AC starts with point 0x2, then
    // becomes 0x82, then 0x20AC.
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
    // Checked before the loop reads ahead. The subtraction cannot wrap, because i is below the
    // size here.
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    // Indexed by length; slots 0 and 1 are fillers. E0 80 80 decodes to 0, below 0x800, so it is
    // refused as overlong, and F4 90 80 80 gives 0x110000, past the upper limit.
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[length] || point > 0x10FFFF) return false;
    // ED A0 80 has the right shape for three bytes but decodes to 0xD800, so only this test stops
    // it.
    if (point >= 0xD800 && point <= 0xDFFF) return false;
    i += length;
  }
  return true;
}

DecodeFailure Malformed(std::string detail) {
  return DecodeFailure{HostError::kMalformedRequest, std::move(detail)};
}

}  // namespace

// Walks the tree recursively and stops at the first bad text. Numbers, booleans and null hold no
// text and pass.
bool AllTextIsUtf8(const Json::Value& value) {
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    // The begin and end pointers carry the length, so text after an embedded NUL is checked too.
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

// EncodeHostError sends this number to the client, so renumbering the enumerators changes the
// replies.
int Code(HostError error) { return static_cast<int>(error); }

// The switch has no default, which lets a compiler warn when an enumerator lacks a case. The
// return after it covers a value outside the enumerators.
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
      return 503;
  }
  return 500;
}

// The results are string literals, so callers may keep the pointer without owning it.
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
  }
  return "internal error";
}

// The UTF-8 check runs only after a successful parse, since the library's reader passes raw bytes
// through. On false, `*out` may already be partly or wholly filled and must not be used.
bool ParseJson(std::string_view body, Json::Value* out) {
  std::string errors;
  try {
    return Reader().parse(body.data(), body.data() + body.size(), out, &errors) &&
           AllTextIsUtf8(*out);
  } catch (const std::exception&) {
    // The reader throws on nesting past its stack limit.
    return false;
  }
}

std::variant<EntryRequest, DecodeFailure> DecodeEntryRequest(std::string_view body) {
  Json::Value root;
  if (!ParseJson(body, &root)) return Malformed("body is not valid JSON");
  if (!root.isObject()) return Malformed("body must be a JSON object");
  // Has to run before the lookups below: operator[] on a non-const object adds a null member for a
  // name it lacks.
  for (const std::string& name : root.getMemberNames()) {
    if (name != "api" && name != "version" && name != "method" && name != "params") {
      return Malformed("unknown member in call");
    }
  }
  // An absent member comes back as null and so fails the type check. The reference stays valid
  // while later lookups add members, because jsoncpp keeps them in a std::map.
  const Json::Value& api = root["api"];
  if (!api.isString() || api.asString().empty()) {
    return Malformed("api must be a non-empty string");
  }
  const Json::Value& version = root["version"];
  // isInt also accepts a real with a whole value in int range: 2.0 passes, while 2.5 and
  // 2147483648 are refused.
  if (!version.isInt()) return Malformed("version must be an integer");
  const Json::Value& method = root["method"];
  if (!method.isString() || method.asString().empty()) {
    return Malformed("method must be a non-empty string");
  }
  EntryRequest request;
  request.api = api.asString();
  request.version = version.asInt();
  request.method = method.asString();
  // isMember tells an absent params, which is allowed and leaves the request's default, from an
  // explicit null, which is refused below with its own error code.
  if (root.isMember("params")) {
    Json::Value& params = root["params"];
    if (!params.isObject()) {
      return DecodeFailure{HostError::kParamsNotObject, "params must be a JSON object"};
    }
    // Swapping takes over the whole tree without a deep copy; root is discarded on return anyway.
    request.params.swap(params);
  }
  return request;
}

// Unlike DecodeEntryRequest, this ignores other members and accepts empty strings. A missing name
// or password reads as null and is refused.
std::variant<LoginRequest, DecodeFailure> DecodeLoginRequest(std::string_view body) {
  Json::Value root;
  if (!ParseJson(body, &root)) return Malformed("body is not valid JSON");
  if (!root.isObject()) return Malformed("body must be a JSON object");
  const Json::Value& username = root["username"];
  const Json::Value& password = root["password"];
  if (!username.isString() || !password.isString()) {
    return Malformed("username and password must be strings");
  }
  return LoginRequest{username.asString(), password.asString()};
}

std::string EncodeSuccess(Json::Value data) {
  Json::Value reply(Json::objectValue);
  reply["success"] = true;
  // data is this function's own parameter, so its payload can be swapped out instead of copied.
  reply["data"].swap(data);
  return Write(reply);
}

std::string EncodeError(int code, Json::Value data) {
  Json::Value reply(Json::objectValue);
  reply["success"] = false;
  // The new member starts as null and becomes an object when code is assigned, giving an error
  // object that holds code and data.
  Json::Value& error = reply["error"];
  error["code"] = code;
  error["data"].swap(data);
  return Write(reply);
}

std::string EncodeHostError(HostError error, std::string_view detail) {
  std::string text = Describe(error);
  // The detail is added only if it says something new. kMalformedRequest with "version must be an
  // integer" gives "malformed request: version must be an integer", while the params refusal
  // carries the same words as Describe and is sent once.
  if (!detail.empty() && detail != text) {
    text += ": ";
    text += detail;
  }
  return EncodeError(Code(error), Json::Value(text));
}

}  // namespace tarn::host
