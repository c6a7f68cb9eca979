#include "service/store/event_rows.h"

#include <json/value.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "json/text_writer.h"
#include "service/store/rows_engine.h"

namespace tarn::service {
namespace {

#define TARN_EVENT_COLUMNS                                                                    \
  "id, event_id, type, uid, network, payload, created_us, state, attempts, next_attempt_ms, " \
  "last_outcome"

TARN_SAME_SQL(kInsertEvent, "tarn_event_insert",
              "INSERT INTO events (event_id, type, uid, network, payload, created_us, state, "
              "attempts, next_attempt_ms, claim_owner, claim_until_ms, last_outcome) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', 0, 0, '', 0, '')");
// The pending events in order. On SQLite the queue in order is the table
// itself from the low mark on (events_low: no pending event lies below it),
// so that an event adds no index page to its change but the table's: SQLite
// has one writer at a time, so a row's id follows the commits, and the mark
// moves up only past rows no longer pending. PostgreSQL's concurrent
// transactions commit ids out of their order, so there the pending events
// have an index by id, and one by user (events_pending_by_user) for the
// claim's look for an older one.
#define TARN_SQLITE_PENDING "id >= (SELECT low FROM events_low) AND state = 'pending'"
#define TARN_PG_PENDING "state = 'pending'"
// A statement of the queue's on each engine, with its pending rows in order
// read as that engine keeps them: SQLite's by rowid alone.
#define TARN_QUEUE_SQL(var, pg_name, sql_of)                                \
  constexpr char var##Text[] = sql_of(TARN_SQLITE_PENDING, " NOT INDEXED"); \
  constexpr char var##PgText[] = sql_of(TARN_PG_PENDING, "");               \
  constexpr storage::Dollars var##Pg(var##PgText);                          \
  constexpr storage::Sql var = {pg_name, var##Text, var##Pg.text}

// A claim takes the first pending events in order that are due, claimed by
// no one, and the oldest pending event of their user: one user's events go
// in order, so an account's do, and a user's removal comes after the
// unlinks it caused. The look runs through the pending events in order and
// stops at the limit. PostgreSQL checks a row it locks against these
// conditions as the row is now, so a head this statement's snapshot saw
// pending but another host has since delivered is left.
constexpr storage::Sql kClaim = storage::PostgresOnly(
    "tarn_event_claim",
    "UPDATE events SET claim_owner = $1, claim_until_ms = $2 + $3, attempts = attempts + 1 "
    "WHERE id IN (SELECT id FROM events AS head WHERE state = 'pending' AND next_attempt_ms <= "
    "$2 AND claim_until_ms <= $2 AND NOT EXISTS (SELECT 1 FROM events AS older WHERE older.uid "
    "= head.uid AND older.state = 'pending' AND older.id < head.id) ORDER BY id LIMIT $4 FOR "
    "UPDATE SKIP LOCKED) RETURNING " TARN_EVENT_COLUMNS);
// On SQLite the claim walks the queue in order itself, under the write
// lock, a user's first pending event the one it may take (see Claim).
constexpr const char* kWalkPending =
    "SELECT id, uid, next_attempt_ms, claim_until_ms FROM events NOT INDEXED "
    "WHERE " TARN_SQLITE_PENDING " ORDER BY id";
constexpr const char* kClaimListed =
    "UPDATE events SET claim_owner = ?2, claim_until_ms = ?3, attempts = attempts + 1 WHERE id IN "
    "(SELECT value FROM json_each(?1)) RETURNING " TARN_EVENT_COLUMNS;
// PostgreSQL's planner, going by statistics of a table that changes fast,
// may read every pending event and sort them to find the first few; the
// claim's transaction has it read the pending events in order instead.
constexpr storage::Sql kClaimInOrder = storage::PostgresOnly(
    "tarn_event_claim_in_order",
    "SELECT set_config('enable_bitmapscan', 'off', true), set_config('enable_seqscan', 'off', "
    "true), set_config('enable_sort', 'off', true)");
// SQLite's low mark raised to the oldest pending event, or to the last
// event when none is pending (a later one is numbered above it); written
// only when it moves.
constexpr const char* kRaiseLow =
    "WITH next(low) AS (SELECT coalesce((SELECT min(id) FROM events WHERE id >= "
    "(SELECT low FROM events_low) AND state = 'pending'), (SELECT max(id) FROM events), 0)) "
    "UPDATE events_low SET low = (SELECT low FROM next) WHERE low < (SELECT low FROM next)";
// ... and lowered to an event made pending again below it.
constexpr const char* kLowerLow =
    "UPDATE events_low SET low = (SELECT min(id) FROM events WHERE id < events_low.low AND "
    "state = 'pending') WHERE EXISTS (SELECT 1 FROM events WHERE id < events_low.low AND "
    "state = 'pending')";
// A batch settled in one statement, its outcomes a JSON array of
// {"id", "state", "next", "outcome", "back"}: the state, next attempt and
// last outcome each event is left with, and 1 for an event given back
// unattempted (its claim's attempt not counted). Only the claim's owner
// settles its events.
#define TARN_SETTLE_SET                                                                     \
  "UPDATE events SET state = s.state, next_attempt_ms = s.next, last_outcome = s.outcome, " \
  "attempts = events.attempts - s.back, claim_owner = '', claim_until_ms = 0 FROM "
constexpr storage::Sql kSettle = {
    "tarn_event_settle",
    TARN_SETTLE_SET
    "(SELECT value ->> 'id' AS id, value ->> 'state' AS state, value ->> 'next' AS next, "
    "value ->> 'outcome' AS outcome, value ->> 'back' AS back FROM json_each(?1)) AS s "
    "WHERE events.id = s.id AND events.claim_owner = ?2",
    TARN_SETTLE_SET
    "json_to_recordset($1::json) AS s(id bigint, state text, next bigint, outcome text, back "
    "int) WHERE events.id = s.id AND events.claim_owner = $2"};
constexpr storage::Sql kList = {
    "tarn_event_list",
    "SELECT " TARN_EVENT_COLUMNS
    " FROM events WHERE (?1 = '' OR state = ?1) AND (?2 < 0 OR uid = ?2) ORDER BY id LIMIT ?3",
    "SELECT " TARN_EVENT_COLUMNS
    " FROM events WHERE ($1 = '' OR state = $1) AND ($2::bigint < 0 OR uid = $2::bigint) "
    "ORDER BY id LIMIT $3"};
#define TARN_REPLAY                                                                        \
  "UPDATE events SET state = 'pending', attempts = 0, next_attempt_ms = 0, claim_owner = " \
  "'', claim_until_ms = 0, last_outcome = 'replayed' WHERE "
// An event is found by its id only once it has left the queue: the
// condition `state <> 'pending'` is that index's own, so both engines use it.
TARN_SAME_SQL(kReplayOne, "tarn_event_replay", TARN_REPLAY "event_id = ?1 AND state <> 'pending'");
TARN_SAME_SQL(kReplayDead, "tarn_event_replay_dead", TARN_REPLAY "state = 'dead'");
TARN_SAME_SQL(kReplayOneDead, "tarn_event_replay_one_dead",
              TARN_REPLAY
              "event_id = ?1 AND state <> 'pending' AND state = 'dead' RETURNING network");
// The last event stays, so that SQLite never numbers a new one below it.
TARN_SAME_SQL(kPruneDelivered, "tarn_event_prune",
              "DELETE FROM events WHERE state = 'delivered' AND created_us < ?1 AND "
              "id < (SELECT max(id) FROM events)");
TARN_SAME_SQL(kCountTypes, "tarn_event_count_types",
              "SELECT type, count(*) FROM events GROUP BY type");
// The pending events counted, with the age of the first in order; the dead
// ones by their index (the conditions are the partial indexes' own, so that
// both engines use them).
#define TARN_COUNT_STATES(PENDING, HINT)                                                           \
  "SELECT 'pending', count(*), coalesce((SELECT created_us FROM events WHERE id = "                \
  "(SELECT min(id) FROM events" HINT " WHERE " PENDING ")), 0) FROM events" HINT " WHERE " PENDING \
  " "                                                                                              \
  "UNION ALL SELECT 'dead', count(*), 0 FROM events WHERE state = 'dead'"
TARN_QUEUE_SQL(kCountStates, "tarn_event_count_states", TARN_COUNT_STATES);
#define TARN_COUNT_BY_NETWORK(PENDING, HINT)                                        \
  "SELECT network, 'pending', count(*) FROM events" HINT " WHERE " PENDING          \
  " GROUP BY network UNION ALL SELECT network, 'dead', count(*) FROM events WHERE " \
  "state = 'dead' GROUP BY network"
TARN_QUEUE_SQL(kCountByNetwork, "tarn_event_count_networks", TARN_COUNT_BY_NETWORK);

Status Failed() { return Status::Failed("the token database failed"); }
Status Unreachable() { return Status::Unavailable("cannot reach the token database"); }

Result<std::vector<QueuedEvent>> ReadEvents(storage::Statement& st) {
  std::vector<QueuedEvent> out;
  while (st.Next()) {
    QueuedEvent e;
    e.id = st.ColumnInt64(0);
    e.event.event_id = st.ColumnText(1);
    e.event.type = st.ColumnText(2);
    e.event.uid = static_cast<unsigned int>(st.ColumnInt64(3));
    e.event.network = st.ColumnText(4);
    e.event.payload = st.ColumnText(5);
    e.event.created_us = st.ColumnInt64(6);
    e.state = st.ColumnText(7);
    e.attempts = static_cast<int>(st.ColumnInt64(8));
    e.next_attempt_ms = st.ColumnInt64(9);
    e.last_outcome = st.ColumnText(10);
    out.push_back(std::move(e));
  }
  if (!st.ok()) return Failed();
  return out;
}

// SQLite's low mark moved for events made pending again; nothing to do on
// PostgreSQL. (A claim raises it itself, on SQLite alone.)
bool LowerLow(storage::Link& link) {
  return !link.is_sqlite() || link.Run(storage::SqliteOnly(kLowerLow)).Execute();
}

// Runs the write `body(tx)`: on SQLite with the process's other writes, in
// one transaction (storage::Rows::Write); on PostgreSQL in a transaction of
// its own when `several` statements make it, else as its one statement.
template <typename Body>
Status WriteOn(const storage::Rows& rows, storage::Link& link, bool several, Body&& body) {
  if (link.is_sqlite() || several) return rows.Write(link, std::forward<Body>(body));
  return body(link);
}

}  // namespace

storage::Statement InsertEvent(storage::Link& link, const EventRow& row) {
  storage::Statement st = link.Run(kInsertEvent);
  st.Text(row.event_id)
      .Text(row.type)
      .Int(row.uid)
      .Text(row.network)
      .Text(row.payload)
      .Int(row.created_us)
      .Execute();
  return st;
}

Result<std::vector<QueuedEvent>> EventQueue::Claim(const std::string& owner, int64_t now_ms,
                                                   int64_t lease_ms, int limit) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  Result<std::vector<QueuedEvent>> claimed = std::vector<QueuedEvent>{};
  Status done = WriteOn(rows_, link, true, [&](storage::Link& tx) -> Status {
    if (!tx.is_sqlite()) {
      if (!tx.Run(kClaimInOrder).Execute()) return Failed();
      storage::Statement st = tx.Run(kClaim);
      st.Text(owner).Int(now_ms).Int(lease_ms).Int(limit);
      claimed = ReadEvents(st);
      return claimed.status();
    }
    // The mark moves in the claim's own write. The walk stops once it has
    // its events: a user's first pending event is the only one it may
    // take, and only when due and claimed by no one.
    if (!tx.Run(storage::SqliteOnly(kRaiseLow)).Execute()) return Failed();
    std::vector<int64_t> ids;
    {
      std::unordered_set<int64_t> users;
      storage::Statement walk = tx.Run(storage::SqliteOnly(kWalkPending));
      while (static_cast<int>(ids.size()) < limit && walk.Next()) {
        if (!users.insert(walk.ColumnInt64(1)).second) continue;
        if (walk.ColumnInt64(2) <= now_ms && walk.ColumnInt64(3) <= now_ms) {
          ids.push_back(walk.ColumnInt64(0));
        }
      }
      if (!walk.ok()) return Failed();
    }
    if (ids.empty()) return Status::Ok();
    Json::Value list(Json::arrayValue);
    for (const int64_t id : ids) list.append(Json::Int64{id});
    storage::Statement st = tx.Run(storage::SqliteOnly(kClaimListed));
    st.Text(json::CompactJson(list)).Text(owner).Int(now_ms + lease_ms);
    claimed = ReadEvents(st);
    if (!claimed.ok()) return claimed.status();
    return Status::Ok();
  });
  if (!done.ok()) return Failed();
  std::sort(claimed->begin(), claimed->end(),
            [](const QueuedEvent& a, const QueuedEvent& b) { return a.id < b.id; });
  return claimed;
}

Status EventQueue::Settle(const std::string& owner, const std::vector<Settlement>& settled) {
  if (settled.empty()) return Status::Ok();
  Json::Value outcomes(Json::arrayValue);
  for (const Settlement& one : settled) {
    Json::Value& row = outcomes.append(Json::Value(Json::objectValue));
    row["id"] = Json::Int64{one.id};
    row["state"] = one.state;
    row["next"] = Json::Int64{one.next_attempt_ms};
    row["outcome"] = one.outcome;
    row["back"] = one.attempted ? 0 : 1;
  }
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  return WriteOn(rows_, link, false, [&](storage::Link& tx) -> Status {
    storage::Statement st = tx.Run(kSettle);
    return st.Text(json::CompactJson(outcomes)).Text(owner).Execute() ? Status::Ok() : Failed();
  });
}

Status EventQueue::Record(const std::vector<EventRow>& events) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  return WriteOn(rows_, link, true, [&](storage::Link& tx) -> Status {
    for (const EventRow& row : events) {
      if (!InsertEvent(tx, row).ok()) return Failed();
    }
    return Status::Ok();
  });
}

