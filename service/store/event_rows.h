// The events table: the events each change writes in its own transaction
// (StoreEngine's ChangeRecords), and the queue the hosts deliver them from.
// A delivery attempt is claimed in the store, so that two hosts never make
// the same attempt: on PostgreSQL with FOR UPDATE SKIP LOCKED, on SQLite
// under its write lock; a claim is a lease that ends by itself, so the
// events of a host that died while it delivered are claimed again by
// another once the lease passes. Only the oldest pending event of an
// account is ever claimable, so one account's events go out in order.
#ifndef TARN_SERVICE_STORE_EVENT_ROWS_H_
#define TARN_SERVICE_STORE_EVENT_ROWS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "service/store/event_types.h"
#include "service/store/store_engine.h"
#include "storage/rows.h"

namespace tarn::service {

// Whether an event of `when` goes with a save that `replaced` a record that
// `was_marked`.
inline bool EventApplies(EventWhen when, bool replaced, bool was_marked) {
  switch (when) {
    case EventWhen::kAlways:
      return true;
    case EventWhen::kIfNew:
      return !replaced;
    case EventWhen::kIfReplaced:
      return replaced;
    case EventWhen::kIfWasMarked:
      return replaced && was_marked;
  }
  return true;
}

// Appends `row` on `link`, inside the caller's transaction; the statement
// run, for the caller to tell its outcome.
storage::Statement InsertEvent(storage::Link& link, const EventRow& row);

// Thread-safe; shares the store's pool. Times are milliseconds of this
// host's clock (hosts sharing a database keep their clocks in step; a lease
// lasts far longer than their difference).
class EventQueue {
 public:
  explicit EventQueue(storage::Rows rows) : rows_(std::move(rows)) {}

  // Claims for `owner` until `now_ms + lease_ms` up to `limit` pending
  // events due at `now_ms`, each the oldest pending event of its account and
  // claimed by no one, counting the attempt. Oldest first.
  Result<std::vector<QueuedEvent>> Claim(const std::string& owner, int64_t now_ms, int64_t lease_ms,
                                         int limit);
  // Settles the attempts `owner` claimed, in one write. Ok whether or not
  // `owner` still held each claim (a lost claim is left to its new holder).
  Status Settle(const std::string& owner, const std::vector<Settlement>& settled);
  // Writes `events` alone, in one transaction.
  Status Record(const std::vector<EventRow>& events);
  // The events `query` names, oldest first.
  Result<std::vector<QueuedEvent>> List(const EventQuery& query);
  // Makes the events of `event_ids` (or every dead one, when empty) pending
  // again, due now, their attempts counted afresh. The number made pending.
  Result<int64_t> Replay(const std::vector<std::string>& event_ids);
  // Makes the dead event `event_id` pending again, as Replay does; the
  // network it names. NotFound when no dead event has that id (one pending
  // or delivered is left as it is).
  Result<std::string> ReplayDead(const std::string& event_id);
  Result<EventCounts> Counts();
  // The pending and dead events by network, in one query over an index that
  // holds the undelivered events alone. By network.
  Result<std::vector<NetworkEventCounts>> CountByNetwork();
  // Removes the delivered events written before `before_us`.
  Status PruneDelivered(int64_t before_us);

 private:
  const storage::Rows rows_;
};

}  // namespace tarn::service

#endif  // TARN_SERVICE_STORE_EVENT_ROWS_H_
