// Where the service keeps its rows: the token records (already sealed) and
// the sandbox outbox. Two engines: an SQLite file (the default) and a
// PostgreSQL database shared by several hosts. Both keep the same rows with
// the same meaning; sealing and opening tokens happens above, in TokenStore,
// so the encryption at rest is the same on both.
#ifndef TARN_SERVICE_STORE_STORE_ENGINE_H_
#define TARN_SERVICE_STORE_STORE_ENGINE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "storage/settings.h"

namespace tarn::sqlite {
class Pool;
}
namespace tarn::pg {
class Pool;
}

namespace tarn::service {

// Why a stored record needs its user: the network refused its token or its
// refresh. code 0: it does not.
struct Attention {
  int code = 0;        // the service error code (error_codes.h)
  int status = 0;      // the network's HTTP status; 0 when none
  std::string detail;  // the network's short error text; "" when none
  // When the record was first marked, seconds since the epoch; MarkToken
  // stamps the current time when 0.
  int64_t since = 0;

  bool needed() const { return code != 0; }
};

// A token record as stored: the tokens sealed.
struct SealedToken {
  unsigned int uid = 0;
  std::string social_type;
  std::string social_id;
  std::string access_sealed;
  std::string refresh_sealed;
  int64_t stored_at = 0;   // when it was last saved, seconds since the epoch
  int64_t used_at = 0;     // when it was last used as far as noted; 0: not yet
  std::string name;        // the account's name on the network; "" when unknown
  int64_t linked_at = 0;   // when the account was linked (kept across renewals)
  int64_t expires_at = 0;  // when the access token expires; 0: unknown
  Attention attention;     // set when the network refused the token
  std::string key_id;      // the master key that sealed both; "" before key ids
};

// Where a refresh of one record stands, as ClaimRefresh found it.
struct RefreshClaim {
  // True when the caller now holds the record's refresh lease.
  bool taken = false;
  // Not taken: the service error code of the holder's failed refresh,
  // remembered until its lease ends; 0 while the holder is still at work.
  int failed_with = 0;
  // Not taken: milliseconds until the holder's lease ends (0 or less: free,
  // ask again).
  int64_t wait_ms = 0;
};

// A record as ClaimRefresh found it, and where its refresh lease stands.
struct ClaimedRecord {
  SealedToken token;
  RefreshClaim claim;
};

// The finest step in which uses of a token record are noted: a record whose
// last noted use is more recent is not written again.
constexpr int64_t kUseStampSeconds = 60;

// What became of the revocation at the network of an unlinked account.
enum class Revocation {
  kPending,       // not yet done; tried again until it lands or runs out of time
  kRevoked,       // the network accepted it
  kFailed,        // given up
  kNotSupported,  // the network names no revocation endpoint
};
inline const char* RevocationName(Revocation revocation) {
  switch (revocation) {
    case Revocation::kPending:
      return "pending";
    case Revocation::kRevoked:
      return "revoked";
    case Revocation::kFailed:
      return "failed";
    case Revocation::kNotSupported:
      return "not_supported";
  }
  return "pending";
}
// The value of a stored name; an unknown one reads as failed.
inline Revocation RevocationOf(std::string_view name) {
  for (Revocation r : {Revocation::kPending, Revocation::kRevoked, Revocation::kNotSupported}) {
    if (name == RevocationName(r)) return r;
  }
  return Revocation::kFailed;
}

// One unlink: an account removed from the store. While its revocation is
// pending it keeps the tokens, sealed for revocation only.
struct UnlinkRow {
  int64_t id = 0;  // assigned by the engine
  unsigned int uid = 0;
  std::string social_type;
  int64_t at = 0;  // when it was unlinked, seconds since the epoch
  Revocation revocation = Revocation::kPending;
  std::string access_sealed;   // empty once the revocation is settled
  std::string refresh_sealed;  // empty once the revocation is settled
  int attempts = 0;
  int64_t next_attempt_at = 0;
  // UnlinkToken only: when `only_stored_at` is not 0, the record goes only
  // while its stored_at and used_at are still these (not saved or used since
  // it was read).
  int64_t only_stored_at = 0;
  int64_t only_used_at = 0;
};

// One row of the account trail: a change to a user's linked accounts, kept in
// the token store beside the records it speaks of. Never a token.
//
// Actions: token_save, token_replace, token_delete, token_purge,
// token_revoke (outcome: the revocation's state). Outcome "success" for a
// change: the row exists exactly when the change was committed.
struct AccountAuditRow {
  int64_t time_us = 0;  // microseconds since the epoch (UTC)
  std::optional<unsigned int> uid;
  std::string user_name;  // "" when the change knows only the id
  std::string network;
  std::string action;
  std::string outcome;
  std::string request_id;
  std::string client;
};

// Which account rows ListAudit answers.
struct AccountAuditQuery {
  std::string user_name;            // "": every user
  std::optional<unsigned int> uid;  // with user_name: also rows of this id that carry no name
  int64_t since_us = 0;             // rows at or after this time
  int64_t limit = 100000;
};

// When a SaveToken writes an event of its ChangeRecords: always, or as the
// record it saved was found (the engine knows it within the save).
enum class EventWhen {
  kAlways,
  kIfNew,        // no record was there
  kIfReplaced,   // a record was replaced
  kIfWasMarked,  // the record replaced needed its user (Attention)
};

// An event for the operator's endpoints (service/events/ delivers it): what
// changed, for whom, as a JSON payload of ids and states, never a token.
struct EventRow {
  std::string event_id;  // stable across attempts: the receiver's key
  std::string type;      // e.g. "account.linked"
  unsigned int uid = 0;
  std::string network;  // "" for an event of the user alone
  std::string payload;  // the JSON body sent
  int64_t created_us = 0;
  EventWhen when = EventWhen::kAlways;  // SaveToken only
};

// The records that go with one change, written in the change's transaction:
// they exist exactly when the change does. Empty: the change alone.
struct ChangeRecords {
  std::vector<AccountAuditRow> audit;
  std::vector<EventRow> events = {};

