/*
 * Runs the token, unlink, audit, outbox and refresh-count statements that the SQLite and
 * PostgreSQL engines share. A public call takes a link from rows_, answers Unreachable() if it
 * gets none, binds parameters by number, and reads the rows by column position, so the SQL text,
 * the bind order and the readers have to change together. Next() returns false both at the end of
 * the rows and on a failure, which is why ok() is asked afterwards. Helpers that take a link, such
 * as SaveRow, InsertRecords and PurgeRows, run on the caller's, so an engine can put several of
 * them in one transaction. Writes whose outcome goes through Wrote() also set out_of_space_ when
 * the disk is full.
 */
#include "service/store/rows_engine.h"

#include <algorithm>
#include <chrono>

#include "service/store/event_rows.h"

namespace tarn::service {
namespace {

// The statements of the calls below. One text where the dialects agree
// (TARN_SAME_SQL), two where they do not.

TARN_SAME_SQL(kFindToken, "tarn_token_find",
              "SELECT " TARN_TOKEN_COLUMNS " FROM tokens WHERE uid = ?1 AND social_type = ?2");
TARN_SAME_SQL(kListTokens, "tarn_token_list",
              "SELECT " TARN_TOKEN_COLUMNS " FROM tokens WHERE uid = ?1 ORDER BY social_type");
TARN_SAME_SQL(kCountByKey, "tarn_token_count_by_key",
              "SELECT key_id, count(*) FROM tokens GROUP BY key_id");
// Pages by key rather than by offset: the row comparison resumes strictly after the last (uid,
// social_type) seen, so records changed between pages shift nothing. After (7, 'b') come (7, 'c')
// and (8, 'a'), but not (7, 'b') again. The second parameter picks the records sealed by the key
// (1) or by any other (0); PostgreSQL does not compare a boolean with an integer, hence its ($2 =
// 1).
constexpr storage::Sql kListSealed = {
    "tarn_token_list_sealed",
    "SELECT " TARN_TOKEN_COLUMNS
    " FROM tokens WHERE (key_id = ?1) = ?2 AND (uid, social_type) > (?3, ?4) "
    "ORDER BY uid, social_type LIMIT ?5",
    "SELECT " TARN_TOKEN_COLUMNS
    " FROM tokens WHERE (key_id = $1) = ($2 = 1) AND (uid, social_type) > ($3, $4) "
    "ORDER BY uid, social_type LIMIT $5"};
// A compare-and-swap: the row changes only while it still holds the key id and both sealed values
// the caller read. A token saved or renewed in the meantime is therefore not overwritten by a
// resealed copy of the old one.
TARN_SAME_SQL(kResealToken, "tarn_token_reseal",
              "UPDATE tokens SET key_id = ?3, access_token = ?4, refresh_token = ?5 "
              "WHERE uid = ?1 AND social_type = ?2 AND key_id = ?6 AND access_token = ?7 "
              "AND refresh_token = ?8");
// A record counts as idle by the later of its two times. SQLite's max() with two arguments works
// within a row, while PostgreSQL's max() is an aggregate over rows, so that text needs GREATEST.
constexpr storage::Sql kListIdle = {
    "tarn_token_idle",
    "SELECT " TARN_TOKEN_COLUMNS " FROM tokens WHERE max(stored_at, used_at) <= ?1",
    "SELECT " TARN_TOKEN_COLUMNS " FROM tokens WHERE GREATEST(stored_at, used_at) <= $1"};
// Both bounds are exclusive and the soonest to expire comes first, so a small limit takes the most
// urgent. Marked records are left out. The parameters are numbered before, limit, after, which is
// the order ListExpiring binds them in.
TARN_SAME_SQL(kListExpiring, "tarn_token_expiring",
              "SELECT " TARN_TOKEN_COLUMNS
              " FROM tokens WHERE expires_at > ?3 AND expires_at < ?1 AND attention_code = 0 "
              "ORDER BY expires_at LIMIT ?2");
// A record marked already keeps the time it was first marked.
TARN_SAME_SQL(
    kMarkToken, "tarn_token_mark",
    "UPDATE tokens SET attention_code = ?4, attention_status = ?5, attention_detail = ?6, "
    "attention_at = CASE WHEN attention_code = 0 THEN ?7 ELSE attention_at END "
    "WHERE uid = ?1 AND social_type = ?2 AND stored_at = ?3");
// The last condition makes the stamp coarse: a record used recently matches no row, which spares
// the write and, on PostgreSQL, the change notice its update trigger would send.
TARN_SAME_SQL(
    kTouchToken, "tarn_token_touch",
    "UPDATE tokens SET used_at = ?3 WHERE uid = ?1 AND social_type = ?2 AND used_at < ?4");
TARN_SAME_SQL(kDeleteToken, "tarn_token_delete",
              "DELETE FROM tokens WHERE uid = ?1 AND social_type = ?2");
// A renewal keeps the account's name and link time and clears any mark.
TARN_SAME_SQL(kFinishRefresh, "tarn_token_finish_refresh",
              "UPDATE tokens SET access_token = ?4, refresh_token = ?5, stored_at = ?6, "
              "used_at = ?6, expires_at = ?7, attention_code = 0, attention_status = 0, "
              "attention_detail = '', refresh_owner = '', refresh_until = 0, refresh_error = 0, "
              "key_id = ?8 WHERE uid = ?1 AND social_type = ?2 AND refresh_owner = ?3");
// SQLite's lease is timed by this host's clock (one host uses the file),
// PostgreSQL's by the server's, so that the hosts' clocks need not agree.
constexpr storage::Sql kFailRefresh = {
    "tarn_token_fail_refresh",
    "UPDATE tokens SET refresh_error = ?4, refresh_until = ?5 "
    "WHERE uid = ?1 AND social_type = ?2 AND refresh_owner = ?3",
    "UPDATE tokens SET refresh_error = $4, "
    "refresh_until = (extract(epoch FROM clock_timestamp()) * 1000)::bigint + $5::bigint "
    "WHERE uid = $1 AND social_type = $2 AND refresh_owner = $3"};
TARN_SAME_SQL(kInsertUnlink, "tarn_unlink_record",
              "INSERT INTO unlinks (uid, social_type, unlinked_at, revocation, access_token, "
              "refresh_token, attempts, next_attempt_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
              "RETURNING id");
// The sealed tokens are replaced by empty blobs, since a history needs none of them, yet their two
// columns stay so that ReadUnlinks finds its nine columns in place. The id settles the order of
// unlinks made at the same time.
constexpr storage::Sql kListUnlinks = {
    "tarn_unlink_list",
    "SELECT id, uid, social_type, unlinked_at, revocation, X'', X'', attempts, "
    "next_attempt_at FROM unlinks WHERE uid = ?1 AND unlinked_at >= ?2 "
    "ORDER BY unlinked_at DESC, id DESC",
    "SELECT id, uid, social_type, unlinked_at, revocation, '\\x'::bytea, '\\x'::bytea, attempts, "
    "next_attempt_at FROM unlinks WHERE uid = $1 AND unlinked_at >= $2 "
    "ORDER BY unlinked_at DESC, id DESC"};
// Limited to pending rows because kUpdateUnlink empties the tokens of a settled one; without the
// condition a late reseal would put them back.
TARN_SAME_SQL(kResealUnlink, "tarn_unlink_reseal",
              "UPDATE unlinks SET access_token = ?2, refresh_token = ?3 "
              "WHERE id = ?1 AND revocation = 'pending'");
// A pending row is kept whatever its age, as it holds the sealed tokens that the revocation still
// has to use.
TARN_SAME_SQL(kPruneUnlinks, "tarn_unlink_prune",
              "DELETE FROM unlinks WHERE unlinked_at < ?1 AND revocation != 'pending'");
// The longest overdue come first, so that under a limit no row is held back by ones that fell due
// later. Unlike the lists, this one reads the sealed tokens.
TARN_SAME_SQL(kDueRevocations, "tarn_unlink_due",
              "SELECT id, uid, social_type, unlinked_at, revocation, access_token, refresh_token, "
              "attempts, next_attempt_at FROM unlinks WHERE revocation = 'pending' AND "
              "next_attempt_at <= ?1 ORDER BY next_attempt_at LIMIT ?2");
// A missing uid is bound NULL.
TARN_SAME_SQL(kInsertAudit, "tarn_account_audit_insert",
              "INSERT INTO account_audit (time_us, uid, user_name, network, action, outcome, "
              "request_id, client) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
// An empty name lists everybody's rows. Otherwise a row matches by its name or, if it carries
// none, by its uid; with ?4 bound NULL that comparison is never true, so nameless rows then stay
// out. The limit is ?3 and the uid ?4, whatever their order in the text.
TARN_SAME_SQL(kListAudit, "tarn_account_audit_list",
              "SELECT time_us, uid, user_name, network, action, outcome, request_id, client "
              "FROM account_audit WHERE time_us >= ?1 AND "
              "(?2 = '' OR user_name = ?2 OR (user_name = '' AND uid = ?4)) ORDER BY id LIMIT ?3");
// --- The operator's view. The counts read the indexes by network and the
// few unsettled unlinks; the attention list pages through its own partial
// index by key (negative uid: every user).
TARN_SAME_SQL(kCountRecords, "tarn_admin_count_records",
              "SELECT social_type, count(*), "
              "sum(CASE WHEN attention_code <> 0 THEN 1 ELSE 0 END) "
              "FROM tokens GROUP BY social_type ORDER BY social_type");
// Gives up to two rows for a network, one for each state, in no set order; CountNetworks looks up
// the network for each row.
TARN_SAME_SQL(kCountUnsettled, "tarn_admin_count_unsettled",
              "SELECT social_type, revocation, count(*) FROM unlinks "
              "WHERE revocation IN ('pending', 'failed') GROUP BY social_type, revocation");
// The three-part key makes the order total, so records marked in the same second are neither
// skipped nor repeated between pages. The first page starts from a key below every record's.
TARN_SAME_SQL(kListAttention, "tarn_admin_attention",
              "SELECT uid, social_type, attention_at, attention_code, attention_status, "
              "attention_detail FROM tokens WHERE attention_code <> 0 AND "
              "(attention_at, uid, social_type) > (?1, ?2, ?3) AND (?4 < 0 OR uid = ?4) "
              "ORDER BY attention_at, uid, social_type LIMIT ?5");
// Pages backwards, newest first: pass the lowest id of one page to get the next, or 0 to start. A
// negative uid means every user. The tokens are blanked as in kListUnlinks.
constexpr storage::Sql kListUnsettled = {
    "tarn_admin_unsettled",
    "SELECT id, uid, social_type, unlinked_at, revocation, X'', X'', attempts, "
    "next_attempt_at FROM unlinks WHERE revocation IN ('pending', 'failed') AND "
    "(?1 = 0 OR id < ?1) AND (?2 < 0 OR uid = ?2) ORDER BY id DESC LIMIT ?3",
    "SELECT id, uid, social_type, unlinked_at, revocation, '\\x'::bytea, '\\x'::bytea, attempts, "
    "next_attempt_at FROM unlinks WHERE revocation IN ('pending', 'failed') AND "
    "($1 = 0 OR id < $1) AND ($2 < 0 OR uid = $2) ORDER BY id DESC LIMIT $3"};
TARN_SAME_SQL(kFindUnlink, "tarn_admin_find_unlink",
              "SELECT id, uid, social_type, unlinked_at, revocation, access_token, refresh_token, "
              "attempts, next_attempt_at FROM unlinks WHERE id = ?1");
// Renewals per network and hour: one small row each, added to in place.
TARN_SAME_SQL(kCountRefresh, "tarn_admin_count_refresh",
              "INSERT INTO refresh_counts (social_type, hour, ok, failed) VALUES (?1, ?2, ?3, ?4) "
              "ON CONFLICT (social_type, hour) DO UPDATE SET ok = refresh_counts.ok + excluded.ok, "
              "failed = refresh_counts.failed + excluded.failed");
TARN_SAME_SQL(kListRefreshCounts, "tarn_admin_refresh_counts",
              "SELECT social_type, hour, ok, failed FROM refresh_counts WHERE hour >= ?1 "
              "ORDER BY social_type, hour");
TARN_SAME_SQL(kPruneRefreshCounts, "tarn_admin_prune_refresh_counts",
              "DELETE FROM refresh_counts WHERE hour < ?1");
// --- End of the operator's view.
TARN_SAME_SQL(kRecordMessage, "tarn_outbox_record",
              "INSERT INTO outbox (social_type, uid, from_id, to_id, message, links, sent_at) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) RETURNING id");
TARN_SAME_SQL(kListMessages, "tarn_outbox_list",
              "SELECT id, social_type, uid, from_id, to_id, message, links, sent_at FROM outbox "
              "ORDER BY id");

// A save clears any mark and ends any refresh lease: the token is new.
TARN_SAME_SQL(kSaveToken, "tarn_token_save", TARN_SAVE_TOKEN("?"));
// The sealed tokens are erased in the same statement that takes the row out of 'pending', so a
// settled unlink never keeps them. ?2 is the new state, while access_token and refresh_token on
// the right-hand side are the values before the update.
constexpr storage::Sql kUpdateUnlink = {
    "tarn_unlink_update",
    "UPDATE unlinks SET revocation = ?2, attempts = ?3, next_attempt_at = ?4, "
    "access_token = CASE WHEN ?2 = 'pending' THEN access_token ELSE X'' END, "
    "refresh_token = CASE WHEN ?2 = 'pending' THEN refresh_token ELSE X'' END "
    "WHERE id = ?1",
    "UPDATE unlinks SET revocation = $2, attempts = $3, next_attempt_at = $4, "
    "access_token = CASE WHEN $2 = 'pending' THEN access_token ELSE '\\x'::bytea END, "
    "refresh_token = CASE WHEN $2 = 'pending' THEN refresh_token ELSE '\\x'::bytea END "
    "WHERE id = $1"};
// An empty social_type removes all the user's records. RETURNING names each network actually
// deleted, which PurgeRows needs for its audit rows and events.
TARN_SAME_SQL(kPurgeTokens, "tarn_token_purge",
              "DELETE FROM tokens WHERE uid = ?1 AND (?2 = '' OR social_type = ?2) "
              "RETURNING social_type");

// Used for the SQLite lease in FailRefresh. It is wall-clock time and not a steady clock, because
// the value is stored and has to keep its meaning after a restart.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads the rest of a statement that selects TARN_TOKEN_COLUMNS. No rows gives an empty list, not
// an error.
Result<std::vector<SealedToken>> ReadTokens(storage::Statement& st) {
  std::vector<SealedToken> out;
  while (st.Next()) {
    SealedToken token;
    ReadToken(st, &token);
    out.push_back(std::move(token));
  }
  // The loop also ends when a step fails, so without this check a list cut short would pass for a
  // complete one.
  if (!st.ok()) return Status::Failed("the token database failed");
  return out;
}

// Shared by kListUnlinks, kListUnsettled, kDueRevocations and kFindUnlink, which must all select
// the same nine columns in this order. Rows from the first two come back with empty sealed tokens
// and so cannot be used to revoke anything.
Result<std::vector<UnlinkRow>> ReadUnlinks(storage::Statement& st) {
  std::vector<UnlinkRow> out;
  while (st.Next()) {
    UnlinkRow row;
    row.id = st.ColumnInt64(0);
    row.uid = static_cast<unsigned int>(st.ColumnInt64(1));
    row.social_type = st.ColumnText(2);
    row.at = st.ColumnInt64(3);
    row.revocation = RevocationOf(st.ColumnText(4));
    row.access_sealed = st.ColumnBlob(5);
    row.refresh_sealed = st.ColumnBlob(6);
    row.attempts = static_cast<int>(st.ColumnInt64(7));
    row.next_attempt_at = st.ColumnInt64(8);
    out.push_back(std::move(row));
  }
  if (!st.ok()) return Status::Failed("the token database failed");
  return out;
}

}  // namespace

// Reads columns 0 to 13 by position, so it has to follow the order of TARN_TOKEN_COLUMNS. The time
// of the mark is not among them: attention.since keeps whatever value it had.
void ReadToken(const storage::Statement& st, SealedToken* out) {
  out->uid = static_cast<unsigned int>(st.ColumnInt64(0));
  out->social_type = st.ColumnText(1);
  out->social_id = st.ColumnText(2);
  out->access_sealed = st.ColumnBlob(3);
  out->refresh_sealed = st.ColumnBlob(4);
  out->stored_at = st.ColumnInt64(5);
  out->used_at = st.ColumnInt64(6);
  out->name = st.ColumnText(7);
  out->linked_at = st.ColumnInt64(8);
  out->expires_at = st.ColumnInt64(9);
  out->attention.code = static_cast<int>(st.ColumnInt64(10));
  out->attention.status = static_cast<int>(st.ColumnInt64(11));
  out->attention.detail = st.ColumnText(12);
  out->key_id = st.ColumnText(13);
}

// Reads a claim's row: the token's columns, then whether the lease was taken, the last error, and
// the milliseconds still to wait. A lease that runs until 5000, asked for at 3200, gives 0, the
// stored error and 1800. A claim that lost a race can show a wait of zero or less, because it
// reads the row as it was before the winner's update.
ClaimedRecord ReadClaim(const storage::Statement& st) {
  ClaimedRecord found;
  ReadToken(st, &found.token);
  found.claim.taken = st.ColumnInt64(kTokenColumns) == 1;
  found.claim.failed_with = static_cast<int>(st.ColumnInt64(kTokenColumns + 1));
  found.claim.wait_ms = st.ColumnInt64(kTokenColumns + 2);
  return found;
}

Status RowsEngine::Unreachable() const {
  return Status::Unavailable(rows_.is_sqlite() ? "cannot open the token database"
                                               : "cannot reach the token database");
}

// Turns a finished statement into a status. A full disk is told apart from other failures and
// remembered in out_of_space_, which makes PostgreSQL's Probe() try a real write before it reports
// the store ready again. Relaxed order is enough as the flag guards no other data.
Status RowsEngine::Wrote(const storage::Statement& st) {
  if (st.ok()) return Status::Ok();
  if (!st.OutOfSpace()) return Failed();
  out_of_space_.store(true, std::memory_order_relaxed);
  return NoSpace();
}

// Writes the audit rows and then the events that belong to a change, stopping at the first
// failure. Call it inside the transaction of that change, so that a failure here takes the change
// back too. With no records it does nothing and answers Ok.
Status RowsEngine::InsertRecords(storage::Link& link, const ChangeRecords& with, bool replaced,
                                 bool was_marked) {
  for (const AccountAuditRow& row : with.audit) {
    // Only a save is renamed when it replaced a record; rows with any other action keep theirs,
    // even if `replaced` is true.
    const bool save = row.action == kSaveAction;
    storage::Statement st = link.Run(kInsertAudit);
    st.Int(row.time_us);
    if (row.uid) {
      st.Int(int64_t{*row.uid});
    } else {
      // NULL keeps an entry without a user distinct from one for uid 0, and ListAudit reads it
      // back as unset.
      st.Null();
    }
    st.Text(row.user_name)
        .Text(row.network)
        .Text(save && replaced ? kReplaceAction : row.action)
        .Text(row.outcome)
        .Text(row.request_id)
        .Text(row.client);
    if (!st.Execute()) return Wrote(st);
  }
  for (const EventRow& event : with.events) {
    // An event whose condition does not hold is skipped without an error. On PostgreSQL's
    // single-statement save the same choice is made in SQL, by kSaveTokenEvented, so the two must
    // agree.
    if (!EventApplies(event.when, replaced, was_marked)) continue;
    if (storage::Statement st = InsertEvent(link, event); !st.ok()) return Wrote(st);
  }
  return Status::Ok();
}

// Binds parameters 1 to 8 in the order that both kInsertUnlink and PostgreSQL's kUnlinkToken use;
// the latter's caller binds two more after these.
void RowsEngine::BindUnlink(storage::Statement& st, const UnlinkRow& row) {
  st.Int(row.uid)
      .Text(row.social_type)
      .Int(row.at)
      .Text(RevocationName(row.revocation))
      .Blob(row.access_sealed)
      .Blob(row.refresh_sealed)
      .Int(row.attempts)
      .Int(row.next_attempt_at);
}

// Inserts the row and fills in the id the database gave it. The id is to be used only if this
// returns true.
bool RowsEngine::InsertUnlink(storage::Link& link, UnlinkRow& row) {
  storage::Statement st = link.Run(kInsertUnlink);
  BindUnlink(st, row);
  if (!st.Next()) return false;
  row.id = st.ColumnInt64(0);
  // The second Next() expects no further row and runs the statement to its end. In SQLite an
  // implicit transaction commits only when its statement finishes, so an error in the commit
  // appears here and not at the first row.
  return !st.Next() && st.ok();
}

// Binds parameters 1 to 10 of TARN_SAVE_TOKEN. The audited saves go on from 11, so a parameter
// added here moves all of theirs.
void RowsEngine::BindSave(storage::Statement& st, const SealedToken& token) {
  st.Int(token.uid)
      .Text(token.social_type)
      .Text(token.social_id)
      .Blob(token.access_sealed)
      .Blob(token.refresh_sealed)
      .Int(token.stored_at)
      .Text(token.name)
      .Int(token.linked_at)
      .Int(token.expires_at)
      .Text(token.key_id);
}

Status RowsEngine::SaveRow(storage::Link& link, const SealedToken& token) {
  storage::Statement st = link.Run(kSaveToken);
  BindSave(st, token);
  st.Execute();
  return Wrote(st);
}

// Stores the state, attempt count and next attempt time; the sealed values in `row` are not
// written. An id that matches no record still answers Ok, since the number of changed rows is not
// looked at.
Status RowsEngine::UpdateUnlinkRow(storage::Link& link, const UnlinkRow& row) {
  storage::Statement st = link.Run(kUpdateUnlink);
  st.Int(row.id)
      .Text(RevocationName(row.revocation))
      .Int(row.attempts)
      .Int(row.next_attempt_at)
      .Execute();
  return Wrote(st);
}

// Deletes first and then builds the records from the networks the database says it removed, so the
// trail names just those. `removed` must be empty on entry, because every name in it gets a
// record. The caller supplies the transaction, and must discard `removed` if that fails.
Status RowsEngine::PurgeRows(storage::Link& link, unsigned int uid, const std::string& social_type,
                             const std::optional<AccountAuditRow>& each,
                             const std::function<std::vector<EventRow>(const std::string&)>& events,
                             std::vector<std::string>* removed) {
  {
    // The inner block ends this statement before InsertRecords runs others on the same link.
    storage::Statement st = link.Run(kPurgeTokens);
    st.Int(uid).Text(social_type);
    while (st.Next()) removed->push_back(st.ColumnText(0));
    if (!st.ok()) return Wrote(st);
  }
  ChangeRecords with;
  // For removed networks "a" and "b" this makes two audit rows, each a copy of `each` with its
  // network filled in, and calls events("a") and events("b"); the call below with an empty name
  // then adds the events for the purge as a whole.
  for (const std::string& network : *removed) {
    if (each) {
      with.audit.push_back(*each);
      with.audit.back().network = network;
    }
    if (events) {
      for (EventRow& event : events(network)) with.events.push_back(std::move(event));
    }
  }
  // Runs once even when nothing was removed, so a purge that found no records can still be
  // announced.
  if (events) {
    for (EventRow& event : events("")) with.events.push_back(std::move(event));
  }
  return InsertRecords(link, with);
}

Result<SealedToken> RowsEngine::FindToken(unsigned int uid, const std::string& social_type) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement st = link.Run(kFindToken);
  // No row and a failed query both end in false; ok() separates them, so that an outage is not
  // mistaken for an account that was never linked.
  if (!st.Int(uid).Text(social_type).Next()) return st.ok() ? NoRecord() : Failed();
  SealedToken found;
  ReadToken(st, &found);
  return found;
}

Result<std::vector<SealedToken>> RowsEngine::ListTokens(unsigned int uid) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement st = link.Run(kListTokens);
  st.Int(uid);
  return ReadTokens(st);
}

