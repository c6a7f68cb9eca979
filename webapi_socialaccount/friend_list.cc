/*
 * Answers a friend list request by gathering checked parameters in one JSON object, creating an
 * account object from it and sending back what that object fills in. Each failed step replies and
 * returns at once, so a request gets one reply.
 */
#include "webapi_socialaccount/friend_list.h"

#include <json/value.h>

#include <optional>
#include <utility>

#include "tarn/social_account.h"
#include "webapi_socialaccount/request_checks.h"

extern "C" void GetFriendLists(TARN::APIRequest* request, TARN::APIResponse* response) {
  using namespace tarn::socialaccount;
  Json::Value serviceRequest;
  if (!TakeRequiredString(*request, "social_type", serviceRequest)) {
    ReplyBadParameter(*response, kSocialTypeMessage);
    return;
  }
  std::optional<Json::Value> nextToken = OptionalParam(*request, "next_token");
  // A next_token that is present but not a string is rejected; only an absent one becomes "".
  if (nextToken && !nextToken->isString()) {
    ReplyBadParameter(*response, kNextTokenMessage);
    return;
  }
  serviceRequest["next_token"] = nextToken ? std::move(*nextToken) : Json::Value("");
  serviceRequest["uid"] = LoginUid(*request);

  TARN::SocialAccount* account = TARN::SocialAccountFactory::createSocialAccount(serviceRequest);
  if (account == nullptr) {
    response->SetError(TARN::SocialAccountFactory::getError(), Json::Value());
    return;
  }

  Json::Value friends;
  if (!account->getFriendList(friends)) {
    // The list is sent here as one JSON string, whereas success sends the JSON value itself.
    response->SetError(ErrSocialOperation, Json::Value(JsonText(friends)));
    return;
  }
  response->SetSuccess(friends);
}
