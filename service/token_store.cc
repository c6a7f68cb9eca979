/*
 * Seals the access and refresh tokens of a record before the engine stores them and opens them
 * again on the way out; ids, names and times pass through unsealed. Save and FinishRefresh go
 * through Seal, Get and ClaimRefresh through Open. Unlinking seals the tokens anew under the
 * revocation purpose, which DueRevocations alone opens. Both directions must build the same
 * associated data, byte for byte, or the tokens do not open. The remaining calls hand over to the
 * engine or copy out fields that need no key.
 */
#include "service/token_store.h"

#include <chrono>
#include <optional>

namespace tarn::service {
namespace {

// What a sealed token is bound to: its purpose, its field, its user and its
// network. A ciphertext copied into another row or field does not open.
std::string AssociatedData(const char* field, unsigned int uid, const std::string& social_type,
                           const char* purpose = "tarn.token.v1:") {
  std::string ad = purpose;
  ad += field;
  // The NUL marks where the field name ends, so that it cannot run into the user's bytes. Tokens
  // already sealed depend on this layout: a change to it leaves them unreadable.
  ad += '\0';
  // Four bytes, highest first, whatever the machine's byte order: uid 258 becomes 00 00 01 02. The
  // fixed width lets social_type follow without a separator.
  for (int shift = 24; shift >= 0; shift -= 8) ad += static_cast<char>((uid >> shift) & 0xff);
  ad += social_type;
  return ad;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Tokens kept only to be revoked are sealed for that purpose: they never
// open as a stored record's tokens.
constexpr const char* kRevocationPurpose = "tarn.revoke.v1:";

}  // namespace

// Leaves used_at and attention at SealedToken's defaults, and stamps stored_at with the present
// time whatever the record held.
SealedToken TokenStore::Seal(unsigned int uid, const TokenRecord& record) const {
  SealedToken sealed;
  sealed.uid = uid;
  sealed.social_type = record.social_type;
  sealed.social_id = record.social_id;
  sealed.access_sealed =
      cipher_->Seal(record.access_token, AssociatedData("access", uid, record.social_type));
  sealed.refresh_sealed =
      cipher_->Seal(record.refresh_token, AssociatedData("refresh", uid, record.social_type));
  sealed.stored_at = Now();
  sealed.name = record.name;
  // Zero means the link time is not known yet, so the time of this sealing is taken, which is why
  // stored_at is set first. A nonzero value is kept, so sealing refreshed tokens does not move the
  // link date.
  sealed.linked_at = record.linked_at != 0 ? record.linked_at : sealed.stored_at;
  sealed.expires_at = record.expires_at;
  return sealed;
}

StoreStatus TokenStore::Save(unsigned int uid, const TokenRecord& record) {
  return engine_->SaveToken(Seal(uid, record));
}

StoreStatus TokenStore::Get(unsigned int uid, const std::string& social_type, TokenRecord* out) {
  SealedToken sealed;
  StoreStatus status = engine_->FindToken(uid, social_type, &sealed);
  if (status != StoreStatus::kOk) return status;
  return Open(uid, social_type, std::move(sealed), out);
}

// Opens both tokens before writing anything to `out`: if either fails, the answer is kUnreadable
// and `out` stays as it was. `social_type` must equal the one the record was sealed with, as it is
// part of the associated data.
StoreStatus TokenStore::Open(unsigned int uid, const std::string& social_type, SealedToken sealed,
                             TokenRecord* out) const {
  std::optional<std::string> access =
      cipher_->Open(sealed.access_sealed, AssociatedData("access", uid, social_type));
  std::optional<std::string> refresh =
      cipher_->Open(sealed.refresh_sealed, AssociatedData("refresh", uid, social_type));
  if (!access || !refresh) return StoreStatus::kUnreadable;
  out->social_type = social_type;
  out->social_id = std::move(sealed.social_id);
  out->access_token = std::move(*access);
  out->refresh_token = std::move(*refresh);
  out->stored_at = sealed.stored_at;
  out->used_at = sealed.used_at;
  out->name = std::move(sealed.name);
  out->linked_at = sealed.linked_at;
  out->expires_at = sealed.expires_at;
  out->attention = std::move(sealed.attention);
  return StoreStatus::kOk;
}

StoreStatus TokenStore::ClaimRefresh(unsigned int uid, const std::string& social_type,
                                     const std::string& owner, int64_t hold_ms, TokenRecord* out,
                                     RefreshClaim* claim) {
  SealedToken sealed;
  StoreStatus status = engine_->ClaimRefresh(uid, social_type, owner, hold_ms, &sealed, claim);
  if (status != StoreStatus::kOk) return status;
  // kUnreadable can still come back here after the engine has answered kOk to the claim; `out` is
  // then untouched.
  return Open(uid, social_type, std::move(sealed), out);
}

StoreStatus TokenStore::FinishRefresh(unsigned int uid, const TokenRecord& record,
                                      const std::string& owner) {
  // Sealing stamps a new stored_at, as Save does, while a nonzero linked_at in the record carries
  // over.
  return engine_->FinishRefresh(Seal(uid, record), owner);
}

StoreStatus TokenStore::FailRefresh(unsigned int uid, const std::string& social_type,
                                    const std::string& owner, int error, int64_t hold_ms) {
  return engine_->FailRefresh(uid, social_type, owner, error, hold_ms);
}

StoreStatus TokenStore::Mark(unsigned int uid, const TokenRecord& record,
                             const Attention& attention) {
  // Because Seal stamps stored_at anew, the value read with the record tells the engine which
  // sealing the attention is about.
  return engine_->MarkToken(uid, record.social_type, record.stored_at, attention);
}

// Opens no token, so an account whose tokens cannot be opened is listed too. Rows are appended:
// `out` is not cleared first.
StoreStatus TokenStore::List(unsigned int uid, std::vector<AccountSummary>* out) {
  std::vector<SealedToken> rows;
  StoreStatus status = engine_->ListTokens(uid, &rows);
  if (status != StoreStatus::kOk) return status;
  for (SealedToken& row : rows) {
    AccountSummary account;
    account.social_type = std::move(row.social_type);
    account.social_id = std::move(row.social_id);
    account.name = std::move(row.name);
    account.attention = std::move(row.attention);
    account.linked_at = row.linked_at;
    account.last_used_at = row.used_at;
    out->push_back(std::move(account));
  }
  return StoreStatus::kOk;
}

StoreStatus TokenStore::Expiring(int64_t before, int limit,
                                 std::vector<std::pair<unsigned int, std::string>>* out) {
  std::vector<SealedToken> rows;
  StoreStatus status = engine_->ListExpiring(before, limit, &rows);
  if (status != StoreStatus::kOk) return status;
  // Only user and network are handed on; the tokens themselves have to be read in a separate call.
  // Like List, this appends to `out`.
  for (SealedToken& row : rows) out->emplace_back(row.uid, std::move(row.social_type));
  return StoreStatus::kOk;
}

namespace {

void SealForRevocation(TokenCipher& cipher, UnlinkRow& row, const TokenRecord& tokens) {
  // Cleared before the state is looked at, so a row that is not pending goes to the engine without
  // any token.
  row.access_sealed.clear();
  row.refresh_sealed.clear();
  if (row.revocation != Revocation::kPending) return;
  row.access_sealed = cipher.Seal(
      tokens.access_token, AssociatedData("access", row.uid, row.social_type, kRevocationPurpose));
  row.refresh_sealed =
      cipher.Seal(tokens.refresh_token,
                  AssociatedData("refresh", row.uid, row.social_type, kRevocationPurpose));
}

}  // namespace

StoreStatus TokenStore::Unlink(UnlinkRow& row, const TokenRecord& tokens) {
  // Has to run before the engine call, which takes the sealed fields from `row`. The caller's row
  // is changed in place.
  SealForRevocation(*cipher_, row, tokens);
  return engine_->UnlinkToken(row);
}

StoreStatus TokenStore::RecordUnlink(UnlinkRow& row, const TokenRecord& tokens) {
  SealForRevocation(*cipher_, row, tokens);
  return engine_->RecordUnlink(row);
}

// Appends the revocations whose tokens open. The answer is kOk even when some rows do not open, so
// `out` can gain fewer entries than the engine returned rows.
StoreStatus TokenStore::DueRevocations(int64_t now, int limit,
                                       std::vector<PendingRevocation>* out) {
  std::vector<UnlinkRow> rows;
  StoreStatus status = engine_->DueRevocations(now, limit, &rows);
  if (status != StoreStatus::kOk) return status;
  for (UnlinkRow& row : rows) {
    std::optional<std::string> access = cipher_->Open(
        row.access_sealed, AssociatedData("access", row.uid, row.social_type, kRevocationPurpose));
    std::optional<std::string> refresh =
        cipher_->Open(row.refresh_sealed,
                      AssociatedData("refresh", row.uid, row.social_type, kRevocationPurpose));
    // Done ahead of both outcomes: a failed row is written back without its ciphertext, and a row
    // handed out carries the tokens only in opened form.
    row.access_sealed.clear();
    row.refresh_sealed.clear();
    if (!access || !refresh) {
      row.revocation = Revocation::kFailed;
      engine_->UpdateUnlink(row);
      continue;
    }
    out->push_back(PendingRevocation{std::move(row), std::move(*access), std::move(*refresh)});
  }
  return StoreStatus::kOk;
}

StoreStatus TokenStore::NoteUse(unsigned int uid, const TokenRecord& record) {
  const int64_t now = Now();
  // Limits the writes for an account in steady use. A stamp exactly kUseStampSeconds old still
  // counts as fresh; one second older and it is written again. The record itself is not updated,
  // so reusing an old copy writes again.
  if (record.used_at >= now - kUseStampSeconds) return StoreStatus::kOk;
  return engine_->TouchToken(uid, record.social_type, now);
}

StoreStatus TokenStore::Delete(unsigned int uid, const std::string& social_type) {
  return engine_->DeleteToken(uid, social_type);
}

}  // namespace tarn::service