Result<std::map<std::string, int64_t>> RowsEngine::CountByKey() {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement st = link.Run(kCountByKey);
  std::map<std::string, int64_t> counts;
  while (st.Next()) counts[st.ColumnText(0)] = st.ColumnInt64(1);
  if (!st.ok()) return Failed();
  return counts;
}

// `sealed_by` true lists the records under key_id, false those under any other key. Pass the uid
// and type of the last record returned to get the next page.
Result<std::vector<SealedToken>> RowsEngine::ListSealed(const std::string& key_id, bool sealed_by,
                                                        unsigned int after_uid,
                                                        const std::string& after_type, int limit) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement st = link.Run(kListSealed);
  st.Text(key_id).Int(sealed_by ? 1 : 0).Int(after_uid).Text(after_type).Int(limit);
  return ReadTokens(st);
}

// Replaces a record's sealed values only if it is still exactly `before`. NoRecord() therefore
// means either that the record is gone or that it changed since it was read.
Status RowsEngine::ResealToken(const SealedToken& before, const SealedToken& after) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement st = link.Run(kResealToken);
  st.Int(before.uid)
      .Text(before.social_type)
      .Text(after.key_id)
      .Blob(after.access_sealed)
      .Blob(after.refresh_sealed)
      .Text(before.key_id)
      .Blob(before.access_sealed)
      .Blob(before.refresh_sealed);
  if (!st.Execute()) return Failed();
  return st.changes() > 0 ? Status::Ok() : NoRecord();
}

