// The token store: one record per (user, network), access and refresh tokens
// encrypted at rest and bound to their row.
#ifndef TARN_SERVICE_STORE_TOKEN_STORE_H_
#define TARN_SERVICE_STORE_TOKEN_STORE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "service/store/opened_memo.h"
#include "service/store/store_engine.h"
#include "service/store/token_cipher.h"

namespace tarn::service {

// A user's token for one network, in the clear (in memory only).
struct TokenRecord {
  std::string social_type;
  std::string social_id;
  std::string access_token;
  std::string refresh_token;
  int64_t stored_at = 0;   // seconds since the epoch (UTC)
  int64_t used_at = 0;     // last noted use, seconds since the epoch; set by Get
  std::string name;        // the account's name on the network; "" when unknown
  int64_t linked_at = 0;   // when linked; Save stamps it when 0 and keeps it otherwise
  int64_t expires_at = 0;  // when the access token expires; 0: unknown
  Attention attention;     // read by Get; every Save clears it
};

// A user's records as read in one statement, their tokens still sealed.
struct UserTokens {
  unsigned int uid = 0;
  std::shared_ptr<const std::vector<SealedToken>> rows;  // by social_type; never null
};

// What is shown of a linked account: never its tokens.
struct AccountSummary {
  std::string social_type;
  std::string social_id;
  std::string name;
  Attention attention;
  int64_t linked_at = 0;
  int64_t last_used_at = 0;  // last noted use or save; 0: none noted
};

// The tokens of an unlinked account whose revocation is pending, in the clear
// (in memory only).
struct PendingRevocation {
  UnlinkRow row;  // its sealed tokens cleared
  std::string access_token;
  std::string refresh_token;
};

// A record opened under its refresh lease, and what became of the lease.
struct ClaimedToken {
  TokenRecord record;
  RefreshClaim claim;
};

// How many stored records one master key sealed.
struct KeyUse {
  std::string key_id;  // SecretKey::Id, or kUnknownLegacyKey
  int64_t records = 0;
  bool configured = false;  // the key is one of the store's keys
};

// Records sealed before records named their key, by a key none of the
// configured keys is.
inline constexpr const char* kUnknownLegacyKey = "(a key from before key ids)";

// What a rekeying did.
struct RekeyReport {
  int64_t total = 0;       // records not sealed by the newest key at the start
  int64_t resealed = 0;    // now sealed by the newest key
  int64_t changed = 0;     // saved or deleted meanwhile by someone else; left alone
  int64_t unreadable = 0;  // open under no configured key; left as they are
  bool stopped = false;    // the progress callback asked to stop
};

// Whether `status`, a TokenStore answer, says that a record exists but does
// not open.
inline bool Unreadable(const Status& status) { return status.code() == Status::Code::kCorruption; }

// The service error code (error_codes.h) a TokenStore answer reaches clients
// as: 0 when ok, kNotLinked when there is no record, kTokenUnreadable when it
// does not open, kStoreFailure when the database failed.
int StoreErrorCode(const Status& status);

// Which sealed values a read opens. A record's refresh token is needed only
// to renew or revoke it and to hand it out; a read for an account object
// leaves it sealed (and TokenRecord::refresh_token empty).
enum class OpenedTokens { kBoth, kAccessOnly };

// Thread-safe. Holds the engine it was made with; seals tokens before they
// reach it and opens them after, whatever the engine. Seals with the newest
// of its keys and opens with whichever key a record names.
class TokenStore {
 public:
  TokenStore(std::shared_ptr<StoreEngine> engine, const KeyRing& keys);
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  // Every call answers ok, or NotFound when there is no such record, or
  // Corruption when a record exists but does not open under these keys for
  // its row, or the engine's error when the database failed.

