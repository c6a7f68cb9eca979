#include "webapi_socialaccount/message_send.h"

#include <json/value.h>

#include "tarn/social_account.h"
#include "webapi_socialaccount/request_checks.h"

extern "C" void SendMessage(TARN::APIRequest* request, TARN::APIResponse* response) {
  using namespace tarn::socialaccount;
  // One object serves first as the creation request, then as the message.
  Json::Value serviceRequest;
  if (!TakeRequiredString(*request, "social_type", serviceRequest)) {
    ReplyBadParameter(*response, kSocialTypeMessage);
    return;
  }
  serviceRequest["uid"] = LoginUid(*request);

  TARN::SocialAccount* account = TARN::SocialAccountFactory::createSocialAccount(serviceRequest);
  if (account == nullptr) {
    response->SetError(TARN::SocialAccountFactory::getError(), Json::Value());
    return;
  }

  // Emptied by assignment: the factory may have left any JSON value here, and
  // Json::Value::clear() throws on one that is neither array nor object.
  serviceRequest = Json::Value();
  if (!TakeRequiredString(*request, "to", serviceRequest)) {
    ReplyBadParameter(*response, kToMessage);
    return;
  }
  if (!TakeRequiredString(*request, "message", serviceRequest)) {
    ReplyBadParameter(*response, kMessageMessage);
    return;
  }
  if (!TakeRequiredString(*request, "links", serviceRequest)) {
    ReplyBadParameter(*response, kLinksMessage);
    return;
  }

  if (!account->sendMessage(serviceRequest)) {
    response->SetError(ErrSocialOperation, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value("send success"));
}