Result<std::vector<SealedToken>> RowsEngine::ListIdle(int64_t cutoff) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement st = link.Run(kListIdle);
  st.Int(cutoff);
  return ReadTokens(st);
}

Result<std::vector<SealedToken>> RowsEngine::ListExpiring(int64_t after, int64_t before,
                                                          int limit) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement st = link.Run(kListExpiring);
  st.Int(before).Int(limit).Int(after);
  return ReadTokens(st);
}

// The mark goes only to the token the caller saw, known by its stored_at: if the record was saved
// or renewed since with another time, the mark matches nothing and the new token stays unmarked.
// That case answers Ok, and none of the records in `with` is written.
Status RowsEngine::MarkToken(unsigned int uid, const std::string& social_type, int64_t stored_at,
                             const Attention& attention, const ChangeRecords& with) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  auto mark = [&]() -> Status {
    storage::Statement st = link.Run(kMarkToken);
    // A `since` of 0 means now, in seconds. Either value takes effect only on a record not marked
    // before.
    st.Int(uid)
        .Text(social_type)
        .Int(stored_at)
        .Int(attention.code)
        .Int(attention.status)
        .Text(attention.detail)
        .Int(attention.since != 0 ? attention.since
                                  : std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count())
        .Execute();
    // Covers two cases: a failure, which Wrote() names, and an update that matched no row, for
    // which it returns Ok before any audit row or event is inserted.
    if (!st.ok() || st.changes() == 0) return Wrote(st);
    return InsertRecords(link, with);
  };
  // With nothing to write beside it, the single update is atomic by itself and needs no
  // transaction.
  if (with.empty()) return mark();
  const Status done = link.InTransaction(mark);
  // Only the full-disk status passes through as it is, recognised by its message; every other
  // failure becomes Failed().
  if (done.ok() || done.message() == NoSpace().message()) return done;
  return Failed();
}

