/*
 * Seals token records under the newest master key before they go to the storage engine, and opens
 * them again on the way out. Writes pass through Seal, while reads pass through Open and
 * OpenTokens, which consult a short-lived memo before trying the keys. Tokens waiting to be
 * revoked take a separate path with its own associated data. Engine failures are mapped so that
 * Corruption from a read means a record no configured key opens, and callers rely on that
 * difference. When keys are rotated, Rekey moves old records to the newest key and then reseals
 * the pending revocations, and only after a complete run can an older key be dropped.
 */
#include "service/store/token_store.h"

#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>

#include "base/clock.h"
#include "base/secret.h"
#include "service/store/error_codes.h"

namespace tarn::service {
namespace {

// What a sealed token is bound to: its purpose, its field, its user and its
// network. A ciphertext copied into another row or field does not open.
std::string AssociatedData(const char* field, unsigned int uid, const std::string& social_type,
                           const char* purpose = "tarn.token.v1:") {
  std::string ad = purpose;
  ad += field;
  // The NUL ends the field name and the user id below has a fixed width, so two different sets of
  // inputs cannot run together into the same bytes. The layout is part of what each tag
  // authenticates: changing it makes existing records unopenable.
  ad += '\0';
  // Most significant byte first, so the result does not depend on the host's byte order: user 258
  // gives the bytes 0, 0, 1, 2.
  for (int shift = 24; shift >= 0; shift -= 8) ad += static_cast<char>((uid >> shift) & 0xff);
  ad += social_type;
  return ad;
}

// Tokens kept only to be revoked are sealed for that purpose: they never
// open as a stored record's tokens.
constexpr const char* kRevocationPurpose = "tarn.revoke.v1:";

// Records read per batch while rekeying, and legacy records tried to learn
// which key sealed them.
constexpr int kRekeyBatch = 64;
// Trying several means that one damaged record, which opens under no key, does not by itself hide
// the key of the rest.
constexpr int kLegacySample = 8;

// Records whose opened tokens each shard of the memo keeps, and for how
// long: together enough for every user active within a minute or so on a
// busy host.
constexpr size_t kOpenedKept = 2048;
constexpr std::chrono::seconds kOpenedLifetime(60);

}  // namespace

TokenStore::TokenStore(std::shared_ptr<StoreEngine> engine, const KeyRing& keys)
    : engine_(std::move(engine)), opened_(kOpenedKept, kOpenedLifetime) {
  // The ring's order is kept, oldest first, so keys_.back() is the key that seals and an index
  // into keys_ tells a key's age. The id is the master key's, while the cipher uses a key derived
  // from it. The derivation number and context must stay as they are, or records already sealed no
  // longer open.
  for (const SecretKey& master : keys.keys()) {
    keys_.push_back({master.Id(), std::make_unique<TokenCipher>(master.Derive(1, "tarntokn"))});
  }
}

// Fills in only the user, the network, the key id and the two ciphertexts; Seal adds the rest of a
// record, and Rekey needs no more. An empty refresh token is sealed like any other value, so a
// record without one still has a ciphertext that opens.
SealedToken TokenStore::SealTokens(unsigned int uid, const std::string& social_type,
                                   const std::string& access, const std::string& refresh) const {
  const Key& key = keys_.back();
  SealedToken sealed;
  sealed.uid = uid;
  sealed.social_type = social_type;
  sealed.key_id = key.id;
  sealed.access_sealed = key.cipher->Seal(access, AssociatedData("access", uid, social_type));
  sealed.refresh_sealed = key.cipher->Seal(refresh, AssociatedData("refresh", uid, social_type));
  return sealed;
}

// Returns the index in keys_ of the key that opened the record, or -1. With a null `refresh` only
// the access token is opened, so damage to the refresh ciphertext goes unnoticed. The memo is told
// which of the two cases it is, since an entry without a refresh token cannot answer a caller who
// wants one.
int TokenStore::OpenTokens(const SealedToken& sealed, unsigned int uid,
                           const std::string& social_type, std::string* access,
                           std::string* refresh) const {
  const bool with_refresh = refresh != nullptr;
  OpenedValues opened;
  if (!opened_.Find(sealed, uid, social_type, with_refresh, &opened)) {
    opened.key = OpenWithKeys(sealed, uid, social_type, &opened.access,
                              with_refresh ? &opened.refresh : nullptr);
    // A failure is not kept in the memo, so the next read tries the keys again.
    if (opened.key < 0) return -1;
    // This has to come before the moves below, which take the strings out of `opened`.
    opened_.Keep(sealed, uid, social_type, with_refresh, opened);
  }
  *access = std::move(opened.access);
  if (with_refresh) *refresh = std::move(opened.refresh);
  return opened.key;
}

// Tries the keys from newest to oldest: with three keys, the indexes 2, 1, 0. Both tokens must
// open under the same key, and the outputs are written only once everything asked for has opened,
// so on -1 they are untouched. KeysInUse and Rekey call this directly, which keeps their bulk
// reads out of the memo.
int TokenStore::OpenWithKeys(const SealedToken& sealed, unsigned int uid,
                             const std::string& social_type, std::string* access,
                             std::string* refresh) const {
  const std::string access_ad = AssociatedData("access", uid, social_type);
  const std::string refresh_ad =
      refresh != nullptr ? AssociatedData("refresh", uid, social_type) : std::string();
  for (int i = static_cast<int>(keys_.size()) - 1; i >= 0; --i) {
    const Key& key = keys_[i];
    // A record that names its key is tried with that key alone; one with an empty id is tried with
    // each key in turn.
    if (!sealed.key_id.empty() && sealed.key_id != key.id) continue;
    std::optional<std::string> a = key.cipher->Open(sealed.access_sealed, access_ad);
    if (!a) continue;
    if (refresh != nullptr) {
      std::optional<std::string> r = key.cipher->Open(sealed.refresh_sealed, refresh_ad);
      if (!r) {
        // The access token is already in the clear here, so it is wiped before the attempt is
        // given up.
        Wipe(*a);
        continue;
      }
      *refresh = std::move(*r);
    }
    *access = std::move(*a);
    return i;
  }
  return -1;
}

SealedToken TokenStore::Seal(unsigned int uid, const TokenRecord& record) const {
  SealedToken sealed =
      SealTokens(uid, record.social_type, record.access_token, record.refresh_token);
  sealed.social_id = record.social_id;
  // Sealing counts as storing: the record's own stored_at is ignored and the current time is used.
  // used_at and attention are not carried over either.
  sealed.stored_at = NowSeconds();
  sealed.name = record.name;
  // A first link arrives with linked_at 0 and takes the time just set above, while a later save
  // keeps the original: a record linked at 1000 and saved at 5000 stays linked at 1000. The line
  // depends on stored_at being set first.
  sealed.linked_at = record.linked_at != 0 ? record.linked_at : sealed.stored_at;
  sealed.expires_at = record.expires_at;
  return sealed;
}

namespace {

// The engine's answer as the store's: Corruption is kept for a record that
// does not open, so a database that fails otherwise is a failure.
Status FromEngine(Status status) {
  // The message survives but the code becomes Failed. Otherwise StoreErrorCode could report a
  // broken database as an unreadable token.
  if (status.code() != Status::Code::kCorruption) return status;
  return Status::Failed(status.message());
}

}  // namespace

int StoreErrorCode(const Status& status) {
  if (status.ok()) return 0;
  if (status.IsNotFound()) return error::kNotLinked;
  if (Unreadable(status)) return error::kTokenUnreadable;
  return error::kStoreFailure;
}

Status TokenStore::Save(unsigned int uid, const TokenRecord& record, const ChangeRecords& with) {
  return FromEngine(engine_->SaveToken(Seal(uid, record), with));
}

// Only the engine's status goes through FromEngine. Corruption from Open is returned as it is,
// which lets the caller tell an unreadable record from a failing store.
Result<TokenRecord> TokenStore::Get(unsigned int uid, const std::string& social_type,
                                    OpenedTokens opened) {
  Result<SealedToken> sealed = engine_->FindToken(uid, social_type);
  if (!sealed.ok()) return FromEngine(sealed.status());
  return Open(uid, social_type, std::move(sealed).value(), opened);
}

namespace {

// The record of `sealed` beside its tokens; each text copied from `sealed`,
// or moved when it is an rvalue.
template <typename Sealed>
void TakeRecordFields(Sealed&& sealed, const std::string& social_type, TokenRecord& record) {
  record.social_type = social_type;
  // Forwarding the same object several times is sound because each use moves out one member, and
  // no member is read after it was moved.
  record.social_id = std::forward<Sealed>(sealed).social_id;
  record.stored_at = sealed.stored_at;
  record.used_at = sealed.used_at;
  record.name = std::forward<Sealed>(sealed).name;
  record.linked_at = sealed.linked_at;
  record.expires_at = sealed.expires_at;
  record.attention = std::forward<Sealed>(sealed).attention;
}

}  // namespace

// The tokens are opened before any field is taken from `sealed`, so an rvalue is still whole if
// opening fails. Without kBoth the record's refresh_token stays empty, which looks the same as a
// record that has none; do not save such a record, as Seal would seal the empty value.
template <typename Sealed>
Result<TokenRecord> TokenStore::Open(unsigned int uid, const std::string& social_type,
                                     Sealed&& sealed, OpenedTokens opened) const {
  TokenRecord record;
  std::string* refresh = opened == OpenedTokens::kBoth ? &record.refresh_token : nullptr;
  if (OpenTokens(sealed, uid, social_type, &record.access_token, refresh) < 0) {
    return Status::Corruption("a stored token does not open under the configured keys");
  }
  TakeRecordFields(std::forward<Sealed>(sealed), social_type, record);
  return record;
}

// The rows stay sealed and are shared as const, so reading a user costs no decryption. Pick then
// opens just the row asked for, copying its fields rather than moving them, without going back to
// the engine.
Result<UserTokens> TokenStore::ReadUser(unsigned int uid) {
  Result<std::shared_ptr<const std::vector<SealedToken>>> rows = engine_->ShareTokens(uid);
  if (!rows.ok()) return FromEngine(rows.status());
  UserTokens tokens;
  tokens.uid = uid;
  tokens.rows = std::move(rows).value();
  return tokens;
}

Result<TokenRecord> TokenStore::Pick(const UserTokens& tokens, const std::string& social_type,
                                     OpenedTokens opened) const {
  for (const SealedToken& row : *tokens.rows) {
    if (row.social_type == social_type) return Open(tokens.uid, social_type, row, opened);
  }
  return Status::NotFound("no token stored for that user and network");
}

// The lease may already be taken when the record fails to open, and it is not given back here. The
// caller has to release it with FailRefresh, as TokenRefresher does on an unreadable status.
Result<ClaimedToken> TokenStore::ClaimRefresh(unsigned int uid, const std::string& social_type,
                                              const std::string& owner, int64_t hold_ms) {
  Result<ClaimedRecord> claimed = engine_->ClaimRefresh(uid, social_type, owner, hold_ms);
  if (!claimed.ok()) return FromEngine(claimed.status());
  Result<TokenRecord> opened =
      Open(uid, social_type, std::move(claimed->token), OpenedTokens::kBoth);
  if (!opened.ok()) return opened.status();
  return ClaimedToken{std::move(opened).value(), claimed->claim};
}

// Seals the renewed tokens under the newest key, so a refresh also moves the record off an older
// one. TokenRefresher takes NotFound from here to mean that the lease or the record is no longer
// its own, and reads what is stored instead.
Status TokenStore::FinishRefresh(unsigned int uid, const TokenRecord& record,
                                 const std::string& owner) {
  return FromEngine(engine_->FinishRefresh(Seal(uid, record), owner));
}

// An `error` of 0 with a hold of 0 simply releases the lease. A nonzero code with a hold is a
// failure left for other hosts to share during that time.
Status TokenStore::FailRefresh(unsigned int uid, const std::string& social_type,
                               const std::string& owner, int error, int64_t hold_ms) {
  return FromEngine(engine_->FailRefresh(uid, social_type, owner, error, hold_ms));
}

// The record is named by its stored_at as well as by user and network, so pass it as it was read,
// not one built afresh.
Status TokenStore::Mark(unsigned int uid, const TokenRecord& record, const Attention& attention,
                        const ChangeRecords& with) {
  return FromEngine(engine_->MarkToken(uid, record.social_type, record.stored_at, attention, with));
}

// Nothing is decrypted, so accounts are listed even when the key that sealed them is not
// configured.
Result<std::vector<AccountSummary>> TokenStore::List(unsigned int uid) {
  Result<std::vector<SealedToken>> rows = engine_->ListTokens(uid);
  if (!rows.ok()) return FromEngine(rows.status());
  std::vector<AccountSummary> accounts;
  for (SealedToken& row : *rows) {
    AccountSummary account;
    account.social_type = std::move(row.social_type);
    account.social_id = std::move(row.social_id);
    account.name = std::move(row.name);
    account.attention = std::move(row.attention);
    account.linked_at = row.linked_at;
    account.last_used_at = row.used_at;
    accounts.push_back(std::move(account));
  }
  return accounts;
}

Result<std::vector<std::pair<unsigned int, TokenRecord>>> TokenStore::Idle(int64_t cutoff) {
  Result<std::vector<SealedToken>> rows = engine_->ListIdle(cutoff);
  if (!rows.ok()) return FromEngine(rows.status());
  std::vector<std::pair<unsigned int, TokenRecord>> idle;
  for (SealedToken& row : *rows) {
    const unsigned int uid = row.uid;
    TokenRecord record;
    // These fields are copied before the row is handed over below. If it does not open, they are
    // all the caller gets, with both tokens empty; if it does, the whole record is replaced.
    record.social_type = row.social_type;
    record.social_id = row.social_id;
    record.stored_at = row.stored_at;
    record.used_at = row.used_at;
    // A record that does not open is still idle; it has no tokens to revoke.
    Result<TokenRecord> opened = Open(uid, record.social_type, std::move(row), OpenedTokens::kBoth);
    if (opened.ok()) record = std::move(opened).value();
    idle.emplace_back(uid, std::move(record));
  }
  return idle;
}

// The ciphertexts are dropped from the rows, so a caller that wants to renew one has to read that
// record again.
Result<std::vector<SealedToken>> TokenStore::Expiring(int64_t after, int64_t before, int limit) {
  Result<std::vector<SealedToken>> rows = engine_->ListExpiring(after, before, limit);
  if (!rows.ok()) return FromEngine(rows.status());
  for (SealedToken& row : *rows) {
    row.access_sealed.clear();
    row.refresh_sealed.clear();
  }
  return rows;
}

// Replaces whatever ciphertexts the row held. Only a pending revocation gets new ones, so a
// settled row carries no tokens. No key id is noted on the row, which is why OpenForRevocation has
// to try the keys one by one.
void TokenStore::SealForRevocation(UnlinkRow& row, const TokenRecord& tokens) const {
  row.access_sealed.clear();
  row.refresh_sealed.clear();
  if (row.revocation != Revocation::kPending) return;
  const TokenCipher& cipher = *keys_.back().cipher;
  row.access_sealed = cipher.Seal(
      tokens.access_token, AssociatedData("access", row.uid, row.social_type, kRevocationPurpose));
  row.refresh_sealed =
      cipher.Seal(tokens.refresh_token,
                  AssociatedData("refresh", row.uid, row.social_type, kRevocationPurpose));
}

bool TokenStore::OpenForRevocation(const UnlinkRow& row, std::string* access,
                                   std::string* refresh) const {
  const std::string access_ad =
      AssociatedData("access", row.uid, row.social_type, kRevocationPurpose);
  const std::string refresh_ad =
      AssociatedData("refresh", row.uid, row.social_type, kRevocationPurpose);
  for (auto key = keys_.rbegin(); key != keys_.rend(); ++key) {
    std::optional<std::string> a = key->cipher->Open(row.access_sealed, access_ad);
    std::optional<std::string> r =
        a ? key->cipher->Open(row.refresh_sealed, refresh_ad) : std::nullopt;
    if (a && r) {
      *access = std::move(*a);
      *refresh = std::move(*r);
      return true;
    }
    // Reached only when the access token opened but the refresh token did not.
    if (a) Wipe(*a);
  }
  return false;
}

// Asking for what is due by the largest possible time brings in revocations scheduled for later
// too. Rows already under the newest key are resealed as well, since nothing on them tells which
// key was used. A row that does not open is left as it is, and the first engine failure ends the
// run.
Status TokenStore::ResealPendingRevocations() {
  constexpr int kMostPending = 100000;
  Result<std::vector<UnlinkRow>> rows =
      engine_->DueRevocations(std::numeric_limits<int64_t>::max(), kMostPending);
  if (!rows.ok()) return FromEngine(rows.status());
  for (UnlinkRow& row : *rows) {
    TokenRecord tokens;
    if (!OpenForRevocation(row, &tokens.access_token, &tokens.refresh_token)) continue;
    SealForRevocation(row, tokens);
    // The clear tokens are wiped before the engine call, so the early return on failure leaves
    // none behind.
    Wipe(tokens.access_token);
    Wipe(tokens.refresh_token);
    if (Status resealed = engine_->ResealUnlink(row); !resealed.ok()) return FromEngine(resealed);
  }
  return Status::Ok();
}

Status TokenStore::Unlink(UnlinkRow& row, const TokenRecord& tokens, const ChangeRecords& with) {
  SealForRevocation(row, tokens);
  return FromEngine(engine_->UnlinkToken(row, with));
}

Status TokenStore::RecordUnlink(UnlinkRow& row, const TokenRecord& tokens) {
  SealForRevocation(row, tokens);
  return FromEngine(engine_->RecordUnlink(row));
}

Status TokenStore::UpdateUnlink(const UnlinkRow& row, const ChangeRecords& with) {
  return FromEngine(engine_->UpdateUnlink(row, with));
}

Result<std::vector<UnlinkRow>> TokenStore::Unlinks(unsigned int uid, int64_t since) {
  Result<std::vector<UnlinkRow>> rows = engine_->ListUnlinks(uid, since);
  if (!rows.ok()) return FromEngine(rows.status());
  return rows;
}

Status TokenStore::PruneUnlinks(int64_t before) {
  return FromEngine(engine_->PruneUnlinks(before));
}

// Rows that do not open are marked failed and left out, so fewer than `limit` entries, or none,
// does not prove that nothing more is due.
Result<std::vector<PendingRevocation>> TokenStore::DueRevocations(int64_t now, int limit) {
  Result<std::vector<UnlinkRow>> rows = engine_->DueRevocations(now, limit);
  if (!rows.ok()) return FromEngine(rows.status());
  std::vector<PendingRevocation> due;
  for (UnlinkRow& row : *rows) {
    std::string access, refresh;
    const bool opened = OpenForRevocation(row, &access, &refresh);
    row.access_sealed.clear();
    row.refresh_sealed.clear();
    if (!opened) {
      row.revocation = Revocation::kFailed;
      // A note that cannot be written stays pending, and is met again on
      // the next round.
      engine_->UpdateUnlink(row).IgnoreError();
      continue;
    }
    due.push_back(PendingRevocation{std::move(row), std::move(access), std::move(refresh)});
  }
  return due;
}

Status TokenStore::NoteUse(unsigned int uid, const TokenRecord& record) {
  const int64_t now = NowSeconds();
  // Saves a database write when the last stamp is recent enough. Were the interval 60 seconds and
  // the time 1000, a stamp of 940 would be kept and one of 939 renewed. The comparison uses the
  // caller's copy of used_at, which is not updated here.
  if (record.used_at >= now - kUseStampSeconds) return Status::Ok();
  return FromEngine(engine_->TouchToken(uid, record.social_type, now));
}

Status TokenStore::Delete(unsigned int uid, const std::string& social_type) {
  return FromEngine(engine_->DeleteToken(uid, social_type));
}

Result<std::vector<KeyUse>> TokenStore::KeysInUse() {
  Result<std::map<std::string, int64_t>> counts = engine_->CountByKey();
  if (!counts.ok()) return FromEngine(counts.status());
  std::vector<KeyUse> uses;
  for (const auto& [id, records] : *counts) {
    KeyUse use{id, records, false};
    if (id.empty()) {
      // Sealed by the single key of builds before key ids: whichever
      // configured key opens them.
      Result<std::vector<SealedToken>> sample = engine_->ListSealed("", true, 0, "", kLegacySample);
      if (!sample.ok()) return FromEngine(sample.status());
      use.key_id = kUnknownLegacyKey;
      // The first sampled record that opens settles the key for the whole group. If none does, the
      // group keeps the unknown name and counts as not configured.
      for (const SealedToken& sealed : *sample) {
        std::string access, refresh;
        int key = OpenWithKeys(sealed, sealed.uid, sealed.social_type, &access, &refresh);
        Wipe(access);
        Wipe(refresh);
        if (key >= 0) {
          use.key_id = keys_[key].id;
          use.configured = true;
          break;
        }
      }
    } else {
      for (const Key& key : keys_) use.configured |= key.id == id;
    }
    uses.push_back(std::move(use));
  }
  return uses;
}

// An empty string means that each key in use is configured. Failing to count the keys also gives a
// message, so a caller cannot mistake it for a good answer.
std::string TokenStore::MissingKeys() {
  Result<std::vector<KeyUse>> uses = KeysInUse();
  if (!uses.ok()) return "token store: cannot count the keys in use";
  std::string missing;
  for (const KeyUse& use : *uses) {
    if (use.configured) continue;
    if (!missing.empty()) missing += "; ";
    missing += std::to_string(use.records) + " stored token(s) are sealed by key " + use.key_id;
  }
  if (missing.empty()) return missing;
  return "token key: " + missing +
         ", which is not configured. Put the key back (older keys first, the newest last), run "
         "`tarn-host token rekey`, and remove it only then";
}

Status TokenStore::Rekey(const std::function<bool(int64_t done, int64_t total)>& progress,
                         RekeyReport* report) {
  *report = RekeyReport();
  const std::string& newest = keys_.back().id;
  Result<std::map<std::string, int64_t>> counts = engine_->CountByKey();
  if (!counts.ok()) return FromEngine(counts.status());
  for (const auto& [id, records] : *counts) {
    // With 5 records under an old key, 2 without a key id and 7 under the newest, the total is 7.
    if (id != newest) report->total += records;
  }
  unsigned int after_uid = 0;
  std::string after_type;
  while (true) {
    Result<std::vector<SealedToken>> batch =
        engine_->ListSealed(newest, false, after_uid, after_type, kRekeyBatch);
    if (!batch.ok()) return FromEngine(batch.status());
    // Pending revocations are resealed only after the last batch. A run that was stopped or failed
    // leaves them under their old keys, so those keys are still needed.
    if (batch->empty()) return ResealPendingRevocations();
    for (const SealedToken& before : *batch) {
      // The position moves on before the record is tried. A record that does not open stays under
      // its old key, and would otherwise be listed again without end.
      after_uid = before.uid;
      after_type = before.social_type;
      std::string access, refresh;
      if (OpenWithKeys(before, before.uid, before.social_type, &access, &refresh) < 0) {
        ++report->unreadable;
      } else {
        SealedToken after = SealTokens(before.uid, before.social_type, access, refresh);
        Wipe(access);
        Wipe(refresh);
        // The engine gets the record as it was read along with the new one. NotFound means that it
        // was changed or removed since the batch was listed, which counts as `changed` and does
        // not stop the run.
        const Status resealed = engine_->ResealToken(before, after);
        if (!resealed.ok() && !resealed.IsNotFound()) return FromEngine(resealed);
        ++(resealed.ok() ? report->resealed : report->changed);
      }
      // Records saved meanwhile under an older key (a host not yet given the
      // new one) may make the count grow past the first total.
      const int64_t done = report->resealed + report->changed + report->unreadable;
      // If the first count was 10 and an eleventh record turns up, the total becomes 11, so
      // progress never reports more done than there is.
      if (done > report->total) report->total = done;
      // The record just handled is already counted when the callback is asked. Stopping is not an
      // error: the status is Ok and `stopped` tells the difference. A later run picks up the
      // records not yet under the newest key.
      if (progress && !progress(done, report->total)) {
        report->stopped = true;
        return Status::Ok();
      }
    }
  }
}

Result<std::vector<NetworkCounts>> TokenStore::CountNetworks() { return engine_->CountNetworks(); }

Result<std::vector<AttentionRow>> TokenStore::ListAttention(const AttentionKey& after,
                                                            std::optional<unsigned int> uid,
                                                            int limit) {
  return engine_->ListAttention(after, uid, limit);
}

Result<std::vector<UnlinkRow>> TokenStore::ListUnsettled(int64_t before_id,
                                                         std::optional<unsigned int> uid,
                                                         int limit) {
  return engine_->ListUnsettled(before_id, uid, limit);
}

Result<PendingRevocation> TokenStore::FindRevocation(int64_t id) {
  Result<UnlinkRow> row = engine_->FindUnlink(id);
  if (row.status().IsNotFound()) return Status::NotFound("no such unlink");
  if (!row.ok()) return FromEngine(row.status());
  // Checked before opening, because a settled row has no ciphertexts and would otherwise be
  // reported as one that does not open.
  if (row->revocation != Revocation::kPending) {
    return Status::Conflict("the revocation is settled: its tokens are gone");
  }
  std::string access, refresh;
  const bool opened = OpenForRevocation(*row, &access, &refresh);
  row->access_sealed.clear();
  row->refresh_sealed.clear();
  // Unlike DueRevocations, this leaves the row pending in the store and only tells the caller.
  if (!opened) return Status::Conflict("the unlink's tokens do not open");
  return PendingRevocation{std::move(*row), std::move(access), std::move(refresh)};
}

// This and the two methods after it go straight to the engine: they deal in counts per network and
// hour, so no key or token is involved.
Status TokenStore::CountRefresh(const std::string& social_type, int64_t hour, bool ok) {
  return engine_->CountRefresh(social_type, hour, ok);
}

Result<std::vector<RefreshCount>> TokenStore::ListRefreshCounts(int64_t since_hour) {
  return engine_->ListRefreshCounts(since_hour);
}

Status TokenStore::PruneRefreshCounts(int64_t before_hour) {
  return engine_->PruneRefreshCounts(before_hour);
}

}  // namespace tarn::service
