// The events the service writes with its changes (EventRow), each with a new
// stable id and its payload in the Standard Webhooks shape:
//   {"type": "account.linked", "timestamp": "2027-01-02T21:08:26.123456Z",
//    "data": {"uid": 7, "network": "sandbox", ...}}
// Payloads carry ids and states only, never a token or a secret.
#ifndef TARN_SERVICE_STORE_EVENT_PAYLOADS_H_
#define TARN_SERVICE_STORE_EVENT_PAYLOADS_H_

#include <string>

#include "service/store/store_engine.h"

namespace tarn::service {

// Why an account was unlinked.
enum class UnlinkCause {
  kUser,         // Token delete
  kOperator,     // an operator's token purge
  kRetention,    // the retention purge of idle accounts
  kUserRemoved,  // the removal of its user
};
const char* UnlinkCauseName(UnlinkCause cause);

// account.linked: a new link, or a relink (`relinked`) of the network.
EventRow LinkedEvent(unsigned int uid, const std::string& network, const std::string& account_id,
                     bool relinked);
// account.unlinked, with its cause and where its revocation stands.
EventRow UnlinkedEvent(unsigned int uid, const std::string& network, UnlinkCause cause,
                       Revocation revocation);
// account.revocation: the network's final answer to an unlink (never
// kPending).
EventRow RevocationOutcomeEvent(unsigned int uid, const std::string& network, Revocation revocation,
                                int attempts);
// account.needs_attention: the network refused the account's tokens.
EventRow NeedsAttentionEvent(unsigned int uid, const std::string& network,
                             const Attention& attention);
// account.recovered: an account that needed its user works again.
EventRow RecoveredEvent(unsigned int uid, const std::string& network);
// user.removed: the user's accounts are gone and the user is being removed.
EventRow UserRemovedEvent(unsigned int uid);

}  // namespace tarn::service

#endif  // TARN_SERVICE_STORE_EVENT_PAYLOADS_H_