// Merges two queries into one list, ordered by network: the token counts first, then the unsettled
// revocations added to them.
Result<std::vector<NetworkCounts>> RowsEngine::CountNetworks() {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  std::vector<NetworkCounts> counts;
  {
    // Kept in its own block so that this statement is finished before the next one runs on the
    // link.
    storage::Statement records = link.Run(kCountRecords);
    while (records.Next()) {
      counts.push_back(
          NetworkCounts{records.ColumnText(0), records.ColumnInt64(1), records.ColumnInt64(2)});
    }
    if (!records.ok()) return Failed();
  }
  storage::Statement unsettled = link.Run(kCountUnsettled);
  while (unsettled.Next()) {
    const std::string network = unsettled.ColumnText(0);
    auto found = std::find_if(counts.begin(), counts.end(),
                              [&](const NetworkCounts& c) { return c.social_type == network; });
    // A network can have unsettled unlinks and no token records left. It then gets an entry with
    // zero counts at its place in the order: "b" goes between "a" and "c". The search relies on
    // `counts` being sorted, as kCountRecords returns it.
    if (found == counts.end()) {
      found = counts.insert(std::upper_bound(counts.begin(), counts.end(), network,
                                             [](const std::string& name, const NetworkCounts& c) {
                                               return name < c.social_type;
                                             }),
                            NetworkCounts{network});
    }
    (unsettled.ColumnText(1) == "pending" ? found->revocations_pending
                                          : found->revocations_failed) = unsettled.ColumnInt64(2);
  }
  if (!unsettled.ok()) return Failed();
  return counts;
}