  // Stores or replaces the record of (uid, record.social_type) in one
  // statement, stamped with the current time as saved and used. Ok once it
  // is durable.
  // `with` is written in the same transaction (StoreEngine::SaveToken).
  Status Save(unsigned int uid, const TokenRecord& record, const ChangeRecords& with = {});
  // The record of (uid, social_type), opened (`opened` says which tokens;
  // with kAccessOnly, Corruption says only that the access token does not
  // open).
  Result<TokenRecord> Get(unsigned int uid, const std::string& social_type,
                          OpenedTokens opened = OpenedTokens::kBoth);
  // Every record of `uid` in one statement, for several Picks.
  Result<UserTokens> ReadUser(unsigned int uid);
  // The record of `social_type` among `tokens`, opened as Get does: the
  // record, NotFound or Corruption. `tokens` is left as it was.
  Result<TokenRecord> Pick(const UserTokens& tokens, const std::string& social_type,
                           OpenedTokens opened = OpenedTokens::kBoth) const;
  // Ok when a record was removed, NotFound when there was none.
  Status Delete(unsigned int uid, const std::string& social_type);
  // Notes that `record`, as just read by Get for uid, was used now. Writes
  // only when its last noted use is at least kUseStampSeconds old, so that
  // frequent reads stay reads. Ok when nothing needed writing or the use
  // was noted; the engine's error when the database failed (the record is
  // unchanged).
  Status NoteUse(unsigned int uid, const TokenRecord& record);
  // Marks `record`, as read by Get, as needing its user. A record saved since
  // is left alone. `with` is written in the same transaction when the mark
  // is.
  Status Mark(unsigned int uid, const TokenRecord& record, const Attention& attention,
              const ChangeRecords& with = {});
  // The records of `uid`, by social_type, tokens left sealed and unread.
  Result<std::vector<AccountSummary>> List(unsigned int uid);
  // Records last saved and used at or before `cutoff`, their tokens opened
  // (left empty when they do not open).
  Result<std::vector<std::pair<unsigned int, TokenRecord>>> Idle(int64_t cutoff);
  // Records that expire before `before` and need no attention (at most
  // `limit`, soonest first), their sealed tokens dropped.
  Result<std::vector<SealedToken>> Expiring(int64_t after, int64_t before, int limit);

  // Removes the record of `row.uid`, `row.social_type` and appends `row`
  // in one step. While `row.revocation` is pending, `tokens` (the record's,
  // as read by Get) are kept in the row, sealed for revocation only.
  Status Unlink(UnlinkRow& row, const TokenRecord& tokens, const ChangeRecords& with = {});
  // Appends `row` alone (with `tokens`, sealed, while pending).
  Status RecordUnlink(UnlinkRow& row, const TokenRecord& tokens);
  Status UpdateUnlink(const UnlinkRow& row, const ChangeRecords& with = {});
  Result<std::vector<UnlinkRow>> Unlinks(unsigned int uid, int64_t since);
  Status PruneUnlinks(int64_t before);
  // Pending revocations due at `now`, their tokens opened. One whose tokens
  // do not open is given up (Revocation::kFailed) on the spot and left out.
  Result<std::vector<PendingRevocation>> DueRevocations(int64_t now, int limit);

  // The operator's view, as StoreEngine has it: counts per network, a page
  // of the records needing attention, a page of unsettled unlinks.
  Result<std::vector<NetworkCounts>> CountNetworks();
  Result<std::vector<AttentionRow>> ListAttention(const AttentionKey& after,
                                                  std::optional<unsigned int> uid, int limit);
  Result<std::vector<UnlinkRow>> ListUnsettled(int64_t before_id, std::optional<unsigned int> uid,
                                               int limit);
  // Pending unlink `id`, its tokens opened: kNotFound when there is none,
  // kConflict when its revocation is settled (its tokens are gone).
  Result<PendingRevocation> FindRevocation(int64_t id);
  Status CountRefresh(const std::string& social_type, int64_t hour, bool ok);
  Result<std::vector<RefreshCount>> ListRefreshCounts(int64_t since_hour);
  Status PruneRefreshCounts(int64_t before_hour);

