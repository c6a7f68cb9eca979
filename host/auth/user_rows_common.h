// What the host's user rows do alike on both engines, written once over
// storage/rows: the reads, and the one-statement removal of a session. The
// engines (sqlite_user_rows.cc, pg_user_rows.cc) add their migrations and
// the writes whose statements differ (one statement with CTEs on
// PostgreSQL, a transaction of several on SQLite).
#ifndef TARN_HOST_AUTH_USER_ROWS_COMMON_H_
#define TARN_HOST_AUTH_USER_ROWS_COMMON_H_

#include <string>
#include <string_view>
#include <vector>

#include "host/auth/user_rows.h"
#include "storage/rows.h"

namespace tarn::host {

// Thread-safe, as UserRows.
class CommonUserRows : public UserRows {
 public:
  explicit CommonUserRows(storage::Rows rows) : rows_(std::move(rows)) {}

  Result<std::vector<User>> ListUsers() override;
  Result<int64_t> CountUsers() override;
  Result<StoredUser> FindUser(std::string_view name) override;
  Result<Session> FindSession(std::string_view token_hash, int64_t now) override;
  Status DeleteSession(std::string_view token_hash) override;
  Status SetOperator(std::string_view name, bool is_operator) override;
  Result<bool> IsOperator(unsigned int uid) override;
  Result<std::map<unsigned int, std::string>> NamesOf(
      const std::vector<unsigned int>& uids) override;

 protected:
  // No connection to be had: kUnavailable naming the database.
  Status Unreachable() const;
  // kFailed: `what`, then the engine's reason.
  static Status Failed(const char* what, const storage::Link& link);
  // The pending link's parameters, 1 to 7 (state_hash, social_type, uid,
  // session_hash, binding_hash, redirect_uri, expires_at), bound on `st`.
  static void BindLinkState(storage::Statement& st, std::string_view state_hash,
                            const LinkStateRow& row);
  // The pending link in the current row of `st` (columns social_type, uid,
  // session_hash, binding_hash, redirect_uri, expires_at).
  static LinkStateRow ReadLinkState(const storage::Statement& st);

  const storage::Rows rows_;
};

}  // namespace tarn::host

#endif  // TARN_HOST_AUTH_USER_ROWS_COMMON_H_
