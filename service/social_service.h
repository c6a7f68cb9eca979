// The reference social-account service: the backend that a host installs into
// the platform's social-account library. Tokens live in an embedded database,
// encrypted at rest; networks are drivers chosen by `social_type`, with the
// built-in offline "sandbox" network on by default.
#ifndef TARN_SERVICE_SOCIAL_SERVICE_H_
#define TARN_SERVICE_SOCIAL_SERVICE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "platform/social_account/backend.h"
#include "service/events/delivery.h"
#include "service/network_catalogue.h"
#include "service/networks/network.h"
#include "service/networks/network_share.h"
#include "service/store/cached_engine.h"
#include "service/store/event_payloads.h"
#include "service/store/event_types.h"
#include "service/store/token_store.h"

namespace tarn::service {

// One attempt at revoking an unlinked account's tokens at its network.
struct RevocationEvent {
  unsigned int uid = 0;
  std::string social_type;
  Revocation outcome = Revocation::kPending;
  bool retry = false;  // by the background retry, not the unlink itself
};

// Who acts on the calling thread, as the account trail names them.
struct AuditActor {
  std::string user_name;  // "" when only the uid is known
  std::string request_id;
  std::string client;  // the client's address, or what runs the change ("cli", "retention")
};

struct ServiceOptions {
  // Token database: a file, created with its schema on first use, or a
  // postgresql:// URI (the password in the URI or in PGPASSWORD), whose
  // schema is migrated on start.
  std::string database_path;
  // PostgreSQL only: connections in the pool, and the statement timeout.
  int database_pool_size = 8;
  int statement_timeout_ms = 5000;
  // PostgreSQL only: the URI leads to a transaction pooler
  // (storage::DatabaseSettings::transaction_pooler).
  bool database_transaction_pooler = false;
  // PostgreSQL only: where the LISTEN for changes connects
  // (storage::DatabaseSettings::listen_uri); "" for the database's own.
  std::string database_listen_uri;
  // File holding the keys that encrypt tokens at rest (KeyRing::Load: 32 raw
  // bytes, or one key of 64 hex digits per line, newest last); created with
  // mode 0600 and a fresh random key when absent. Ignored when the
  // environment variable named by `key_env` is set.
  std::string key_file;
  // Name of an environment variable that may hold the keys (64 hex digits
  // each, separated by commas, spaces or newlines, newest last).
  std::string key_env = "TARN_TOKEN_KEY";
  // Networks configuration (JSON). Empty: the built-in default, which serves
  // the sandbox network only.
  std::string networks_file;
  // Demo accounts of the sandbox network. Empty: the file shipped with the
  // project (TARN_SANDBOX_DATA_FILE at build time).
  std::string sandbox_data_file;
  // A revocation that did not land is tried again after this many seconds,
  // doubling up to an hour, until `revocation_give_up_seconds` after the
  // unlink; then it is given up (failed).
  int64_t revocation_retry_seconds = 30;
  int64_t revocation_give_up_seconds = 24 * 60 * 60;
  // Told of every renewal that reached a network, and of every revocation
  // outcome; either may be empty. Called on the thread that did the work.
  std::function<void(const RefreshEvent&)> on_refresh;
  std::function<void(const RevocationEvent&)> on_revocation;
  // Who is acting, asked on the thread of each change for its row in the
  // account trail (AccountAuditRow), which the change's transaction writes:
  // a save, replacement, delete or purge of an account and the revocation
  // outcomes of an unlink. Empty: rows name only the uid.
  std::function<AuditActor()> actor;
  // The host's worker pool, of which each network may hold its share at
  // once (network_share.h). The default limits nothing.
  ShareSettings network_shares;
  // Every oauth2 network must name its `redirect_uri`: set when the host is
  // reached other than on loopback, where a redirect address derived from
  // the request's Host header would be the client's to choose.
  bool require_redirect_uri = false;
  // Token records read are kept in memory for this long; 0 keeps none. On
  // SQLite (one host's store, CacheReads) changes this process makes are
  // seen at once, another process's (the command line's) within this time;
  // on PostgreSQL (CacheSharedReads) every host's change is seen by the
  // next read that begins after it was acknowledged (a request's reads
  // count as begun when it arrived, under ReadsBegan: cached_engine.h).
  std::chrono::milliseconds keep_reads{0};
  // The operator's endpoints (events::CheckEndpoint checked). Not empty:
  // every change writes its events in its own transaction
  // (event_payloads.h), and OpenSocialService gives the host their
  // Deliverer. Empty: no event is written.
  std::vector<events::Endpoint> webhooks;
  events::DeliverySettings delivery;
};

// A network the user unlinked, and what became of its revocation there.
struct UnlinkSummary {
  std::string social_type;
  int64_t at = 0;  // seconds since the epoch
  Revocation revocation = Revocation::kPending;
};

// What the service tells its host about a user's accounts, beside the
// platform's backend. Thread-safe; never hands out a token.
class AccountDirectory {
 public:
  virtual ~AccountDirectory() = default;

