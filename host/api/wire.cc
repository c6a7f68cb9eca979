/*
 * Turns the bodies of calls and logins into typed requests, and results or failures into the JSON
 * envelopes of the replies. Each decoder checks shape and types in a fixed order and stops at the
 * first fault, returning a DecodeFailure whose error and detail fit EncodeHostError as they are.
 * That function takes its text from Describe and its number from Code, and HttpStatus gives the
 * matching status from the same enumerator. Two helpers boil a batch reply and a network's refusal
 * down to short text. Nothing here keeps state between calls, so no order of calls is needed.
 */
#include "host/api/wire.h"

#include <json/value.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "json/text_reader.h"
#include "json/text_writer.h"

namespace tarn::host {
namespace {

DecodeFailure Malformed(std::string detail) {
  return DecodeFailure{HostError::kMalformedRequest, std::move(detail)};
}

// The object must be checked with isObject first, since find accepts no array or scalar. An absent
// name gives null and, unlike the non-const operator[], adds no member. The length is passed
// along, so the name needs no terminating NUL.
const Json::Value* MemberOf(const Json::Value& object, std::string_view name) {
  return object.find(name.data(), name.data() + name.size());
}

// The text of `value` when it is a string that is not empty, else "".
std::string_view NonEmptyText(const Json::Value* value) {
  const char* begin = nullptr;
  const char* end = nullptr;
  if (value == nullptr || !value->getString(&begin, &end)) return {};
  // The view points into the JSON value's own storage, so it must be copied before that value
  // changes or goes away. A missing member, a non-string and "" all come back empty, which lets
  // callers refuse the three with one test.
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

}  // namespace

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
    case HostError::kNotOperator:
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
  // Reached only by a number cast to HostError that matches no enumerator. Without a default
  // label, compilers that check switches can point out an enumerator added later but not mapped
  // here.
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
    case HostError::kNotOperator:
      return "only operators may do this";
  }
  return "internal error";
}

std::variant<EntryRequest, DecodeFailure> DecodeEntryRequest(std::string_view body,
                                                             size_t max_values) {
  Json::Value root;
  switch (json::ReadJson(body, max_values, &root)) {
    case json::ReadOutcome::kRead:
      break;
    case json::ReadOutcome::kTooManyValues:
      // Has its own outcome so that the client gets 413 and the limit, not the 400 of a malformed
      // body.
      return DecodeFailure{HostError::kBodyTooLarge,
                           "the body has more than " + std::to_string(max_values) + " JSON values"};
    case json::ReadOutcome::kMalformed:
      return Malformed("body is not valid JSON");
  }
  if (!root.isObject()) return Malformed("body must be a JSON object");
  // Runs before the required members are looked at, so a body with a stray member and no api is
  // reported for the stray one. Names are compared over their full length, embedded NULs included.
  for (auto it = root.begin(); it != root.end(); ++it) {
    const char* end = nullptr;
    const char* begin = it.memberName(&end);
    const std::string_view name(begin, static_cast<size_t>(end - begin));
    if (name != "api" && name != "version" && name != "method" && name != "params") {
      return Malformed("unknown member in call");
    }
  }
  const std::string_view api = NonEmptyText(MemberOf(root, "api"));
  if (api.empty()) return Malformed("api must be a non-empty string");
  const Json::Value* version = MemberOf(root, "version");
  // isInt also checks the range of int, so asInt below cannot throw. 1 and 1.0 pass; 1.5, "1" and
  // 2147483648 do not.
  if (version == nullptr || !version->isInt()) return Malformed("version must be an integer");
  const std::string_view method = NonEmptyText(MemberOf(root, "method"));
  if (method.empty()) return Malformed("method must be a non-empty string");
  EntryRequest request;
  request.api = api;
  request.version = version->asInt();
  request.method = method;
  // Tested before root["params"], which would insert a null member when there is none. An explicit
  // null counts as present and is refused, while a missing params leaves the request's empty
  // object.
  if (MemberOf(root, "params") != nullptr) {
    Json::Value& params = root["params"];
    if (!params.isObject()) {
      return DecodeFailure{HostError::kParamsNotObject, "params must be a JSON object"};
    }
    // Swapping hands over the parsed tree without a deep copy; root is discarded afterwards.
    request.params.swap(params);
  }
  return request;
}