  bool empty() const { return audit.empty() && events.empty(); }
};

// Action of a SaveToken audit row, written as kReplaceAction when a record
// was there already.
inline constexpr const char* kSaveAction = "token_save";
inline constexpr const char* kReplaceAction = "token_replace";

// --- The operator's view: counts per network, and the keyed lists.

// What one network holds, as the operator's summary counts it.
struct NetworkCounts {
  std::string social_type;
  int64_t linked = 0;     // records
  int64_t attention = 0;  // records marked as needing their user
  int64_t revocations_pending = 0;
  int64_t revocations_failed = 0;
};

// A record that needs its user, without its tokens.
struct AttentionRow {
  unsigned int uid = 0;
  std::string social_type;
  Attention attention;  // `since` filled
};

// Where a page of AttentionRows starts: after this key, in the order of
// (since, uid, social_type). The default starts at the first.
struct AttentionKey {
  int64_t since = -1;
  unsigned int uid = 0;
  std::string social_type;
};

// Renewals of one network's tokens that reached it in one hour.
struct RefreshCount {
  std::string social_type;
  int64_t hour = 0;  // seconds since the epoch / 3600
  int64_t ok = 0;
  int64_t failed = 0;
};

// --- End of the operator's view.

struct OutboxMessage {
  int64_t id = 0;  // assigned by Record, increasing
  std::string social_type;
  unsigned int uid = 0;  // the sending user
  std::string from;      // the sender's social_id
  std::string to;        // the addressee's social_id
  std::string message;
  std::string links;
  int64_t sent_at = 0;  // seconds since the epoch (UTC), set by Record
};

// Thread-safe. Each call is one atomic step: it happened completely once it
// answers success, and not at all when it fails; the ChangeRecords a change
// takes are part of that step. A failure of the database is kUnavailable (no
// connection) or kFailed (Unavailable "no space left" when the disk is full); kNotFound
// is said below where it is an answer.
class StoreEngine {
 public:
  virtual ~StoreEngine() = default;