  // Every account `uid` has linked, ordered by social_type, marked or not;
  // the store's failure when it failed.
  virtual Result<std::vector<AccountSummary>> Accounts(unsigned int uid) = 0;
  // The unlinks of `uid` at or after `since` (seconds since the epoch): the
  // newest per network, newest first; the store's failure when it failed.
  virtual Result<std::vector<UnlinkSummary>> RecentUnlinks(unsigned int uid, int64_t since) = 0;
  // Why the network refused the token `uid` last offered for `social_type`
  // (Token set, a link), taken out; nullopt when it did not answer a refusal.
  virtual std::optional<Attention> TakeCheckRefusal(unsigned int uid,
                                                    const std::string& social_type) = 0;
};

// --- The operator's view.

// Renewals that reached a network in one hour.
struct RefreshHour {
  int64_t hour = 0;  // seconds since the epoch / 3600
  int64_t ok = 0;
  int64_t failed = 0;
};

// One network as the operator's summary shows it.
struct NetworkOverview {
  std::string social_type;
  int64_t linked = 0;     // accounts linked
  int64_t attention = 0;  // of them, needing their user
  int64_t revocations_pending = 0;
  int64_t revocations_failed = 0;
  // The network's events waiting for delivery, and those given up (dead:
  // past the retry period, kept until replayed).
  int64_t deliveries_pending = 0;
  int64_t deliveries_dead = 0;
  // The last 24 hours, oldest first, the current hour last: renewals of
  // stored tokens, by the calls and ahead of expiry, counted by the service
  // as each outcome is known.
  std::vector<RefreshHour> refreshes;
};

// An account needing its user: the network refused its token or refresh
// (`attention.since` says since when).
struct AttentionEntry {
  unsigned int uid = 0;
  std::string social_type;
  Attention attention;
};

// A page of a list, and the cursor of the next ("" on the last). A cursor
// is sealed for its list and its user filter: altered, or carried to
// another list or filter, it is refused.
template <typename Entry>
struct AdminPage {
  std::vector<Entry> entries;
  std::string next;
};

// What an operator sees of every user's accounts. Thread-safe; never hands
// out a token. Each call is one query of the store per list (four for the
// summary: records, unsettled unlinks, renewals per hour, undelivered
// events), over indexes and small tables.
class AccountAdmin {
 public:
  virtual ~AccountAdmin() = default;

  // Every configured network, and any other that still has records, by
  // social_type, at `now` (seconds since the epoch).
  virtual Result<std::vector<NetworkOverview>> Summary(int64_t now) = 0;
  // Up to `limit` (1 to 200) accounts needing attention, longest first, of
  // `uid` only when given, from `cursor` ("" for the first page).
  // InvalidArgument for a cursor not issued for this list and filter.
  virtual Result<AdminPage<AttentionEntry>> NeedingAttention(std::optional<unsigned int> uid,
                                                             const std::string& cursor,
                                                             int limit) = 0;
  // Up to `limit` unlinks whose revocation is pending or failed, newest
  // first, as NeedingAttention pages.
  virtual Result<AdminPage<UnlinkRow>> UnsettledRevocations(std::optional<unsigned int> uid,
                                                            const std::string& cursor,
                                                            int limit) = 0;
  // Makes the dead event `event_id` pending again, due now, its attempts
  // counted afresh (as `events replay ID` does); the network it names, ""
  // for none. NotFound when no dead event has that id.
  virtual Result<std::string> RetryEvent(const std::string& event_id) = 0;
};

// --- End of the operator's view.

// What an operators' or retention unlink removed, as far as it came.
struct UnlinkReport {
  // (uid, social_type) of each account unlinked, also when it stopped short.
  std::vector<std::pair<unsigned int, std::string>> unlinked;
  // Unavailable when the store failed; what went before stays gone.
  Status status;
};

// The service's background work, for its host to run every so often from a
// thread of its own. Thread-safe; several hosts on one store may each run it
// (a revocation may then be sent twice, which networks answer as done).
class ServiceMaintenance {
 public:
  virtual ~ServiceMaintenance() = default;

