// The operator's view, /webapi/admin/...: the summary per network, the
// lists, any user's accounts, and unlinking one of them at an operator's
// word. The route table (host/app/server.cc) lets only operators reach
// these (8017 for everyone else).
//   GET  /webapi/admin/summary      per network: accounts, needing attention,
//                                   revocations pending and failed, deliveries
//   GET  /webapi/admin/attention    accounts needing attention  } ?user=NAME
//   GET  /webapi/admin/revocations  unlinks pending or failed   } &cursor=C&limit=N
//   GET  /webapi/admin/users/NAME/accounts  the user's accounts, as /webapi/accounts
//   POST /webapi/admin/unlink  {"user": NAME, "social_type": T}: the account
//        unlinked as Token delete does, its tokens revoked at the network
//   POST /webapi/admin/retry   {"unlink": ID}: a pending revocation tried now;
//                              {"event_id": ID}: a dead event sent again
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
  service::AccountAdmin* admin = nullptr;
  // Records an operator's action in the host's audit trail under the
  // operator (the request context's user): the action, its outcome, the
  // network.
  std::function<void(const char* action, bool ok, const std::string& network)> audit;
};

// The path's user name for GET /webapi/admin/users/NAME/accounts; nullopt
// when the path is not of that shape.
std::optional<std::string_view> AdminAccountsUser(std::string_view path);

// Which of the lists a GET serves.
enum class AdminList { kAttention, kRevocations };

// GET /webapi/admin/summary: {"networks": [...]}. 8013 when the store fails.
void ServeAdminSummary(const AdminFaces& faces, http::Response& response);

// GET /webapi/admin/attention and /webapi/admin/revocations: {"entries":
// [...], "next": cursor or ""}, each entry naming its user. 8000 for a
// cursor not issued for this list and filter, or a limit that is not 1 to
// 200; 8011 for a `user` who does not exist; 8013 when a store fails.
void ServeAdminList(const AdminFaces& faces, AdminList list, const http::Request& request,
                    http::Response& response);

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

// POST /webapi/admin/retry {"unlink": ID}: the pending revocation of that
// unlink tried at once; {"revocation": "revoked" | "pending" | ...}. 8000
// for another body or a settled revocation (a failed one keeps no token to
// send again), 8011 for no such unlink, 8013 when the store fails. Audited
// as `operator_retry`.
// {"event_id": ID}: the dead event of that id made pending again, due now
// (its attempts counted afresh); {"event_id": ID, "state": "pending"}. 8011
// when no dead event has that id (also one pending or delivered), 8000 when
// the id is not a short text. Audited as `operator_retry` with the event's
// network.
void ServeAdminRetry(const AdminFaces& faces, const http::Request& request,
                     http::Response& response);

}  // namespace tarn::host

#endif  // TARN_HOST_LINK_ADMIN_VIEW_H_
