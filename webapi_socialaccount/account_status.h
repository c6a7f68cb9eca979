// TARN.SocialAccount status, versions 1 and 2: the user information of the
// caller's linked accounts on a batch of networks.
#ifndef TARN_WEBAPI_SOCIALACCOUNT_ACCOUNT_STATUS_H_
#define TARN_WEBAPI_SOCIALACCOUNT_ACCOUNT_STATUS_H_

#include "tarn/webapi.h"

extern "C" {

// Requires parameter `data`, an array. Each element names a network in
// `social_type` (a string) and may give `pic_size` (its text; "128" when
// absent; its value in 1..511). For each element in order the factory
// creates the caller's account object and asks it for the user information.
// Replies success with {"result": [...]}, one entry per element: the
// information, or {"error": code} (7001 for a bad element, the factory's
// code, or the account object's own `error`). Only a bad `data` fails the
// request (7001).
TARN_EXPORT void GetUserInfo(TARN::APIRequest* request, TARN::APIResponse* response);

}  // extern "C"

#endif  // TARN_WEBAPI_SOCIALACCOUNT_ACCOUNT_STATUS_H_
