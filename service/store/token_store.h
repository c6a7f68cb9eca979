// The token store: one record per (user, network), access and refresh tokens
// encrypted at rest and bound to their row.
#ifndef TARN_SERVICE_TOKEN_STORE_H_
#define TARN_SERVICE_TOKEN_STORE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
  std::vector<SealedToken> rows;  // by social_type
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

// Thread-safe. Holds the engine it was made with; seals tokens before they
// reach it and opens them after, whatever the engine. Seals with the newest
// of its keys and opens with whichever key a record names.
class TokenStore {
 public:
  TokenStore(std::shared_ptr<StoreEngine> engine, const KeyRing& keys);
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  // Stores or replaces the record of (uid, record.social_type) in one
  // statement, stamped with the current time as saved and used. kOk once it
  // is durable.
  StoreStatus Save(unsigned int uid, const TokenRecord& record);
  // Fills `out` on kOk; leaves it untouched otherwise.
  StoreStatus Get(unsigned int uid, const std::string& social_type, TokenRecord* out);
  // Every record of `uid` in one statement, for several Picks.
  StoreStatus ReadUser(unsigned int uid, UserTokens* out);
  // The record of `social_type` among `tokens`, opened into `out` as Get
  // does: kOk, kNotFound or kUnreadable.
  StoreStatus Pick(const UserTokens& tokens, const std::string& social_type,
                   TokenRecord* out) const;
  // kOk when a record was removed, kNotFound when there was none.
  StoreStatus Delete(unsigned int uid, const std::string& social_type);
  // Notes that `record`, as just read by Get for uid, was used now. Writes
  // only when its last noted use is at least kUseStampSeconds old, so that
  // frequent reads stay reads. kOk when nothing needed writing or the use
  // was noted; kFailed when the database failed (the record is unchanged).
  StoreStatus NoteUse(unsigned int uid, const TokenRecord& record);
  // Marks `record`, as read by Get, as needing its user. A record saved since
  // is left alone.
  StoreStatus Mark(unsigned int uid, const TokenRecord& record, const Attention& attention);
  // The records of `uid`, by social_type, tokens left sealed and unread.
  StoreStatus List(unsigned int uid, std::vector<AccountSummary>* out);
  // Records last saved and used at or before `cutoff`, their tokens opened
  // (left empty when they do not open).
  StoreStatus Idle(int64_t cutoff, std::vector<std::pair<unsigned int, TokenRecord>>* out);
  // Records that expire before `before` and need no attention (at most
  // `limit`, soonest first), their sealed tokens dropped.
  StoreStatus Expiring(int64_t after, int64_t before, int limit, std::vector<SealedToken>* out);

  // Removes the record of `row.uid`, `row.social_type` and appends `row`
  // in one step. While `row.revocation` is pending, `tokens` (the record's,
  // as read by Get) are kept in the row, sealed for revocation only.
  StoreStatus Unlink(UnlinkRow& row, const TokenRecord& tokens);
  // Appends `row` alone (with `tokens`, sealed, while pending).
  StoreStatus RecordUnlink(UnlinkRow& row, const TokenRecord& tokens);
  StoreStatus UpdateUnlink(const UnlinkRow& row);
  StoreStatus Unlinks(unsigned int uid, int64_t since, std::vector<UnlinkRow>* out);
  StoreStatus PruneUnlinks(int64_t before);
  // Pending revocations due at `now`, their tokens opened. One whose tokens
  // do not open is given up (kFailed) on the spot and left out.
  StoreStatus DueRevocations(int64_t now, int limit, std::vector<PendingRevocation>* out);

  // The record's refresh lease (StoreEngine::ClaimRefresh), the record
  // opened into `out` on kOk whether or not the lease was taken.
  StoreStatus ClaimRefresh(unsigned int uid, const std::string& social_type,
                           const std::string& owner, int64_t hold_ms, TokenRecord* out,
                           RefreshClaim* claim);
  // Stores `record`'s renewed tokens and frees the lease while `owner` holds
  // it (StoreEngine::FinishRefresh).
  StoreStatus FinishRefresh(unsigned int uid, const TokenRecord& record, const std::string& owner);
  // StoreEngine::FailRefresh.
  StoreStatus FailRefresh(unsigned int uid, const std::string& social_type,
                          const std::string& owner, int error, int64_t hold_ms);

  // The keys the stored records need, each with its count. Records from
  // before key ids are counted under the configured key that opens them
  // (tried on a few of them), else under kUnknownLegacyKey.
  StoreStatus KeysInUse(std::vector<KeyUse>* out);
  // "" when every stored record names a configured key; otherwise a message
  // naming the key ids that are missing and what to do.
  std::string MissingKeys();

  // Re-seals every record not sealed by the newest key under it, a batch of
  // records at a time, each record in one update that applies only while the
  // record is as it was read. Safe while the store serves; stopped at any
  // point (killed, or `progress` answering false), a later run goes on with
  // what is left. `progress` (may be empty) is called after each record with
  // the records handled so far and the total. kFailed when the database
  // failed; `report` says how far it came. Once every record is done, the
  // tokens kept for pending revocations are sealed again as well.
  StoreStatus Rekey(const std::function<bool(int64_t done, int64_t total)>& progress,
                    RekeyReport* report);

  // The id of the key that seals.
  const std::string& newest_key_id() const { return keys_.back().id; }

 private:
  struct Key {
    std::string id;
    std::unique_ptr<TokenCipher> cipher;
  };

  // Opens both sealed values of `sealed` with the key it names (for a
  // record from before key ids, with any key that opens it). The index of
  // that key, or -1.
  int OpenTokens(const SealedToken& sealed, std::string* access, std::string* refresh) const;
  // Both tokens sealed by the newest key for their row.
  SealedToken SealTokens(unsigned int uid, const std::string& social_type,
                         const std::string& access, const std::string& refresh) const;
  // Tokens kept for revocation name no key: any configured key may open them.
  void SealForRevocation(UnlinkRow& row, const TokenRecord& tokens) const;
  bool OpenForRevocation(const UnlinkRow& row, std::string* access, std::string* refresh) const;
  // Seals the tokens of every pending revocation again under the newest key
  // (the last step of Rekey).
  StoreStatus ResealPendingRevocations();
  // The record sealed for its row, stamped now.
  SealedToken Seal(unsigned int uid, const TokenRecord& record) const;
  // Opens `sealed` into `out`; kUnreadable when it does not open.
  StoreStatus Open(unsigned int uid, const std::string& social_type, SealedToken sealed,
                   TokenRecord* out) const;

  std::shared_ptr<StoreEngine> engine_;
  std::vector<Key> keys_;  // oldest first; the last seals
};

}  // namespace tarn::service

#endif  // TARN_SERVICE_TOKEN_STORE_H_