  // Inserts or replaces the record of (uid, social_type) in one statement;
  // its used_at becomes its stored_at (a save is a use), and any refresh
  // lease on it ends (a new link starts afresh). `with` is written in the
  // same transaction (its kSaveAction rows as kReplaceAction when a record
  // was replaced, its events as their EventWhen says).
  virtual Status SaveToken(const SealedToken& token, const ChangeRecords& with = {}) = 0;
  // The record, or kNotFound.
  virtual Result<SealedToken> FindToken(unsigned int uid, const std::string& social_type) = 0;
  // Ok when a record was removed, kNotFound when there was none.
  virtual Status DeleteToken(unsigned int uid, const std::string& social_type) = 0;
  // Sets the record's used_at to `now` when it is older than
  // now - kUseStampSeconds, in one statement. Ok whether or not a record
  // was changed (none, or its use already noted).
  virtual Status TouchToken(unsigned int uid, const std::string& social_type, int64_t now) = 0;
  // Every record of `uid`, ordered by social_type, sealed tokens included.
  virtual Result<std::vector<SealedToken>> ListTokens(unsigned int uid) = 0;
  // ListTokens as a list other readers may share, which no one changes. By
  // default a list of its own.
  virtual Result<std::shared_ptr<const std::vector<SealedToken>>> ShareTokens(unsigned int uid);
  // Records last saved and last used at or before `cutoff`, sealed tokens
  // included.
  virtual Result<std::vector<SealedToken>> ListIdle(int64_t cutoff) = 0;
  // Records whose access token expires after `after` and before `before`
  // (expires_at set) and that need no attention, at most `limit`, soonest
  // first.
  virtual Result<std::vector<SealedToken>> ListExpiring(int64_t after, int64_t before,
                                                        int limit) = 0;
  // Marks the record of (uid, social_type) saved at `stored_at` as needing
  // its user; a record saved since (a new link) is left alone. Ok whether
  // or not a record matched.
  // `with` is written in the same transaction, only when a record matched.
  virtual Status MarkToken(unsigned int uid, const std::string& social_type, int64_t stored_at,
                           const Attention& attention, const ChangeRecords& with = {}) = 0;

  // The number of records each key id sealed.
  virtual Result<std::map<std::string, int64_t>> CountByKey() = 0;
  // Up to `limit` records, in (uid, social_type) order after (after_uid,
  // after_type), sealed by `key_id` (when `sealed_by`) or by any other key.
  virtual Result<std::vector<SealedToken>> ListSealed(const std::string& key_id, bool sealed_by,
                                                      unsigned int after_uid,
                                                      const std::string& after_type, int limit) = 0;
  // Puts the key id and sealed values of `after` into the record of
  // `before` in one statement, only while that record still has exactly the
  // key id and sealed values of `before`; nothing else of it changes. Ok
  // when replaced, kNotFound when the record was saved again or deleted
  // meanwhile.
  virtual Status ResealToken(const SealedToken& before, const SealedToken& after) = 0;

  // In one transaction: removes the record of (uid, social_type) and, when
  // there was one, appends `row` (its id filled) and `with`. kNotFound when
  // there was no record (nothing appended).
  virtual Status UnlinkToken(UnlinkRow& row, const ChangeRecords& with = {}) = 0;
  // Appends `row`, filling its id, without touching any token record.
  virtual Status RecordUnlink(UnlinkRow& row) = 0;
  // Sets the revocation, attempts and next attempt of unlink `row.id`;
  // a settled revocation (not pending) drops the sealed tokens. `with` is
  // written in the same transaction.
  virtual Status UpdateUnlink(const UnlinkRow& row, const ChangeRecords& with = {}) = 0;
  // The unlinks of `uid` at or after `since`, newest first, without tokens.
  virtual Result<std::vector<UnlinkRow>> ListUnlinks(unsigned int uid, int64_t since) = 0;
  // Replaces the sealed tokens of unlink `row.id` while it is pending.
  virtual Status ResealUnlink(const UnlinkRow& row) = 0;
  // Removes the settled (not pending) unlinks noted before `before`.
  virtual Status PruneUnlinks(int64_t before) = 0;
  // Pending unlinks due at `now`, at most `limit`, oldest due first.
  virtual Result<std::vector<UnlinkRow>> DueRevocations(int64_t now, int limit) = 0;

  // The refresh lease of a record: at most one owner at a time across every
  // process sharing the store, bounded in time by the store's own clock, so
  // that an owner that died holding it stops counting once `hold_ms` pass.
  // Takes the lease for `owner` when it is free, in one statement, and
  // answers the record as it is now (taken or not) with where the lease
  // stands. kNotFound when there is no record.
  virtual Result<ClaimedRecord> ClaimRefresh(unsigned int uid, const std::string& social_type,
                                             const std::string& owner, int64_t hold_ms) = 0;
  // Stores the renewed tokens of `token` (stamped as saved and used) and
  // frees the lease, only while `owner` still holds it. Ok when stored,
  // kNotFound when the lease was lost (expired and taken, or the record
  // replaced or deleted meanwhile).
  virtual Status FinishRefresh(const SealedToken& token, const std::string& owner) = 0;
  // Records that `owner`'s refresh failed with `error` and keeps the lease
  // for `hold_ms` more, so that others share the outcome instead of trying
  // again; error 0 and hold 0 free it. Ok whether or not `owner` still held
  // it.
  virtual Status FailRefresh(unsigned int uid, const std::string& social_type,
                             const std::string& owner, int error, int64_t hold_ms) = 0;