Result<std::vector<AttentionRow>> RowsEngine::ListAttention(const AttentionKey& after,
                                                            std::optional<unsigned int> uid,
                                                            int limit) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement st = link.Run(kListAttention);
  // Bound as the key to resume after, then the user or -1 for everyone, then the limit.
  st.Int(after.since)
      .Int(after.uid)
      .Text(after.social_type)
      .Int(uid ? static_cast<int64_t>(*uid) : -1)
      .Int(limit);
  std::vector<AttentionRow> rows;
  while (st.Next()) {
    AttentionRow row;
    row.uid = static_cast<unsigned int>(st.ColumnInt64(0));
    row.social_type = st.ColumnText(1);
    row.attention.since = st.ColumnInt64(2);
    row.attention.code = static_cast<int>(st.ColumnInt64(3));
    row.attention.status = static_cast<int>(st.ColumnInt64(4));
    row.attention.detail = st.ColumnText(5);
    rows.push_back(std::move(row));
  }
  if (!st.ok()) return Failed();
  return rows;
}

// Returns one unlink with its sealed tokens, which the lists for display leave empty.
Result<UnlinkRow> RowsEngine::FindUnlink(int64_t id) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement st = link.Run(kFindUnlink);
  st.Int(id);
  Result<std::vector<UnlinkRow>> rows = ReadUnlinks(st);
  // The status has to be checked first, as there is no list to look into when the query failed.
  if (!rows.ok()) return rows.status();
  if (rows->empty()) return NoRecord();
  return std::move(rows->front());
}

