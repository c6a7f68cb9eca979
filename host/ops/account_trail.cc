/*
 * Joins two audit trails into one list and tells who is acting for the rows the service writes.
 * ReadTrail queries the host's log and, when there is a store, the service's rows, turns the
 * latter into AuditEvents and merges both by time. A failure of either read fails the whole call,
 * so a caller does not take half a trail for all of it.
 */
#include "host/ops/account_trail.h"

#include <algorithm>
#include <iterator>

#include "host/api/request_context.h"

namespace tarn::host {
namespace {

AuditEvent EventOf(service::AccountAuditRow row) {
  AuditEvent event;
  event.time_us = row.time_us;
  event.time_ms = row.time_us / 1000;
  event.uid = row.uid;
  event.user_name = std::move(row.user_name);
  event.network = std::move(row.network);
  event.action = std::move(row.action);
  event.outcome = std::move(row.outcome);
  event.request_id = std::move(row.request_id);
  event.client = std::move(row.client);
  return event;
}

}  // namespace

Result<std::vector<AuditEvent>> ReadTrail(AuditLog& host, service::StoreOperations* store,
                                          const AuditQuery& query) {
  Result<std::vector<AuditEvent>> own = host.List(query);
  if (!own.ok()) return own.status();
  std::vector<AuditEvent> accounts;
  if (store != nullptr) {
    service::AccountAuditQuery asked;
    asked.user_name = query.user_name;
    asked.uid = query.uid;
    // The host's query counts in milliseconds, the store's in microseconds.
    asked.since_us = query.since_ms * 1000;
    asked.limit = static_cast<int64_t>(query.limit);
    Result<std::vector<service::AccountAuditRow>> rows = store->ListAudit(asked);
    if (!rows.ok()) return Status::Unavailable("cannot read the token store's account trail");
    accounts.reserve(rows->size());
    for (service::AccountAuditRow& row : *rows) accounts.push_back(EventOf(std::move(row)));
  }
  // Each is in the order written; a row of either goes before the other's
  // rows of later times.
  std::vector<AuditEvent> merged;
  merged.reserve(own->size() + accounts.size());
  // std::merge needs both inputs already sorted by time_us, and puts the host's row first on equal
  // times.
  std::merge(std::make_move_iterator(own->begin()), std::make_move_iterator(own->end()),
             std::make_move_iterator(accounts.begin()), std::make_move_iterator(accounts.end()),
             std::back_inserter(merged),
             [](const AuditEvent& a, const AuditEvent& b) { return a.time_us < b.time_us; });
  // Each side is asked with the full limit: 80 and 60 rows under a limit of 100 make 140, and the
  // 40 latest are dropped.
  if (merged.size() > query.limit) merged.resize(query.limit);
  return merged;
}

service::AuditActor ActorFromContext(const std::string& user_name) {
  const RequestContext& context = CurrentContext();
  return service::AuditActor{user_name.empty() ? context.user_name : user_name, context.request_id,
                             context.client};
}

}  // namespace tarn::host
