// TARN.SocialAccount.Message send: a message with links to an addressee on
// one network.
#ifndef TARN_WEBAPI_SOCIALACCOUNT_MESSAGE_SEND_H_
#define TARN_WEBAPI_SOCIALACCOUNT_MESSAGE_SEND_H_

#include "tarn/webapi.h"

extern "C" {

// Requires string `social_type`, then creates the account object, then
// requires strings `to`, `message` and `links`, which alone reach the
// account object's sendMessage. Replies "send success"; 7000 with null data
// when the send fails; the factory's code with null data when no account
// object is created; 7001 for a bad parameter.
TARN_EXPORT void SendMessage(TARN::APIRequest* request, TARN::APIResponse* response);

}  // extern "C"

#endif  // TARN_WEBAPI_SOCIALACCOUNT_MESSAGE_SEND_H_
