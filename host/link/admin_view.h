// The operator's view, /webapi/admin/...: any user's accounts, and unlinking
// one of them at an operator's word. The route table (host/app/server.cc)
// lets only operators reach these (8017 for everyone else).
//   GET  /webapi/admin/users/NAME/accounts  the user's accounts, as /webapi/accounts
//   POST /webapi/admin/unlink  {"user": NAME, "social_type": T}: the account
//        unlinked as Token delete does, its tokens revoked at the network
#ifndef TARN_HOST_LINK_ADMIN_VIEW_H_
#define TARN_HOST_LINK_ADMIN_VIEW_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/auth/users.h"
#include "host/http/http.h"
#include "service/social_service.h"

namespace tarn::host {

// Where the operator's routes reach the host's users and the service; the
// pointees outlive the routes. `accounts` or `maintenance` may be null (no
// service: nothing is linked).
struct AdminFaces {
  UserStore* users = nullptr;
  service::AccountDirectory* accounts = nullptr;
  service::ServiceMaintenance* maintenance = nullptr;
  // Records an operator's action in the host's audit trail under the
  // operator (the request context's user): the action, its outcome, the
  // network.
  std::function<void(const char* action, bool ok, const std::string& network)> audit;
};

// The path's user name for GET /webapi/admin/users/NAME/accounts; nullopt
// when the path is not of that shape.
std::optional<std::string_view> AdminAccountsUser(std::string_view path);

// GET /webapi/admin/users/NAME/accounts. 8011 for no such user, 8013 when a
// store fails.
void ServeAdminAccounts(const AdminFaces& faces, std::string_view user_name,
                        http::Response& response);

// POST /webapi/admin/unlink. 8000 for a body that is not {"user": text,
// "social_type": text}; 8011 for no such user or no such linked account;
// 8013 when a store fails. The account trail's row is written in the
// unlink's own transaction and names the user unlinked with the client
// "operator"; the host's row `operator_unlink` names the operator. The two
// carry the request's id.
void ServeAdminUnlink(const AdminFaces& faces, const http::Request& request,
                      http::Response& response);

}  // namespace tarn::host

#endif  // TARN_HOST_LINK_ADMIN_VIEW_H_
