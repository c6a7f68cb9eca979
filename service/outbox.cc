/*
 * Appends sent messages to the SQLite outbox table and reads them back in id order. Each call
 * borrows a connection for its own duration and reports any database failure through its return
 * value.
 */
#include "service/outbox.h"

#include <chrono>

namespace tarn::service {

bool Outbox::Record(OutboxMessage& message) {
  // Stamped before anything can fail, so sent_at changes even when the call returns false.
  message.sent_at = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  Database::Lease connection = database_->Acquire();
  if (!connection) return false;
  Statement st = connection->Prepare(
      "INSERT INTO outbox (social_type, uid, from_id, to_id, message, links, sent_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) RETURNING id");
  if (!st.valid() || !st.BindText(1, message.social_type) || !st.BindInt64(2, message.uid) ||
      !st.BindText(3, message.from) || !st.BindText(4, message.to) ||
      !st.BindText(5, message.message) || !st.BindText(6, message.links) ||
      !st.BindInt64(7, message.sent_at)) {
    return false;
  }
  if (st.Step() != SQLITE_ROW) return false;
  message.id = st.ColumnInt64(0);
  // RETURNING yields its row before the statement is finished. The second step runs it to
  // completion, which is when an autocommit insert is committed, so id counts only if this returns
  // true.
  return st.Step() == SQLITE_DONE;
}

std::optional<std::vector<OutboxMessage>> Outbox::List() {
  Database::Lease connection = database_->Acquire();
  if (!connection) return std::nullopt;
  Statement st = connection->Prepare(
      "SELECT id, social_type, uid, from_id, to_id, message, links, sent_at FROM outbox "
      "ORDER BY id");
  if (!st.valid()) return std::nullopt;
  std::vector<OutboxMessage> messages;
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) {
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
  // The loop also ends on an error; returning nullopt then keeps a cut-off list from passing as
  // complete.
  if (rc != SQLITE_DONE) return std::nullopt;
  return messages;
}

}  // namespace tarn::service