// Adds one renewal to the network's row for that hour, creating the row if there is none. With ok
// 4 and failed 1 stored, a failure binds 0 and 1 and leaves 4 and 2. The database does the adding,
// so concurrent calls lose no count.
Status RowsEngine::CountRefresh(const std::string& social_type, int64_t hour, bool ok) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement st = link.Run(kCountRefresh);
  st.Text(social_type).Int(hour).Int(ok ? 1 : 0).Int(ok ? 0 : 1).Execute();
  return Wrote(st);
}

Result<std::vector<RefreshCount>> RowsEngine::ListRefreshCounts(int64_t since_hour) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement st = link.Run(kListRefreshCounts);
  st.Int(since_hour);
  std::vector<RefreshCount> counts;
  while (st.Next()) {
    counts.push_back(
        RefreshCount{st.ColumnText(0), st.ColumnInt64(1), st.ColumnInt64(2), st.ColumnInt64(3)});
  }
  if (!st.ok()) return Failed();
  return counts;
}

Status RowsEngine::PruneRefreshCounts(int64_t before_hour) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement st = link.Run(kPruneRefreshCounts);
  st.Int(before_hour).Execute();
  return Wrote(st);
}

Result<std::vector<UnlinkRow>> RowsEngine::ListUnsettled(int64_t before_id,
                                                         std::optional<unsigned int> uid,
                                                         int limit) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement st = link.Run(kListUnsettled);
  st.Int(before_id).Int(uid ? static_cast<int64_t>(*uid) : -1).Int(limit);
  return ReadUnlinks(st);
}