  // Removes the records of `uid`, of every network or of `social_type` only
  // when it is not empty, in one transaction, noting no unlink. `each`, when
  // given, is appended in it once per record removed, with that record's
  // network. The networks whose records went, exactly those; Unavailable
  // when the database failed (then none went).
  // `events`, when given, makes the events of each record removed (its
  // network) and of the purge as a whole (network ""), written in it too.
  virtual Result<std::vector<std::string>> PurgeTokens(
      unsigned int uid, const std::string& social_type,
      const std::optional<AccountAuditRow>& each = std::nullopt,
      const std::function<std::vector<EventRow>(const std::string& network)>& events = {}) = 0;
  // The account rows `query` names, oldest first.
  virtual Result<std::vector<AccountAuditRow>> ListAudit(const AccountAuditQuery& query) = 0;
  // Whether the store answers a query on a connection of its own, opened for
  // the look and closed after it, so that a database that went away is seen
  // as such while pooled connections still hold it. Unavailable, with a
  // message naming the store (never its path or URI), when it does not.
  // After a write failed for lack of space, the look also writes (a row of
  // its own, removed again) and answers Unavailable "the token store cannot
  // write: no space left" until a write succeeds.
  virtual Status Probe() = 0;

  // The operator's view. Each is one indexed query; an engine that keeps
  // none answers Unavailable.
  // Per network: its records, those needing attention, and its unlinks
  // whose revocation is pending or failed. Networks with none are left out.
  virtual Result<std::vector<NetworkCounts>> CountNetworks();
  // Up to `limit` records needing attention after `after`, of `uid` only
  // when given.
  virtual Result<std::vector<AttentionRow>> ListAttention(const AttentionKey& after,
                                                          std::optional<unsigned int> uid,
                                                          int limit);
  // Up to `limit` unlinks whose revocation is pending or failed, newest
  // first, with ids below `before_id` (0: from the newest), of `uid` only
  // when given; without tokens.
  virtual Result<std::vector<UnlinkRow>> ListUnsettled(int64_t before_id,
                                                       std::optional<unsigned int> uid, int limit);
  // Unlink `id` with its sealed tokens; kNotFound when there is none.
  virtual Result<UnlinkRow> FindUnlink(int64_t id);
  // Counts one renewal of `social_type` in `hour`, in one statement.
  virtual Status CountRefresh(const std::string& social_type, int64_t hour, bool ok);
  // The counts of every network from `since_hour` on, by network and hour.
  virtual Result<std::vector<RefreshCount>> ListRefreshCounts(int64_t since_hour);
  // Removes the counts of the hours before `before_hour`.
  virtual Status PruneRefreshCounts(int64_t before_hour);

  // Appends `message`, filling its id.
  virtual Status RecordMessage(OutboxMessage& message) = 0;
  // Every message in the order recorded.
  virtual Result<std::vector<OutboxMessage>> ListMessages() = 0;
};

// The engine of `database` (storage::OpenDatabase chooses), its tables
// brought up to date: on SQLite the file is created with them when
// `create`; without it, a file that lacks them is refused. Failed
// "database_path: ..." naming the database (never its password) when it does
// not open.
Result<std::shared_ptr<StoreEngine>> OpenStoreEngine(const std::string& database, bool create,
                                                     const storage::DatabaseSettings& settings);
// OpenStoreEngine (creating), its reads kept for `keep`: CacheReads on
// SQLite, CacheSharedReads on PostgreSQL (cached_engine.h).
Result<std::shared_ptr<StoreEngine>> OpenKeptStoreEngine(const std::string& database,
                                                         const storage::DatabaseSettings& settings,
                                                         std::chrono::milliseconds keep);

// The engines over pools whose tables are up to date, and the steps that
// bring them there on each engine.
std::shared_ptr<StoreEngine> SqliteStoreEngine(std::shared_ptr<sqlite::Pool> pool);
std::shared_ptr<StoreEngine> PgStoreEngine(std::shared_ptr<pg::Pool> pool);
const std::vector<const char*>& SqliteStoreMigrations();
const std::vector<const char*>& PgStoreMigrations();

}  // namespace tarn::service

#endif  // TARN_SERVICE_STORE_STORE_ENGINE_H_
