// What the events table holds as the service's callers see it: an event
// queued for delivery, the queries of the operators' commands and the
// counts of the metrics (event_rows.h keeps the table).
#ifndef TARN_SERVICE_STORE_EVENT_TYPES_H_
#define TARN_SERVICE_STORE_EVENT_TYPES_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "service/store/store_engine.h"

namespace tarn::service {

// Where an event stands.
inline constexpr const char* kEventPending = "pending";
inline constexpr const char* kEventDelivered = "delivered";
inline constexpr const char* kEventDead = "dead";

// An event as the queue keeps it.
struct QueuedEvent {
  int64_t id = 0;  // the row's, in the order written
  EventRow event;
  std::string state;  // kEventPending, kEventDelivered or kEventDead
  int attempts = 0;   // attempts claimed so far
  int64_t next_attempt_ms = 0;
  std::string last_outcome;  // "" before the first attempt
};

// Which events List answers.
struct EventQuery {
  std::string state;                // "": every state
  std::optional<unsigned int> uid;  // every user when not set
  int64_t limit = 1000;
};

// What the queue holds, for the metrics.
struct EventCounts {
  std::map<std::string, int64_t> by_type;  // every event written, by type
  int64_t pending = 0;
  int64_t dead = 0;
  int64_t oldest_pending_us = 0;  // created_us of the oldest pending; 0: none
};

// The undelivered events of one network, for the operator's summary.
struct NetworkEventCounts {
  std::string network;  // "" for the events that name none (user.removed)
  int64_t pending = 0;
  int64_t dead = 0;
};

// How one claimed attempt ended: event `id` pending again at
// `next_attempt_ms`, delivered or dead, with `outcome`; or, when not
// `attempted`, the claim given back and its attempt not counted.
struct Settlement {
  int64_t id = 0;
  std::string state;
  int64_t next_attempt_ms = 0;
  std::string outcome;
  bool attempted = true;
};

}  // namespace tarn::service

#endif  // TARN_SERVICE_STORE_EVENT_TYPES_H_