  // Tries again every pending revocation due at `now`; gives up those
  // unlinked longer than the give-up time ago. Returns how many were tried.
  virtual int RetryRevocations(int64_t now) = 0;
  // Renews the stored tokens that expire within their network's refresh
  // margin, each at a moment of its own within the first half of the margin
  // (so that many tokens linked at once are not renewed at once). Returns
  // how many renewals were attempted.
  virtual int RenewExpiring(int64_t now) = 0;

  // Unlinks as Token delete does (the tokens revoked at the network), for
  // operators: every account of `uid`, or only the one on `social_type` when
  // it is not empty.
  // `cause` is the events' (kOperator or kUserRemoved); kUserRemoved with
  // every network also removes, in one transaction after the unlinks, what
  // was linked meanwhile and writes the user's `user.removed` event.
  virtual UnlinkReport UnlinkUser(unsigned int uid, const std::string& social_type,
                                  UnlinkCause cause = UnlinkCause::kOperator) = 0;
  // Unlinks, the same way, every account last saved and last used more than
  // `keep_seconds(network)` before `now` (0 keeps; the network "" names the
  // default); an account saved or used meanwhile stays.
  // Tries the pending revocation of unlink `id` at once, at an operator's
  // word, and answers what became of it. NotFound when there is no such
  // unlink; Conflict when its revocation is settled (revoked, failed, not
  // supported: a failed one keeps no token to send again); Unavailable when
  // the store failed.
  virtual Result<Revocation> RetryRevocation(int64_t id, int64_t now) = 0;
  virtual UnlinkReport UnlinkIdle(const std::function<int64_t(const std::string&)>& keep_seconds,
                                  int64_t now) = 0;
};

// The service's store alone, without its networks or keys: what the host's
// readiness look and operators' commands need, also when the service itself
// cannot start (a key missing, a networks file that does not load).
// Thread-safe.
class StoreOperations {
 public:
  virtual ~StoreOperations() = default;

