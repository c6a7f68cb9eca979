/*
 * Turns untyped request parameters and JSON values into checked ones, reporting a failed check
 * through an empty optional, a null pointer or false instead of an exception. Handlers take
 * parameters through RequiredParam or its wrapper TakeRequiredString and answer a failure with
 * ReplyBadParameter. For values nested in a parameter, Member finds them, TextOf turns them into
 * text and DecimalInt32 reads that text as a number.
 */
#include "webapi_socialaccount/request_checks.h"

#include <json/writer.h>

#include <charconv>
#include <system_error>
#include <utility>

namespace tarn::socialaccount {

std::optional<Json::Value> RequiredParam(const TARN::APIRequest& request, const std::string& name,
                                         Json::ValueType type) {
  if (!request.HasParam(name)) return std::nullopt;
  Json::Value value = request.GetParam(name, Json::Value());
  if (value.type() != type) return std::nullopt;
  return value;
}

bool TakeRequiredString(const TARN::APIRequest& request, const std::string& name,
                        Json::Value& serviceRequest) {
  std::optional<Json::Value> value = RequiredParam(request, name, Json::stringValue);
  if (!value) return false;
  // A null `serviceRequest` becomes an object here, which SendMessage relies on after emptying its
  // request.
  serviceRequest[name] = std::move(*value);
  return true;
}

std::optional<Json::Value> OptionalParam(const TARN::APIRequest& request, const std::string& name) {
  if (!request.HasParam(name)) return std::nullopt;
  return request.GetParam(name, Json::Value());
}

Json::Value LoginUid(const TARN::APIRequest& request) {
  return Json::Value(static_cast<Json::UInt>(request.GetLoginUID()));
}

void ReplyBadParameter(TARN::APIResponse& response, const char* message) {
  response.SetError(ErrBadParameter, Json::Value(message));
}

const Json::Value* Member(const Json::Value& value, std::string_view name) {
  if (!value.isObject()) return nullptr;
  return value.find(name.data(), name.data() + name.size());
}

Json::Value* Member(Json::Value& value, std::string_view name) {
  // jsoncpp finds a member only through a const object (its `demand` adds
  // one that is missing); `value` itself is not const.
  return const_cast<Json::Value*>(Member(std::as_const(value), name));
}

std::optional<std::string> TextOf(const Json::Value& value) {
  if (value.isArray() || value.isObject()) return std::nullopt;
  return value.asString();
}

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

std::optional<int32_t> DecimalInt32(std::string_view text) {
  // from_chars takes an optional minus sign and digits, nothing else; the
  // whole text must be consumed.
  int32_t number = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, number, 10);
  // "12a" stops at the letter and fails the second test; "" and "2147483648" set an error.
  if (error != std::errc() || stop != end) return std::nullopt;
  return number;
}

}  // namespace tarn::socialaccount
