/*
 * Ties each API name, number and method name to its handler function in one constant table, which
 * the host reads through GetAPITable.
 */
#include "webapi_socialaccount/api_table.h"

#include "webapi_socialaccount/account_status.h"
#include "webapi_socialaccount/friend_list.h"
#include "webapi_socialaccount/message_send.h"
#include "webapi_socialaccount/token.h"

extern "C" {

// The header declares the same bound of 8, so adding a row means raising both; new rows go before
// the null row.
const APITableEntry gTable[8] = {
    {"TARN.SocialAccount.Friend", 1, "list", GetFriendLists},
    {"TARN.SocialAccount.Token", 1, "get", GetAuthToken},
    {"TARN.SocialAccount.Token", 1, "set", SaveAuthToken},
    {"TARN.SocialAccount.Token", 1, "delete", DeleteAuthToken},
    {"TARN.SocialAccount", 1, "status", GetUserInfo},
    {"TARN.SocialAccount", 2, "status", GetUserInfo},
    {"TARN.SocialAccount.Message", 1, "send", SendMessage},
    {nullptr, 0, nullptr, nullptr},
};

const APITableEntry* GetAPITable(void) { return gTable; }

}  // extern "C"