Result<std::vector<QueuedEvent>> EventQueue::List(const EventQuery& query) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement st = link.Run(kList);
  st.Text(query.state).Int(query.uid ? int64_t{*query.uid} : -1).Int(query.limit);
  return ReadEvents(st);
}

Result<int64_t> EventQueue::Replay(const std::vector<std::string>& event_ids) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  int64_t replayed = 0;
  Status done = WriteOn(rows_, link, true, [&](storage::Link& tx) -> Status {
    replayed = 0;
    if (event_ids.empty()) {
      storage::Statement st = tx.Run(kReplayDead);
      if (!st.Execute()) return Failed();
      replayed = st.changes();
    }
    for (const std::string& id : event_ids) {
      storage::Statement st = tx.Run(kReplayOne);
      if (!st.Text(id).Execute()) return Failed();
      replayed += st.changes();
    }
    return LowerLow(tx) ? Status::Ok() : Failed();
  });
  if (!done.ok()) return Failed();
  return replayed;
}

Result<std::string> EventQueue::ReplayDead(const std::string& event_id) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  std::optional<std::string> network;
  Status done = WriteOn(rows_, link, true, [&](storage::Link& tx) -> Status {
    storage::Statement st = tx.Run(kReplayOneDead);
    st.Text(event_id);
    if (st.Next()) network = st.ColumnText(0);
    // Event ids are drawn at random, so there is one row; any other is read
    // too, so that the statement ends here.
    while (st.Next()) continue;
    return st.ok() && LowerLow(tx) ? Status::Ok() : Failed();
  });
  if (!done.ok()) return Failed();
  if (!network) return Status::NotFound("no dead event has that id");
  return *std::move(network);
}

