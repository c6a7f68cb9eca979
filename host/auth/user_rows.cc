/*
 * Reads and single-statement writes on users and sessions, written once for SQLite and PostgreSQL.
 * A method here acquires a link from rows_, runs a statement that carries a text for each engine,
 * binds its parameters in order and copies the columns out. A step that yields no row can mean an
 * empty result or a database failure, so ok() is consulted before a lookup answers NotFound.
 * UserStore relies on that difference: an absent user is a failed login, while a failed query is
 * an error of its own. OpenUserRows picks the engine and hands both sets of migrations to storage.
 */
#include "host/auth/user_rows.h"
#include "host/auth/user_rows_common.h"
#include "storage/engine.h"
#include "storage/rows.h"

namespace tarn::host {

namespace {

constexpr char kFindUserText[] = "SELECT uid, password_hash FROM users WHERE name = ?1";
// Derives the PostgreSQL text from the SQLite one, so the two cannot drift apart. The engines
// number parameters differently, ?1 against $1, as the two texts of kNamesOf show.
constexpr storage::Dollars kFindUserPg(kFindUserText);
constexpr storage::Sql kFindUser = {"tarn_user_find", kFindUserText, kFindUserPg.text};

constexpr char kListUsersText[] = "SELECT uid, name, is_operator FROM users ORDER BY uid";
// With no parameters to number, one text serves both engines.
constexpr storage::Sql kListUsers = {"tarn_user_list", kListUsersText, kListUsersText};

constexpr char kCountUsersText[] = "SELECT COUNT(*) FROM users";
constexpr storage::Sql kCountUsers = {"tarn_user_count", kCountUsersText, kCountUsersText};

constexpr char kSetOperatorText[] = "UPDATE users SET is_operator = ?2 WHERE name = ?1";
constexpr storage::Dollars kSetOperatorPg(kSetOperatorText);
constexpr storage::Sql kSetOperator = {"tarn_user_set_operator", kSetOperatorText,
                                       kSetOperatorPg.text};

constexpr char kIsOperatorText[] = "SELECT is_operator FROM users WHERE uid = ?1";
constexpr storage::Dollars kIsOperatorPg(kIsOperatorText);
constexpr storage::Sql kIsOperator = {"tarn_user_is_operator", kIsOperatorText, kIsOperatorPg.text};

// The ids as one JSON array, so that one statement takes any number.
constexpr storage::Sql kNamesOf = {
    "tarn_user_names_of",
    "SELECT uid, name FROM users WHERE uid IN (SELECT value FROM json_each(?1))",
    "SELECT uid, name FROM users WHERE uid = ANY(ARRAY(SELECT "
    "json_array_elements_text($1::json)::bigint))"};

// The inner join supplies the user name and also hides a session whose user row is gone. The
// expiry test is strict: a session with expires_at 1000 is found at 999 and no longer at 1000.
// UserStore::FindSession applies the same test to sessions it holds in memory, and the two must
// agree.
constexpr char kFindSessionText[] =
    "SELECT s.uid, u.name, s.expires_at FROM sessions s JOIN users u ON u.uid = s.uid "
    "WHERE s.token_hash = ?1 AND s.expires_at > ?2";
constexpr storage::Dollars kFindSessionPg(kFindSessionText);
constexpr storage::Sql kFindSession = {"tarn_session_find", kFindSessionText, kFindSessionPg.text};

constexpr char kDeleteSessionText[] = "DELETE FROM sessions WHERE token_hash = ?1";
constexpr storage::Dollars kDeleteSessionPg(kDeleteSessionText);
constexpr storage::Sql kDeleteSession = {"tarn_session_delete", kDeleteSessionText,
                                         kDeleteSessionPg.text};

}  // namespace

// Locals are destroyed in reverse order, so declaring the link before the statement keeps the
// connection held until the statement is done with it. The other methods here depend on the same
// order.
Result<std::vector<User>> CommonUserRows::ListUsers() {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  std::vector<User> users;
  storage::Statement list = link.Run(kListUsers);
  while (list.Next())
    users.push_back(User{static_cast<unsigned int>(list.ColumnInt64(0)), list.ColumnText(1),
                         list.ColumnInt64(2) != 0});
  // Next() also returns false when a step fails midway, so without this check a cut-off list would
  // pass for a complete one.
  if (!list.ok()) return Failed("cannot list users", link);
  return users;
}

Result<int64_t> CommonUserRows::CountUsers() {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement count = link.Run(kCountUsers);
  // COUNT(*) yields one row even for an empty table, so a missing row here can only be a failure.
  if (!count.Next()) return Failed("cannot count users", link);
  return count.ColumnInt64(0);
}

Result<StoredUser> CommonUserRows::FindUser(std::string_view name) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement find = link.Run(kFindUser);
  if (!find.Text(name).Next()) {
    // Only a clean end of the rows means that the name is unknown. CheckPassword goes on with its
    // dummy hash on NotFound but returns other errors at once, so the two must stay apart.
    if (!find.ok()) return Failed("cannot find the user", link);
    return Status::NotFound("no such user");
  }
  return StoredUser{static_cast<unsigned int>(find.ColumnInt64(0)), find.ColumnText(1)};
}

