// TARN.SocialAccount.Friend list: one page of the caller's friends on one
// network.
#ifndef TARN_WEBAPI_SOCIALACCOUNT_FRIEND_LIST_H_
#define TARN_WEBAPI_SOCIALACCOUNT_FRIEND_LIST_H_

#include "tarn/webapi.h"

extern "C" {

// Requires string `social_type`; takes optional string `next_token` ("" when
// absent). Replies success with the friend list the account object filled;
// 7000 with that list's JSON text when the account object fails; the
// factory's code with null data when no account object is created; 7001 for
// a bad parameter.
TARN_EXPORT void GetFriendLists(TARN::APIRequest* request, TARN::APIResponse* response);

}  // extern "C"

#endif  // TARN_WEBAPI_SOCIALACCOUNT_FRIEND_LIST_H_