Status EventQueue::PruneDelivered(int64_t before_us) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  return WriteOn(rows_, link, false, [&](storage::Link& tx) -> Status {
    storage::Statement st = tx.Run(kPruneDelivered);
    return st.Int(before_us).Execute() ? Status::Ok() : Failed();
  });
}

Result<EventCounts> EventQueue::Counts() {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  EventCounts counts;
  {
    storage::Statement st = link.Run(kCountTypes);
    while (st.Next()) counts.by_type[st.ColumnText(0)] = st.ColumnInt64(1);
    if (!st.ok()) return Failed();
  }
  storage::Statement st = link.Run(kCountStates);
  while (st.Next()) {
    if (st.ColumnText(0) == kEventPending) {
      counts.pending = st.ColumnInt64(1);
      counts.oldest_pending_us = st.ColumnInt64(2);
    } else {
      counts.dead = st.ColumnInt64(1);
    }
  }
  if (!st.ok()) return Failed();
  return counts;
}

Result<std::vector<NetworkEventCounts>> EventQueue::CountByNetwork() {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement st = link.Run(kCountByNetwork);
  std::vector<NetworkEventCounts> out;
  while (st.Next()) {
    std::string network = st.ColumnText(0);
    auto found = std::find_if(out.begin(), out.end(),
                              [&](const NetworkEventCounts& c) { return c.network == network; });
    if (found == out.end()) {
      NetworkEventCounts counts;
      counts.network = std::move(network);
      found = out.insert(out.end(), std::move(counts));
    }
    (st.ColumnText(1) == kEventDead ? found->dead : found->pending) = st.ColumnInt64(2);
  }
  if (!st.ok()) return Failed();
  std::sort(out.begin(), out.end(), [](const NetworkEventCounts& a, const NetworkEventCounts& b) {
    return a.network < b.network;
  });
  return out;
}

}  // namespace tarn::service
