// The audit trail: an append-only record of who linked, unlinked or purged
// what, of logins and logouts, and of user changes. A row holds the time,
// the user, the network, the action, its outcome, the request id and the
// client address; never a token, a password or a session value.
//
// Actions: token_save, token_replace, token_delete, token_purge,
// token_check (a validation of an offered token), login, logout, user_add,
// user_remove. Outcomes: success, failure.
#ifndef TARN_HOST_OPS_AUDIT_LOG_H_
#define TARN_HOST_OPS_AUDIT_LOG_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"

namespace tarn::host {

struct AuditEvent {
  int64_t time_ms = 0;  // milliseconds since the epoch (UTC); 0: now
  // The same time in microseconds, which orders rows of the host's trail
  // among the service's account rows; 0: time_ms's.
  int64_t time_us = 0;
  std::optional<unsigned int> uid;
  std::string user_name;  // empty when unknown
  std::string network;    // empty when the action has none
  std::string action;
  std::string outcome;  // "success" or "failure"
  std::string request_id;
  std::string client;
};

struct AuditQuery {
  std::string user_name;  // empty: every user
  // With user_name: also the rows of this id that carry no name (the
  // periodic purge knows only ids).
  std::optional<unsigned int> uid;
  int64_t since_ms = 0;  // rows at or after this time
  size_t limit = 100000;
};

// Where audit rows go. Implementations are thread-safe and never throw from
// Record or List once constructed.
class AuditLog {
 public:
  AuditLog() = default;
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;
  virtual ~AuditLog() = default;

  // Appends `event`, filling an empty time with now and an empty request id
  // and client from this thread's RequestContext. A failure (nothing was
  // stored) is also said on standard error, at most once every 10 s with
  // the count of rows lost meanwhile (LostLines).
  virtual Status Record(AuditEvent event) = 0;
  // Matching rows, oldest first.
  virtual Result<std::vector<AuditEvent>> List(const AuditQuery& query) = 0;
  // Rows Record could not store since this trail opened.
  virtual uint64_t lost() const { return 0; }
  // Ok unless a row could not be recorded for lack of space and a write
  // (a row of its own, removed again) still does not commit; then
  // Unavailable "the host database cannot write: no space left". For the
  // readiness look, off the serving threads.
  virtual Status Writable() { return Status::Ok(); }
};

// Fills the empty request id, client and user of `event` from this thread's
// RequestContext, and an empty time with now.
void CompleteFromContext(AuditEvent& event);

// "2026-01-02T03:04:05.678Z"
std::string FormatAuditTime(int64_t time_ms);
// Parses "YYYY-MM-DD", "YYYY-MM-DDTHH:MM:SS[Z]" (UTC) or seconds since the
// epoch. Empty on anything else.
std::optional<int64_t> ParseAuditTime(const std::string& text);

}  // namespace tarn::host

#endif  // TARN_HOST_OPS_AUDIT_LOG_H_