  // The record's refresh lease (StoreEngine::ClaimRefresh) with the record
  // opened, whether or not the lease was taken.
  Result<ClaimedToken> ClaimRefresh(unsigned int uid, const std::string& social_type,
                                    const std::string& owner, int64_t hold_ms);
  // Stores `record`'s renewed tokens and frees the lease while `owner` holds
  // it (StoreEngine::FinishRefresh).
  Status FinishRefresh(unsigned int uid, const TokenRecord& record, const std::string& owner);
  // StoreEngine::FailRefresh.
  Status FailRefresh(unsigned int uid, const std::string& social_type, const std::string& owner,
                     int error, int64_t hold_ms);

  // The keys the stored records need, each with its count. Records from
  // before key ids are counted under the configured key that opens them
  // (tried on a few of them), else under kUnknownLegacyKey.
  Result<std::vector<KeyUse>> KeysInUse();
  // "" when every stored record names a configured key; otherwise a message
  // naming the key ids that are missing and what to do.
  std::string MissingKeys();

  // Re-seals every record not sealed by the newest key under it, a batch of
  // records at a time, each record in one update that applies only while the
  // record is as it was read. Safe while the store serves; stopped at any
  // point (killed, or `progress` answering false), a later run goes on with
  // what is left. `progress` (may be empty) is called after each record with
  // the records handled so far and the total. The engine's error when the
  // database failed; `report` (required) says how far it came either way.
  // Once every record is done, the tokens kept for pending revocations are
  // sealed again as well.
  Status Rekey(const std::function<bool(int64_t done, int64_t total)>& progress,
               RekeyReport* report);

  // The id of the key that seals.
  const std::string& newest_key_id() const { return keys_.back().id; }

 private:
  struct Key {
    std::string id;
    std::unique_ptr<TokenCipher> cipher;
  };

  // Opens the sealed access value of `sealed`, and its refresh value unless
  // `refresh` is null, with the key it names (for a record from before key
  // ids, with any key that opens it). The index of that key, or -1;
  // `uid` and `social_type` name the row it is bound to.
  // What opened lately opens from memory.
  int OpenTokens(const SealedToken& sealed, unsigned int uid, const std::string& social_type,
                 std::string* access, std::string* refresh) const;
  // OpenTokens with the cipher alone.
  int OpenWithKeys(const SealedToken& sealed, unsigned int uid, const std::string& social_type,
                   std::string* access, std::string* refresh) const;
  // Both tokens sealed by the newest key for their row.
  SealedToken SealTokens(unsigned int uid, const std::string& social_type,
                         const std::string& access, const std::string& refresh) const;
  // Tokens kept for revocation name no key: any configured key may open them.
  void SealForRevocation(UnlinkRow& row, const TokenRecord& tokens) const;
  bool OpenForRevocation(const UnlinkRow& row, std::string* access, std::string* refresh) const;
  // Seals the tokens of every pending revocation again under the newest key
  // (the last step of Rekey).
  Status ResealPendingRevocations();
  // The record sealed for its row, stamped now.
  SealedToken Seal(unsigned int uid, const TokenRecord& record) const;
  // `sealed`, the record of (uid, social_type), opened as `opened` says;
  // Corruption when it does not open. Its texts are copied, or moved out of
  // `sealed` when it is an rvalue.
  // `Sealed` is a (const) SealedToken, by reference; used only in the .cc.
  template <typename Sealed>
  Result<TokenRecord> Open(unsigned int uid, const std::string& social_type, Sealed&& sealed,
                           OpenedTokens opened) const;

  std::shared_ptr<StoreEngine> engine_;
  std::vector<Key> keys_;  // oldest first; the last seals
  mutable OpenedMemo opened_;
};

}  // namespace tarn::service

#endif  // TARN_SERVICE_STORE_TOKEN_STORE_H_
