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

StoreStatus TokenStore::Save(unsigned int uid, const TokenRecord& record) {
  std::string access =
      cipher_->Seal(record.access_token, AssociatedData("access", uid, record.social_type));
  std::string refresh =
      cipher_->Seal(record.refresh_token, AssociatedData("refresh", uid, record.social_type));
  Database::Lease connection = database_->Acquire();
  if (!connection) return StoreStatus::kFailed;
  Statement st = connection->Prepare(
      "INSERT INTO tokens (uid, social_type, social_id, access_token, refresh_token, stored_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
      "ON CONFLICT (uid, social_type) DO UPDATE SET social_id = excluded.social_id, "
      "access_token = excluded.access_token, refresh_token = excluded.refresh_token, "
      "stored_at = excluded.stored_at");
  if (!st.valid() || !st.BindInt64(1, uid) || !st.BindText(2, record.social_type) ||
      !st.BindText(3, record.social_id) || !st.BindBlob(4, access) || !st.BindBlob(5, refresh) ||
      !st.BindInt64(6, Now())) {
    return StoreStatus::kFailed;
  }
  return st.Step() == SQLITE_DONE ? StoreStatus::kOk : StoreStatus::kFailed;
}

StoreStatus TokenStore::Get(unsigned int uid, const std::string& social_type, TokenRecord* out) {
  Database::Lease connection = database_->Acquire();
  if (!connection) return StoreStatus::kFailed;
  Statement st = connection->Prepare(
      "SELECT social_id, access_token, refresh_token, stored_at FROM tokens "
      "WHERE uid = ?1 AND social_type = ?2");
  if (!st.valid() || !st.BindInt64(1, uid) || !st.BindText(2, social_type)) {
    return StoreStatus::kFailed;
  }
  int rc = st.Step();
  if (rc == SQLITE_DONE) return StoreStatus::kNotFound;
  if (rc != SQLITE_ROW) return StoreStatus::kFailed;
  std::optional<std::string> access =
      cipher_->Open(st.ColumnBlob(1), AssociatedData("access", uid, social_type));
  std::optional<std::string> refresh =
      cipher_->Open(st.ColumnBlob(2), AssociatedData("refresh", uid, social_type));
  if (!access || !refresh) return StoreStatus::kUnreadable;
  out->social_type = social_type;
  out->social_id = st.ColumnText(0);
  out->access_token = std::move(*access);
  out->refresh_token = std::move(*refresh);
  out->stored_at = st.ColumnInt64(3);
  return StoreStatus::kOk;
}

StoreStatus TokenStore::Delete(unsigned int uid, const std::string& social_type) {
  Database::Lease connection = database_->Acquire();
  if (!connection) return StoreStatus::kFailed;
  Statement st = connection->Prepare("DELETE FROM tokens WHERE uid = ?1 AND social_type = ?2");
  if (!st.valid() || !st.BindInt64(1, uid) || !st.BindText(2, social_type)) {
    return StoreStatus::kFailed;
  }
  if (st.Step() != SQLITE_DONE) return StoreStatus::kFailed;
  return sqlite3_changes(connection->handle()) > 0 ? StoreStatus::kOk : StoreStatus::kNotFound;
}

}  // namespace tarn::service