// On success row.id holds the new id, which UpdateUnlink and ResealUnlink need later to find the
// row.
Status RowsEngine::RecordUnlink(UnlinkRow& row) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  return InsertUnlink(link, row) ? Status::Ok() : Failed();
}

Result<std::vector<UnlinkRow>> RowsEngine::ListUnlinks(unsigned int uid, int64_t since) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement st = link.Run(kListUnlinks);
  st.Int(uid).Int(since);
  return ReadUnlinks(st);
}

// An unlink settled in the meantime is left alone and still answers Ok: there are no tokens left
// in it to reseal.
Status RowsEngine::ResealUnlink(const UnlinkRow& row) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement st = link.Run(kResealUnlink);
  return st.Int(row.id).Blob(row.access_sealed).Blob(row.refresh_sealed).Execute() ? Status::Ok()
                                                                                   : Failed();
}

Status RowsEngine::PruneUnlinks(int64_t before) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement st = link.Run(kPruneUnlinks);
  return st.Int(before).Execute() ? Status::Ok() : Failed();
}

Result<std::vector<UnlinkRow>> RowsEngine::DueRevocations(int64_t now, int limit) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement st = link.Run(kDueRevocations);
  st.Int(now).Int(limit);
  return ReadUnlinks(st);
}

Status RowsEngine::DeleteToken(unsigned int uid, const std::string& social_type) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement st = link.Run(kDeleteToken);
  if (!st.Int(uid).Text(social_type).Execute()) return Failed();
  return st.changes() > 0 ? Status::Ok() : NoRecord();
}