  // Ok when the store answers a query on a connection opened for the look,
  // so that a database that went away is seen at once; Unavailable "the
  // token store does not answer" otherwise.
  virtual Status Probe() = 0;
  // Removes the records of `uid`, of every network or of `social_type` only
  // when it is not empty, in one step, without revoking their tokens and
  // noting no unlink: for when the service cannot open to unlink them
  // (ServiceMaintenance::UnlinkUser). The networks removed, exactly those;
  // a failure removed nothing.
  // `each` (may be empty) is the account-trail row written for each record
  // removed, in the same transaction, with its network filled in.
  // Writes the account.unlinked events of `cause` too (and, for
  // kUserRemoved with every network, user.removed) when events are written.
  virtual Result<std::vector<std::string>> PurgeUser(
      unsigned int uid, const std::string& social_type,
      const std::optional<AccountAuditRow>& each = std::nullopt,
      UnlinkCause cause = UnlinkCause::kOperator) = 0;
  // The events `query` names, oldest first (EventQueue::List).
  virtual Result<std::vector<QueuedEvent>> ListEvents(const EventQuery& query) = 0;
  // Makes them pending again (EventQueue::Replay): those of `event_ids`, or
  // every dead one when empty. The number made pending.
  virtual Result<int64_t> ReplayEvents(const std::vector<std::string>& event_ids) = 0;
  virtual Result<EventCounts> CountEvents() = 0;
  // The account trail's rows `query` names, oldest first: every change to
  // linked accounts, each written with the change itself.
  virtual Result<std::vector<AccountAuditRow>> ListAudit(const AccountAuditQuery& query) = 0;
  // Whether the token records a request that arrived at `began` reads would
  // wait before they are served from memory (WhenReadsCurrent in
  // cached_engine.h): false when not; true, and `then` is called once from
  // another thread when they would wait no more. Never waits. A store that
  // keeps nothing in memory: false.
  virtual bool WhenReadsCurrent(std::chrono::steady_clock::time_point /*began*/,
                                std::function<void()> /*then*/) {
    return false;
  }
};

// The service, as five faces of one object, and the networks it serves.
struct SocialServiceParts {
  std::shared_ptr<TARN::SocialAccountBackend> backend;
  std::shared_ptr<AccountDirectory> accounts;
  std::shared_ptr<ServiceMaintenance> maintenance;
  std::shared_ptr<StoreOperations> store;
  std::shared_ptr<const NetworkCatalogue> networks;
  // The delivery of events to `ServiceOptions::webhooks`, not started (the
  // host starts it once it serves); null without webhooks.
  std::shared_ptr<events::Deliverer> events;
  std::shared_ptr<AccountAdmin> admin;
};

// A webhook endpoint for ServiceOptions::webhooks: `url`, signed with each
// secret of `secrets` ("whsec_" + base64 each), taking the event types of
// `patterns` (empty: all). InvalidArgument saying what is wrong, never
// quoting a secret (events::CheckEndpoint, events::DecodeSecret).
Result<events::Endpoint> WebhookEndpoint(const std::string& url,
                                         const std::vector<std::string>& secrets,
                                         std::vector<std::string> patterns, bool allow_private);

// Opens the store and the networks. A failure names the setting at fault
// when the service cannot start, and the key when a stored token is sealed
// by a key the options do not name (TokenStore::MissingKeys).
Result<SocialServiceParts> OpenSocialService(const ServiceOptions& options);
// The backend face alone.
Result<std::shared_ptr<TARN::SocialAccountBackend>> CreateSocialService(
    const ServiceOptions& options);

// The store of `options` alone, an existing one (never created; its schema
// brought up to date). NotFound when there is none yet (an SQLite file that
// does not exist: nothing was ever stored); Unavailable, naming the database
// but never its password, when it does not open.
Result<std::shared_ptr<StoreOperations>> OpenStoreOperations(const ServiceOptions& options);

// A table every copy of the service's store holds, for checking a copy
// before it is restored.
inline constexpr const char* kStoreCopyTable = "tokens";

// The operators' key commands, on the store and the keys of `options`. Each
// reads the configured keys without creating any (only a serving host makes
// the first key) and fails with InvalidArgument "key_file: PATH does not
// exist" when there are none.

// The configured keys and the stored records each sealed.
struct TokenKeyListing {
  // Every configured key, oldest first, with its records; then each key that
  // records need but that is not configured (`configured` false).
  std::vector<KeyUse> keys;
  std::string newest_key_id;  // the key that seals new tokens
  // "" when every record's key is configured; otherwise which are missing
  // and the way out (TokenStore::MissingKeys).
  std::string missing;
};
// A store not created yet holds no records.
Result<TokenKeyListing> ListTokenKeys(const ServiceOptions& options);

// Appends a fresh random key to the key file (KeyRing::AddKeyToFile) and
// returns its id. InvalidArgument when the keys come from the environment
// variable: the operator adds the key there.
Result<std::string> AddTokenKey(const ServiceOptions& options);

// What a rekeying did, also when it stopped short.
struct RekeyOutcome {
  RekeyReport report;
  std::string newest_key_id;  // the key the records were sealed under
  // Ok; NotFound when no store exists yet (nothing to do); Unavailable when
  // the store failed part way (`report` says how far it came; run it again
  // to go on); another code when it could not start (the keys, the
  // database), nothing done.
  Status status;
};
// Re-seals every stored record under the newest key (TokenStore::Rekey)
// while hosts serve. `progress` (may be empty) is told the records handled
// and the total after each record.
RekeyOutcome RekeyTokens(const ServiceOptions& options,
                         const std::function<void(int64_t done, int64_t total)>& progress);

}  // namespace tarn::service

#endif  // TARN_SERVICE_SOCIAL_SERVICE_H_
