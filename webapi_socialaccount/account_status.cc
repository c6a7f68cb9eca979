#include "webapi_socialaccount/account_status.h"

#include <json/value.h>

#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "tarn/social_account.h"
#include "webapi_socialaccount/request_checks.h"

namespace tarn::socialaccount {
namespace {

constexpr char kDefaultPicSize[] = "128";
constexpr int32_t kMinPicSize = 1;
constexpr int32_t kMaxPicSize = 511;

// A result entry holding only `error`.
Json::Value ErrorEntry(Json::Value error) {
  Json::Value entry(Json::objectValue);
  entry["error"] = std::move(error);
  return entry;
}

// The picture size text of an element: its `pic_size` member's text, or the
// default when it has none. Nothing when the member is an array or an
// object, which have no text.
std::optional<std::string> PicSizeOf(const Json::Value& element) {
  const Json::Value* picSize = Member(element, "pic_size");
  if (picSize == nullptr) return std::string(kDefaultPicSize);
  return TextOf(*picSize);
}

bool InPicSizeRange(const std::string& text) {
  std::optional<int32_t> size = DecimalInt32(text);
  return size && *size >= kMinPicSize && *size <= kMaxPicSize;
}

// The picture size as the element request holds it after the factory has
// seen it; "" when the factory left no text there.
std::string PicSizeAfterCreation(const Json::Value& elementRequest) {
  const Json::Value* picSize = Member(elementRequest, "pic_size");
  if (picSize == nullptr) return std::string();
  return TextOf(*picSize).value_or(std::string());
}

// Puts an element's values in `elementRequest`, the service request that
// serves every element of the batch in turn, so that it then holds just its
// network, picture size and user, as one made for the element would. The
// factory may change the request it is given: one it left no object is
// made again, members it took away are put back, and one it added is not
// kept for the next element.
void FillElementRequest(Json::Value& elementRequest, Json::Value socialType, std::string picSize,
                        Json::Value uid) {
  if (!elementRequest.isObject()) elementRequest = Json::Value(Json::objectValue);
  // Names given as StaticString are kept as pointers to these literals,
  // not copied.
  const Json::StaticString kNames[] = {Json::StaticString("social_type"),
                                       Json::StaticString("pic_size"), Json::StaticString("uid")};
  elementRequest[kNames[0]] = std::move(socialType);
  elementRequest[kNames[1]] = std::move(picSize);
  elementRequest[kNames[2]] = std::move(uid);
  if (elementRequest.size() == std::size(kNames)) return;
  Json::Value fresh(Json::objectValue);
  for (const Json::StaticString& name : kNames) fresh[name] = std::move(elementRequest[name]);
  elementRequest = std::move(fresh);
}

// Serves one element of `data` and returns its result entry. Takes the
// element's `social_type` value; leaves the rest of it as it was.
Json::Value StatusOf(Json::Value& element, const TARN::APIRequest& request,
                     Json::Value& elementRequest) {
  Json::Value* socialType = Member(element, "social_type");
  if (socialType == nullptr || !socialType->isString()) return ErrorEntry(ErrBadParameter);
  std::optional<std::string> picSize = PicSizeOf(element);
  if (!picSize || !InPicSizeRange(*picSize)) return ErrorEntry(ErrBadParameter);

  FillElementRequest(elementRequest, std::move(*socialType), std::move(*picSize),
                     LoginUid(request));

  TARN::SocialAccount* account = TARN::SocialAccountFactory::createSocialAccount(elementRequest);
  if (account == nullptr) return ErrorEntry(TARN::SocialAccountFactory::getError());

  Json::Value info;
  if (account->getUserInfo(PicSizeAfterCreation(elementRequest), info)) return info;
  Json::Value error;
  info.removeMember("error", &error);  // leaves null when `info` is no object or lacks it
  return ErrorEntry(std::move(error));
}

}  // namespace
}  // namespace tarn::socialaccount

extern "C" void GetUserInfo(TARN::APIRequest* request, TARN::APIResponse* response) {
  using namespace tarn::socialaccount;
  // The handler's own copy: each element's `social_type` is moved out of it.
  std::optional<Json::Value> data = RequiredParam(*request, "data", Json::arrayValue);
  if (!data) {
    ReplyBadParameter(*response, kDataMessage);
    return;
  }

  Json::Value result(Json::arrayValue);
  Json::Value elementRequest(Json::objectValue);
  for (Json::ArrayIndex i = 0; i < data->size(); ++i) {
    result.append(StatusOf((*data)[i], *request, elementRequest));
  }

  Json::Value reply(Json::objectValue);
  reply[Json::StaticString("result")] = std::move(result);
  response->SetSuccess(reply);
}