std::variant<LoginRequest, DecodeFailure> DecodeLoginRequest(std::string_view body) {
  Result<Json::Value> read = json::ParseJson(body);
  if (!read.ok()) return Malformed("body is not valid JSON");
  const Json::Value& root = *read;
  if (!root.isObject()) return Malformed("body must be a JSON object");
  for (auto it = root.begin(); it != root.end(); ++it) {
    const char* end = nullptr;
    const char* begin = it.memberName(&end);
    const std::string_view name(begin, static_cast<size_t>(end - begin));
    if (name != "username" && name != "password") return Malformed("unknown member in login");
  }
  // On a const value operator[] yields null for a missing member, so the string test below catches
  // absent and mistyped members alike. Empty strings pass here, unlike api and method in a call.
  const Json::Value& username = root["username"];
  const Json::Value& password = root["password"];
  if (!username.isString() || !password.isString()) {
    return Malformed("username and password must be strings");
  }
  return LoginRequest{username.asString(), password.asString()};
}

// Both envelopes are written around their data, members in name order as
// the JSON library orders them.
std::string EncodeSuccess(const Json::Value& data) {
  std::string out = "{\"data\":";
  // The data is written straight into the output, with no copy of it into an enclosing JSON value.
  // For {"id":5} the reply is {"data":{"id":5},"success":true}.
  json::AppendCompactJson(data, &out);
  out += ",\"success\":true}";
  return out;
}

BatchFailures FailedEntries(const Json::Value& data) {
  BatchFailures failures;
  // The object test must come first, as both size and MemberOf depend on it. Data of any other
  // shape reports zero failures, not an error.
  const Json::Value* result =
      data.isObject() && data.size() == 1 ? MemberOf(data, "result") : nullptr;
  if (result == nullptr || !result->isArray()) return failures;
  // The set removes duplicates and sorts by number, so 9 comes before 10. Errors 5, 3, 5 and "x"
  // give failed = 4 and codes "3,5,other": failed counts entries, codes only kinds.
  std::set<int> codes;
  bool other = false;
  for (const Json::Value& entry : *result) {
    const Json::Value* error =
        entry.isObject() && entry.size() == 1 ? MemberOf(entry, "error") : nullptr;
    if (error == nullptr) continue;
    ++failures.failed;
    // An integer outside the range of int fails this test and is counted under "other".
    if (error->isInt()) {
      codes.insert(error->asInt());
    } else {
      other = true;
    }
  }
  std::vector<std::string> kinds;
  for (const int code : codes) kinds.push_back(std::to_string(code));
  if (other) kinds.push_back("other");
  constexpr size_t kMaxKinds = 8;
  // "other" is the last kind, so it is the first to be cut: eight distinct codes plus "other" make
  // nine kinds, written as the eight codes and ",...".
  for (size_t i = 0; i < kinds.size() && i < kMaxKinds; ++i) {
    if (i > 0) failures.codes += ',';
    failures.codes += kinds[i];
  }
  if (kinds.size() > kMaxKinds) failures.codes += ",...";
  return failures;
}

std::string EncodeError(int code, const Json::Value& data) {
  std::string out = "{\"error\":{\"code\":";
  out += std::to_string(code);
  out += ",\"data\":";
  json::AppendCompactJson(data, &out);
  out += "},\"success\":false}";
  return out;
}

std::string EncodeHostError(HostError error, std::string_view detail) {
  std::string text = Describe(error);
  // A detail equal to the description is dropped, as with kParamsNotObject from
  // DecodeEntryRequest, so the text is not said twice. A differing one is joined on: "malformed
  // request: body is not valid JSON".
  if (!detail.empty() && detail != text) {
    text += ": ";
    text += detail;
  }
  return EncodeError(Code(error), Json::Value(text));
}

std::string NetworkReasonValue(int status, std::string_view reason) {
  // Covers status 0, the value a request context holds until a network refuses a call.
  if (status < 100 || status > 599) return {};
  std::string value = std::to_string(status);
  constexpr size_t kMaxWord = 64;
  // The explicit ranges do not depend on the locale and exclude spaces and line breaks, so the
  // word cannot split the header. A reason that fails is left out whole, not trimmed: 429 with
  // "rate limited" gives "429".
  const bool word = !reason.empty() && reason.size() <= kMaxWord &&
                    std::all_of(reason.begin(), reason.end(), [](char c) {
                      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
                    });
  if (word) value.append(" ").append(reason);
  return value;
}

}  // namespace tarn::host
