// TARN.SocialAccount.Token get, set and delete: the caller's access token for
// one network, kept by the service's token store. Each request makes its own
// token store before looking at any parameter and releases it after the
// reply. No reply carries a token offered by the client.
#ifndef TARN_WEBAPI_SOCIALACCOUNT_TOKEN_H_
#define TARN_WEBAPI_SOCIALACCOUNT_TOKEN_H_

#include "tarn/webapi.h"

extern "C" {

// Requires string `social_type`. Replies success with the token record the
// store filled; 7003 with null data when the store fails.
TARN_EXPORT void GetAuthToken(TARN::APIRequest* request, TARN::APIResponse* response);

// Requires strings `social_type`, `social_id`, `access_token`; takes optional
// `refresh_token` as text ("" when absent; 7001 when it is an array or an
// object). Has the store check the token, then save it. Replies "save
// success"; 7001 with null data when the check rejects the token; 7002 with
// null data when saving fails.
TARN_EXPORT void SaveAuthToken(TARN::APIRequest* request, TARN::APIResponse* response);

// Requires string `social_type`. Replies "delete success"; 7004 with null
// data when the store fails.
TARN_EXPORT void DeleteAuthToken(TARN::APIRequest* request, TARN::APIResponse* response);

}  // extern "C"

#endif  // TARN_WEBAPI_SOCIALACCOUNT_TOKEN_H_