// Moves used_at forward only if the stored stamp is more than kUseStampSeconds old. If that were
// 60, a stamp of 1000 would stay at now = 1060 and be replaced at 1061. Ok is also the answer when
// nothing was due or no record matched.
Status RowsEngine::TouchToken(unsigned int uid, const std::string& social_type, int64_t now) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement st = link.Run(kTouchToken);
  st.Int(uid).Text(social_type).Int(now).Int(now - kUseStampSeconds).Execute();
  return Wrote(st);
}

// Stores the renewed tokens if `owner` still holds the lease. The lease's end is not checked, so
// an owner that finishes late succeeds as long as nobody else has claimed or saved the record
// since.
Status RowsEngine::FinishRefresh(const SealedToken& token, const std::string& owner) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement st = link.Run(kFinishRefresh);
  st.Int(token.uid)
      .Text(token.social_type)
      .Text(owner)
      .Blob(token.access_sealed)
      .Blob(token.refresh_sealed)
      .Int(token.stored_at)
      .Int(token.expires_at)
      .Text(token.key_id);
  if (!st.Execute()) return Failed();
  // No changed row means the record is gone or the lease is no longer this owner's; the renewed
  // tokens were then not stored.
  return st.changes() > 0 ? Status::Ok() : NoRecord();
}

// Keeps the lease for hold_ms more instead of freeing it, with the error beside it. Until that
// time passes other claims are refused and read the error and the wait, which spaces out the
// attempts after a failure.
Status RowsEngine::FailRefresh(unsigned int uid, const std::string& social_type,
                               const std::string& owner, int error, int64_t hold_ms) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement st = link.Run(kFailRefresh);
  // The last value differs by engine: SQLite gets the end time and PostgreSQL the duration, to
  // which its server adds its own clock. With a hold of 3000 at 10000, SQLite is bound 13000 and
  // PostgreSQL 3000.
  st.Int(uid)
      .Text(social_type)
      .Text(owner)
      .Int(error)
      .Int(rows_.is_sqlite() ? NowMs() + hold_ms : hold_ms);
  return st.Execute() ? Status::Ok() : Failed();
}

Result<std::vector<AccountAuditRow>> RowsEngine::ListAudit(const AccountAuditQuery& query) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement st = link.Run(kListAudit);
  st.Int(query.since_us).Text(query.user_name).Int(query.limit);
  if (query.uid) {
    st.Int(int64_t{*query.uid});
  } else {
    st.Null();
  }
  std::vector<AccountAuditRow> rows;
  while (st.Next()) {
    AccountAuditRow row;
    row.time_us = st.ColumnInt64(0);
    // Tested first because a NULL must leave uid unset, not turn it into a user's number.
    if (!st.ColumnIsNull(1)) row.uid = static_cast<unsigned int>(st.ColumnInt64(1));
    row.user_name = st.ColumnText(2);
    row.network = st.ColumnText(3);
    row.action = st.ColumnText(4);
    row.outcome = st.ColumnText(5);
    row.request_id = st.ColumnText(6);
    row.client = st.ColumnText(7);
    rows.push_back(std::move(row));
  }
  if (!st.ok()) return Failed();
  return rows;
}

// Stores a message in the outbox and gives it the id of its row.
Status RowsEngine::RecordMessage(OutboxMessage& message) {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement st = link.Run(kRecordMessage);
  st.Text(message.social_type)
      .Int(message.uid)
      .Text(message.from)
      .Text(message.to)
      .Text(message.message)
      .Text(message.links)
      .Int(message.sent_at);
  // An insert that succeeds has to return its id, so no row without an error is a failure as well.
  // A real error goes to Wrote(), which notes a full disk.
  if (!st.Next()) return st.ok() ? Failed() : Wrote(st);
  message.id = st.ColumnInt64(0);
  // Runs the statement to its end, as InsertUnlink does, so that an error after the first row is
  // not reported as success.
  return !st.Next() && st.ok() ? Status::Ok() : Failed();
}

// Returns the whole outbox, in the order of the ids, with no limit or paging; the list is held in
// memory at once.
Result<std::vector<OutboxMessage>> RowsEngine::ListMessages() {
  storage::Link link = rows_.Acquire();
  if (!link) return Unreachable();
  storage::Statement st = link.Run(kListMessages);
  std::vector<OutboxMessage> messages;
  while (st.Next()) {
    OutboxMessage m;
    m.id = st.ColumnInt64(0);
    m.social_type = st.ColumnText(1);
    m.uid = static_cast<unsigned int>(st.ColumnInt64(2));
    m.from = st.ColumnText(3);
    m.to = st.ColumnText(4);
    m.message = st.ColumnText(5);
    m.links = st.ColumnText(6);
    m.sent_at = st.ColumnInt64(7);
    messages.push_back(std::move(m));
  }
  if (!st.ok()) return Failed();
  return messages;
}

}  // namespace tarn::service
