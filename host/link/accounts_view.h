// GET /webapi/accounts: the caller's linked accounts, their state, and the
// unlinks of the last 24 hours, from the service's AccountDirectory
// (service/social_service.h); never a token. The page draws its account
// cards from it beside the network cards (network_list.h).
#ifndef TARN_HOST_LINK_ACCOUNTS_VIEW_H_
#define TARN_HOST_LINK_ACCOUNTS_VIEW_H_

#include "host/auth/user_rows.h"
#include "host/http/http.h"
#include "service/social_service.h"

namespace tarn::host {

// Fills `response` with the accounts view of `session`'s user (reply.h):
// 8013 when the directory fails. `directory` may be null: no account is
// linked. Thread-safe as the directory is; blocks while it reads its store.
void ServeAccountsView(service::AccountDirectory* directory, const Session& session,
                       http::Response& response);
// The same view of user `uid`'s accounts, for an operator.
void ServeAccountsOf(service::AccountDirectory* directory, unsigned int uid,
                     http::Response& response);

}  // namespace tarn::host

#endif  // TARN_HOST_LINK_ACCOUNTS_VIEW_H_
