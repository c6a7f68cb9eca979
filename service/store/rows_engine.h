// What the two store engines do alike, written once over storage/rows: every
// call whose statement has the same shape on SQLite and PostgreSQL (the
// texts may differ), the row readers, the account trail's rows of a change,
// and the answers a failure maps to. sqlite_store_engine.cc and
// pg_store_engine.cc add their migrations and the calls whose statements
// differ in shape (upserts, claims, unlinks and purges, transactions, the
// readiness look).
#ifndef TARN_SERVICE_STORE_ROWS_ENGINE_H_
#define TARN_SERVICE_STORE_ROWS_ENGINE_H_

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "service/store/store_engine.h"
#include "storage/rows.h"

namespace tarn::service {

// A statement `var` whose text is one where the dialects agree: SQLite's
// `sql`, and PostgreSQL's made from it by storage::Dollars, prepared as
// `pg_name`. For the store's statement files, at namespace scope.
#define TARN_SAME_SQL(var, pg_name, sql)         \
  constexpr char var##Text[] = sql;              \
  constexpr storage::Dollars var##Pg(var##Text); \
  constexpr storage::Sql var = {pg_name, var##Text, var##Pg.text}

// The columns of a token record as ReadToken reads them, first in every row
// it is given.
#define TARN_TOKEN_COLUMNS                                                               \
  "uid, social_type, social_id, access_token, refresh_token, stored_at, used_at, name, " \
  "linked_at, expires_at, attention_code, attention_status, attention_detail, key_id"
inline constexpr int kTokenColumns = 14;

// The save of a record, its placeholders written with `P` ("?" or "$"): on
// conflict every column but the link's key is replaced, the mark cleared
// and the refresh lease ended.
#define TARN_SAVE_TOKEN(P)                                                                     \
  "INSERT INTO tokens (uid, social_type, social_id, access_token, refresh_token, stored_at, "  \
  "used_at, name, linked_at, expires_at, attention_code, attention_status, attention_detail, " \
  "key_id) VALUES (" P "1, " P "2, " P "3, " P "4, " P "5, " P "6, " P "6, " P "7, " P "8, " P \
  "9, 0, 0, '', " P                                                                            \
  "10) "                                                                                       \
  "ON CONFLICT (uid, social_type) DO UPDATE SET social_id = excluded.social_id, "              \
  "access_token = excluded.access_token, refresh_token = excluded.refresh_token, "             \
  "stored_at = excluded.stored_at, used_at = excluded.used_at, name = excluded.name, "         \
  "linked_at = excluded.linked_at, expires_at = excluded.expires_at, attention_code = 0, "     \
  "attention_status = 0, attention_detail = '', refresh_owner = '', refresh_until = 0, "       \
  "refresh_error = 0, key_id = excluded.key_id"

// The record in the current row of `st` (columns TARN_TOKEN_COLUMNS).
void ReadToken(const storage::Statement& st, SealedToken* out);
// Columns: those of ReadToken, then taken, failed_with, wait_ms.
ClaimedRecord ReadClaim(const storage::Statement& st);

// Thread-safe, as StoreEngine.
class RowsEngine : public StoreEngine {
 public:
  explicit RowsEngine(storage::Rows rows) : rows_(std::move(rows)) {}

  // The store's database, for the tables kept beside the engine's (events).
  const storage::Rows& rows() const { return rows_; }

  Result<SealedToken> FindToken(unsigned int uid, const std::string& social_type) override;
  Status DeleteToken(unsigned int uid, const std::string& social_type) override;
  Status TouchToken(unsigned int uid, const std::string& social_type, int64_t now) override;
  Result<std::vector<SealedToken>> ListTokens(unsigned int uid) override;
  Result<std::vector<SealedToken>> ListIdle(int64_t cutoff) override;
  Result<std::vector<SealedToken>> ListExpiring(int64_t after, int64_t before, int limit) override;
  Status MarkToken(unsigned int uid, const std::string& social_type, int64_t stored_at,
                   const Attention& attention, const ChangeRecords& with) override;
  Result<std::map<std::string, int64_t>> CountByKey() override;
  Result<std::vector<SealedToken>> ListSealed(const std::string& key_id, bool sealed_by,
                                              unsigned int after_uid, const std::string& after_type,
                                              int limit) override;
  Status ResealToken(const SealedToken& before, const SealedToken& after) override;
  Status RecordUnlink(UnlinkRow& row) override;
  Result<std::vector<UnlinkRow>> ListUnlinks(unsigned int uid, int64_t since) override;
  Status ResealUnlink(const UnlinkRow& row) override;
  Status PruneUnlinks(int64_t before) override;
  Result<std::vector<UnlinkRow>> DueRevocations(int64_t now, int limit) override;
  Status FinishRefresh(const SealedToken& token, const std::string& owner) override;
  Status FailRefresh(unsigned int uid, const std::string& social_type, const std::string& owner,
                     int error, int64_t hold_ms) override;
  Result<std::vector<AccountAuditRow>> ListAudit(const AccountAuditQuery& query) override;
  Result<std::vector<NetworkCounts>> CountNetworks() override;
  Result<std::vector<AttentionRow>> ListAttention(const AttentionKey& after,
                                                  std::optional<unsigned int> uid,
                                                  int limit) override;
  Result<std::vector<UnlinkRow>> ListUnsettled(int64_t before_id, std::optional<unsigned int> uid,
                                               int limit) override;
  Result<UnlinkRow> FindUnlink(int64_t id) override;
  Status CountRefresh(const std::string& social_type, int64_t hour, bool ok) override;
  Result<std::vector<RefreshCount>> ListRefreshCounts(int64_t since_hour) override;
  Status PruneRefreshCounts(int64_t before_hour) override;
  Status RecordMessage(OutboxMessage& message) override;
  Result<std::vector<OutboxMessage>> ListMessages() override;

 protected:
  // What a failed statement answers; the message names no value.
  static Status Failed() { return Status::Failed("the token database failed"); }
  static Status NoRecord() { return Status::NotFound("no such record"); }
  static Status NoSpace() {
    return Status::Unavailable("the token database failed: no space left");
  }
  // No connection to be had.
  Status Unreachable() const;

  // Ok when `st` ran; else the failure, a full disk remembered until the
  // readiness look writes again.
  Status Wrote(const storage::Statement& st);
  // The rows of `with` on `link` (its audit rows, then its events), those of kSaveAction as
  // kReplaceAction when `replaced`; the failure of the first that did not go in, as Wrote. Events
  // are written as their EventWhen says of a save that `replaced` a record that `was_marked`.
  Status InsertRecords(storage::Link& link, const ChangeRecords& with, bool replaced = false,
                       bool was_marked = false);
  // Appends `row` on `link`, filling its id.
  bool InsertUnlink(storage::Link& link, UnlinkRow& row);
  // The record `token` inserted or replaced on `link` (a save clears any
  // mark and ends any refresh lease), as Wrote.
  Status SaveRow(storage::Link& link, const SealedToken& token);
  // The revocation, attempts and next attempt of unlink `row.id` set on
  // `link` (a settled one drops its tokens), as Wrote.
  Status UpdateUnlinkRow(storage::Link& link, const UnlinkRow& row);
  // Removes on `link` the records of `uid` (of `social_type` only when not
  // empty), their networks added to `removed`, and appends `each`, when
  // given, once per record removed with its network, and the events
  // `events` makes of each network removed and of "" (the purge); as Wrote.
  // The caller holds a transaction.
  Status PurgeRows(storage::Link& link, unsigned int uid, const std::string& social_type,
                   const std::optional<AccountAuditRow>& each,
                   const std::function<std::vector<EventRow>(const std::string&)>& events,
                   std::vector<std::string>* removed);
  // The parameters of a save, 1 to 10, bound on `st`.
  static void BindSave(storage::Statement& st, const SealedToken& token);
  // The parameters of an unlink row, 1 to 8 (uid, social_type, at,
  // revocation, the sealed tokens, attempts, next attempt), bound on `st`.
  static void BindUnlink(storage::Statement& st, const UnlinkRow& row);

  const storage::Rows rows_;
  std::atomic<bool> out_of_space_{false};
};

}  // namespace tarn::service

#endif  // TARN_SERVICE_STORE_ROWS_ENGINE_H_
