#include "service/token_store.h"

#include <chrono>
#include <optional>

namespace tarn::service {
namespace {

// What a sealed token is bound to: its purpose, its field, its user and its
// network. A ciphertext copied into another row or field does not open.
std::string AssociatedData(const char* field, unsigned int uid, const std::string& social_type) {
  std::string ad = "tarn.token.v1:";
  ad += field;
  ad += '\0';
  for (int shift = 24; shift >= 0; shift -= 8) ad += static_cast<char>((uid >> shift) & 0xff);
  ad += social_type;
  return ad;
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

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
  return StoreStatus::kOk;
}

StoreStatus TokenStore::NoteUse(unsigned int uid, const TokenRecord& record) {
  const int64_t now = Now();
  if (record.used_at >= now - kUseStampSeconds) return StoreStatus::kOk;
  return engine_->TouchToken(uid, record.social_type, now);
}

StoreStatus TokenStore::ClaimRefresh(unsigned int uid, const std::string& social_type,
                                     const std::string& owner, int64_t hold_ms, TokenRecord* out,
                                     RefreshClaim* claim) {
  SealedToken sealed;
  StoreStatus status = engine_->ClaimRefresh(uid, social_type, owner, hold_ms, &sealed, claim);
  if (status != StoreStatus::kOk) return status;
  return Open(uid, social_type, std::move(sealed), out);
}

StoreStatus TokenStore::FinishRefresh(unsigned int uid, const TokenRecord& record,
                                      const std::string& owner) {
  return engine_->FinishRefresh(Seal(uid, record), owner);
}

StoreStatus TokenStore::FailRefresh(unsigned int uid, const std::string& social_type,
                                    const std::string& owner, int error, int64_t hold_ms) {
  return engine_->FailRefresh(uid, social_type, owner, error, hold_ms);
}

StoreStatus TokenStore::Delete(unsigned int uid, const std::string& social_type) {
  return engine_->DeleteToken(uid, social_type);
}

}  // namespace tarn::service
