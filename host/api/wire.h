// The host's wire format: how an API call arrives over HTTP and how its reply
// leaves, and the host's own error codes.
//
// A call is a POST of one JSON object
//   {"api": "TARN.X", "version": 1, "method": "get", "params": {...}}
// whose `params` members are the call's parameters, each of the JSON type the
// client sent. Replies are
//   {"success": true, "data": ...}
//   {"success": false, "error": {"code": N, "data": ...}}
#ifndef TARN_HOST_API_WIRE_H_
#define TARN_HOST_API_WIRE_H_

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tarn::host {

// Failures the host answers itself, before or around a handler call. Codes
// are stable: clients match on them.
enum class HostError : int {
  kMalformedRequest = 8000,      // body is not a well-formed call
  kParamsNotObject = 8001,       // `params` present but not a JSON object
  kUnknownApi = 8002,            // no module serves the API name
  kUnknownMethod = 8003,         // the API has no such method
  kUnknownVersion = 8004,        // the API has the method, not in that version
  kNotLoggedIn = 8005,           // no session, or an unknown or expired one
  kLoginFailed = 8006,           // wrong user name or password
  kMissingRequestHeader = 8007,  // cross-site guard: X-TARN-Request: 1 missing
  kBodyTooLarge = 8008,          // request body over the configured limit
  kHandlerFailed = 8009,         // the handler threw
  kNoReply = 8010,               // the handler returned without replying
  kNotFound = 8011,              // no such path
  kBadHttpRequest = 8012,        // the HTTP request itself could not be understood
  kInternal = 8013,              // the host failed (database, ...)
  kStoreUnavailable = 8014,      // the host's user and session store did not answer
  kBusy = 8015,                  // every worker is busy and the queue is full
  kTooManyLogins = 8016,         // failed logins of this name or address: wait (Retry-After)
  kNotOperator = 8017,           // an operator's route, and the caller is not an operator
};

int Code(HostError error);
// The HTTP status that carries `error`.
int HttpStatus(HostError error);
// A short fixed description, safe to send.
const char* Describe(HostError error);

// One decoded call. `params` is a JSON object (empty when the body had none).
struct EntryRequest {
  std::string api;
  int32_t version = 0;
  std::string method;
  Json::Value params{Json::objectValue};
};

struct DecodeFailure {
  HostError error;
  std::string detail;  // what was wrong, for the client; never echoes input
};

// Decodes the body of a call. Pure: no state, no I/O; safe on any bytes.
// A body the strict JSON reader refuses (json/text_reader.h: outside the
// grammar, too deep, duplicate keys, trailing data, text that is not UTF-8,
// a number too large for a real) and unknown top-level members are
// malformed. A body of more than `max_values` JSON values (objects, arrays,
// texts, numbers and literals, each counting one) is refused as too large,
// before the rest is read.
std::variant<EntryRequest, DecodeFailure> DecodeEntryRequest(std::string_view body,
                                                             size_t max_values = SIZE_MAX);

struct LoginRequest {
  std::string username;
  std::string password;
};

// Decodes {"username": "...", "password": "..."}: exactly these two members,
// both strings; any other member is malformed.
std::variant<LoginRequest, DecodeFailure> DecodeLoginRequest(std::string_view body);

// Compact JSON text (json/text_writer.h) of the two reply shapes.
std::string EncodeSuccess(const Json::Value& data);
std::string EncodeError(int code, const Json::Value& data);
// A host error reply: code, and as data the description (plus detail).
std::string EncodeHostError(HostError error, std::string_view detail = {});

// The failed entries of a batch reply, for the access log. A batch reply's
// data is an object whose one member `result` is an array; an entry failed
// when it is an object whose one member is `error` (the shape of the
// social-account `status` reply: one entry per network asked).
struct BatchFailures {
  int failed = 0;
  // The distinct codes, ascending and comma-separated, then "other" for an
  // `error` that is no integer; the first 8 kinds, then "...". "" when none
  // failed.
  std::string codes;
};
BatchFailures FailedEntries(const Json::Value& data);

// The header that tells the caller of a failed call what a network answered
// during it, outside the module's reply: "STATUS" or "STATUS WORD", e.g.
// "403 not_friends". The word is the network's short error text when it is
// 1 to 64 of [A-Za-z0-9._-], else left out; "" (no header) when `status` is
// not an HTTP status.
inline constexpr std::string_view kNetworkReasonHeader = "X-TARN-Network-Reason";
std::string NetworkReasonValue(int status, std::string_view reason);

}  // namespace tarn::host

#endif  // TARN_HOST_API_WIRE_H_
