/*
 * Reads, saves and deletes a login user's token for one network. Each handler copies checked
 * parameters and the login uid into a service request, passes it to its own token store object,
 * and turns the store's true or false into a success reply or an error code. The first failure
 * replies and returns, so later steps can rely on the earlier ones.
 */
#include "webapi_socialaccount/token.h"

#include <json/value.h>

#include <optional>
#include <string>
#include <utility>

#include "tarn/social_account.h"
#include "webapi_socialaccount/request_checks.h"

// Each handler declares its locals in the order service request, (token
// output,) token store, so that they are released in the reverse order after
// the reply, on every path.

extern "C" void GetAuthToken(TARN::APIRequest* request, TARN::APIResponse* response) {
  using namespace tarn::socialaccount;
  Json::Value serviceRequest;
  Json::Value token;
  TARN::SocialAccountHelper tokenStore;
  if (!TakeRequiredString(*request, "social_type", serviceRequest)) {
    ReplyBadParameter(*response, kSocialTypeMessage);
    return;
  }
  serviceRequest["uid"] = LoginUid(*request);

  // The store fills token through the reference; it is sent only when the call returns true.
  if (!tokenStore.getToken(serviceRequest, token)) {
    response->SetError(ErrTokenGet, Json::Value());
    return;
  }
  response->SetSuccess(token);
}

extern "C" void SaveAuthToken(TARN::APIRequest* request, TARN::APIResponse* response) {
  using namespace tarn::socialaccount;
  Json::Value serviceRequest;
  TARN::SocialAccountHelper tokenStore;
  if (!TakeRequiredString(*request, "social_type", serviceRequest)) {
    ReplyBadParameter(*response, kSocialTypeMessage);
    return;
  }
  if (!TakeRequiredString(*request, "social_id", serviceRequest)) {
    ReplyBadParameter(*response, kSocialIdMessage);
    return;
  }
  if (!TakeRequiredString(*request, "access_token", serviceRequest)) {
    ReplyBadParameter(*response, kAccessTokenMessage);
    return;
  }
  // Not type-tested: any value with a text will do; an array or an object
  // has none.
  std::optional<Json::Value> refreshToken = OptionalParam(*request, "refresh_token");
  // Absent gives "", the boolean true gives "true", and an array gives no text, which leads to the
  // error reply below.
  std::optional<std::string> refreshText = refreshToken ? TextOf(*refreshToken) : std::string();
  if (!refreshText) {
    ReplyBadParameter(*response, kRefreshTokenMessage);
    return;
  }
  serviceRequest["refresh_token"] = std::move(*refreshText);
  // The uid comes from the login and not from a parameter, so a uid sent by the client has no
  // effect here.
  serviceRequest["uid"] = LoginUid(*request);

  // Must come before saveToken, so that a rejected token is not stored. The code is the one for
  // bad parameters, but null data in place of a message tells the two cases apart.
  if (!tokenStore.checkTokenValid(serviceRequest)) {
    response->SetError(ErrBadParameter, Json::Value());
    return;
  }
  if (!tokenStore.saveToken(serviceRequest)) {
    response->SetError(ErrTokenSave, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value("save success"));
}

extern "C" void DeleteAuthToken(TARN::APIRequest* request, TARN::APIResponse* response) {
  using namespace tarn::socialaccount;
  Json::Value serviceRequest;
  TARN::SocialAccountHelper tokenStore;
  if (!TakeRequiredString(*request, "social_type", serviceRequest)) {
    ReplyBadParameter(*response, kSocialTypeMessage);
    return;
  }
  serviceRequest["uid"] = LoginUid(*request);

  // The request holds just social_type and uid, so no token text is needed to delete.
  if (!tokenStore.deleteToken(serviceRequest)) {
    response->SetError(ErrTokenDelete, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value("delete success"));
}
