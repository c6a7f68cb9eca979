// The conventions every handler of the module follows: how a parameter is
// taken from the request, the module's error codes and messages, and the two
// JSON helpers the handlers need beyond what jsoncpp offers.
//
// Nothing here throws on any JSON value a client or the service can produce:
// types are tested before a member is read or a value is turned into text.
#ifndef TARN_WEBAPI_SOCIALACCOUNT_REQUEST_CHECKS_H_
#define TARN_WEBAPI_SOCIALACCOUNT_REQUEST_CHECKS_H_

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarn/webapi.h"

namespace tarn::socialaccount {

// The module's own error codes, sent as the code of APIResponse::SetError.
enum ErrorCode : int {
  ErrSocialOperation = 7000,  // the network account object failed its operation
  ErrBadParameter = 7001,     // a parameter check failed, or the token store rejected a token
  ErrTokenSave = 7002,        // the token store failed to store the token
  ErrTokenGet = 7003,         // the token store failed to read the token
  ErrTokenDelete = 7004,      // the token store failed to delete the token
};

// Messages of the failed parameter checks, sent as JSON strings with
// ErrBadParameter.
inline constexpr char kDataMessage[] = "data field is required and need to be array";
inline constexpr char kSocialTypeMessage[] =
    "social_type field is required and type need to be string";
inline constexpr char kNextTokenMessage[] =
    "next page token is required and type need to be string";
inline constexpr char kToMessage[] = "to field is required and type need to be string";
inline constexpr char kMessageMessage[] = "message field is required";
inline constexpr char kLinksMessage[] = "links field is required";
inline constexpr char kSocialIdMessage[] = "social_id is required and type need to be string";
inline constexpr char kAccessTokenMessage[] =
    "access_token field is required and type need to be string";
inline constexpr char kRefreshTokenMessage[] =
    "refresh_token field need to be string, number or boolean";

// Required parameter check. Returns the value of parameter `name` when the
// request carries it as a JSON value of `type` (Json::stringValue or
// Json::arrayValue); nothing when it is absent or of any other type. Asks
// GetParam only after HasParam reported the parameter present, and always
// with a null default.
std::optional<Json::Value> RequiredParam(const TARN::APIRequest& request, const std::string& name,
                                         Json::ValueType type);

// Required parameter check of the string parameter `name`. On success
// assigns the parameter to serviceRequest[name] and returns true; on failure
// leaves `serviceRequest` unchanged and returns false.
bool TakeRequiredString(const TARN::APIRequest& request, const std::string& name,
                        Json::Value& serviceRequest);

// Optional parameter read. Returns the value of parameter `name` (GetParam
// with a null default) when the request carries it; nothing otherwise, and
// the caller applies its own default.
std::optional<Json::Value> OptionalParam(const TARN::APIRequest& request, const std::string& name);

// The caller's login user id as the unsigned JSON integer that a service
// request carries in `uid`. Calls GetLoginUID once.
Json::Value LoginUid(const TARN::APIRequest& request);

// Replies SetError with ErrBadParameter and `message` as a JSON string.
void ReplyBadParameter(TARN::APIResponse& response, const char* message);

// Member `name` of `value`; null when `value` is not an object or lacks the
// member.
const Json::Value* Member(const Json::Value& value, std::string_view name);
Json::Value* Member(Json::Value& value, std::string_view name);

// The text Json::Value::asString gives for `value`: a string's own text, ""
// for null, "true"/"false", the decimal form of a number. Nothing for an
// array or an object, which have no text.
std::optional<std::string> TextOf(const Json::Value& value);

// The JSON text of `value`, compact.
std::string JsonText(const Json::Value& value);

// The integer that `text` spells when it is an optional minus sign followed
// by one or more decimal digits and lies within the signed 32-bit range;
// nothing for any other text (empty, spaces, a plus sign, letters, overflow).
std::optional<int32_t> DecimalInt32(std::string_view text);

}  // namespace tarn::socialaccount

#endif  // TARN_WEBAPI_SOCIALACCOUNT_REQUEST_CHECKS_H_