Status CommonUserRows::SetOperator(std::string_view name, bool is_operator) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement set = link.Run(kSetOperator);
  if (!set.Text(name).Int(is_operator ? 1 : 0).Execute()) {
    return Failed("cannot change the user's role", link);
  }
  // An UPDATE counts the rows it matched, even when the value stays the same. Granting the role to
  // someone who already has it is therefore Ok, and zero changes means no such name.
  return set.changes() > 0 ? Status::Ok() : Status::NotFound("no such user");
}

Result<bool> CommonUserRows::IsOperator(unsigned int uid) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement find = link.Run(kIsOperator);
  if (!find.Int(uid).Next()) {
    if (!find.ok()) return Failed("cannot read the user's role", link);
    return Status::NotFound("no such user");
  }
  return find.ColumnInt64(0) != 0;
}

// Ids without a user are simply absent from the map, and a repeated id gives one entry. An empty
// list is answered without taking a connection.
Result<std::map<unsigned int, std::string>> CommonUserRows::NamesOf(
    const std::vector<unsigned int>& uids) {
  std::map<unsigned int, std::string> names;
  if (uids.empty()) return names;
  std::string ids = "[";
  // The text holds only the bracket, size 1, before the first id, so that id gets no comma: 7 and
  // 12 give [7,12]. Only decimal digits go in, so nothing needs JSON escaping.
  for (unsigned int uid : uids) ids += (ids.size() > 1 ? "," : "") + std::to_string(uid);
  ids += "]";
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement find = link.Run(kNamesOf);
  find.Text(ids);
  while (find.Next()) names[static_cast<unsigned int>(find.ColumnInt64(0))] = find.ColumnText(1);
  if (!find.ok()) return Failed("cannot read user names", link);
  return names;
}

Result<Session> CommonUserRows::FindSession(std::string_view token_hash, int64_t now) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement find = link.Run(kFindSession);
  // The hash is raw bytes, which may include zeros or invalid UTF-8, so it is bound as a blob and
  // not as text.
  if (!find.Blob(token_hash).Int(now).Next()) {
    if (!find.ok()) return Failed("cannot find the session", link);
    return Status::NotFound("no such session");
  }
  return Session{static_cast<unsigned int>(find.ColumnInt64(0)), find.ColumnText(1),
                 find.ColumnInt64(2)};
}

Status CommonUserRows::DeleteSession(std::string_view token_hash) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement remove = link.Run(kDeleteSession);
  if (!remove.Blob(token_hash).Execute()) return Failed("cannot end the session", link);
  // The statement does not look at the expiry, so an expired session that is still stored is
  // deleted with Ok. Deleting it a second time gives NotFound.
  return remove.changes() > 0 ? Status::Ok() : Status::NotFound("no such session");
}

Status CommonUserRows::Unreachable() const {
  return Status::Unavailable(
      (rows_.is_sqlite() ? "cannot open the user database " : "cannot reach the user database ") +
      rows_.name());
}

// The chain order is the parameter numbering, so a change here must be matched in the statements
// that bind through it.
void CommonUserRows::BindLinkState(storage::Statement& st, std::string_view state_hash,
                                   const LinkStateRow& row) {
  st.Blob(state_hash)
      .Text(row.social_type)
      .Int(row.uid)
      .Blob(row.session_hash)
      .Blob(row.binding_hash)
      .Text(row.redirect_uri)
      .Int(row.expires_at);
}

// The state hash is not among the columns, so each index is two below the parameter number in
// BindLinkState: social_type is parameter 2 but column 0.
LinkStateRow CommonUserRows::ReadLinkState(const storage::Statement& st) {
  return LinkStateRow{st.ColumnText(0), static_cast<unsigned int>(st.ColumnInt64(1)),
                      st.ColumnBlob(2), st.ColumnBlob(3),
                      st.ColumnText(4), st.ColumnInt64(5)};
}

// The reason is read from the link, so callers pass the one their statement ran on, while they
// still hold it.
Status CommonUserRows::Failed(const char* what, const storage::Link& link) {
  return Status::Failed(std::string(what) + ": " + link.error());
}

Result<std::unique_ptr<UserRows>> OpenUserRows(const std::string& database,
                                               const storage::DatabaseSettings& settings) {
  // SQLite: the sessions of a removed user go with it (ON DELETE CASCADE).
  const storage::Schema schema{.component = "host",
                               .sqlite = SqliteUserMigrations(),
                               .postgres = PgUserMigrations(),
                               .sqlite_connection_setup = "PRAGMA foreign_keys = ON"};
  // SQLite keeps the foreign_keys setting per connection and not in the file, which is why the
  // schema passes it as connection setup: a connection without it would leave a removed user's
  // sessions behind.
  Result<std::unique_ptr<UserRows>> rows = storage::OpenEngine<std::unique_ptr<UserRows>>(
      database, settings, schema, true, SqliteUserRows, PgUserRows);
  if (!rows.ok())
    return Status::Failed("cannot open the user database: " + rows.status().message());
  return rows;
}

}  // namespace tarn::host
