/*
 * Runs one prepared statement on either SQLite or PostgreSQL behind a single interface. A Link
 * picks the engine when it builds a Statement, which from then on branches on whether its SQLite
 * connection pointer is set. SQLite parameters are bound at once and rows are stepped from the
 * engine, while PostgreSQL parameters are collected, sent together on the first Next or Execute,
 * and rows are read from the stored result. So parameters must be complete before the first run,
 * and columns are read only after Next answered true.
 */
#include "storage/rows.h"

namespace tarn::storage {

Statement::Statement(sqlite::Connection* connection, const char* sql)
    : sqlite_connection_(connection), sqlite_(connection->Prepare(sql)) {
  failed_ = !sqlite_.valid();
}

Statement::Statement(pg::Connection* connection, const Sql& sql)
    : pg_connection_(connection), query_{sql.name, sql.postgres} {}

Statement& Statement::Int(int64_t value) {
  if (sqlite_connection_ != nullptr) {
    // After one refused bind the short circuit skips the later ones and their numbers; Next and
    // Execute then refuse to run.
    failed_ = failed_ || !sqlite_.BindInt64(next_param_++, value);
  } else {
    params_.emplace_back(value);
  }
  return *this;
}

Statement& Statement::Text(std::string_view text) {
  if (sqlite_connection_ != nullptr) {
    failed_ = failed_ || !sqlite_.BindText(next_param_++, text);
  } else {
    params_.emplace_back(text);
  }
  return *this;
}

Statement& Statement::Blob(std::string_view bytes) {
  if (sqlite_connection_ != nullptr) {
    failed_ = failed_ || !sqlite_.BindBlob(next_param_++, bytes);
  } else {
    params_.push_back(pg::Param::Binary(bytes));
  }
  return *this;
}

Statement& Statement::Null() {
  // SQLite leaves a parameter not bound NULL.
  if (sqlite_connection_ != nullptr) {
    // Int(7).Null().Text("a") thus binds parameters 1 and 3 and leaves 2 unbound.
    ++next_param_;
  } else {
    params_.push_back(pg::Param::Null());
  }
  return *this;
}

bool Statement::RunPg() {
  run_ = true;
  result_ = pg_connection_->Run(query_, params_);
  failed_ = !result_.ok();
  return !failed_;
}

bool Statement::Next() {
  if (failed_) return false;
  if (sqlite_connection_ != nullptr) {
    sqlite_rc_ = sqlite_.Step();
    if (sqlite_rc_ == SQLITE_ROW) return true;
    failed_ = sqlite_rc_ != SQLITE_DONE;
    return false;
  }
  if (!run_ && !RunPg()) return false;
  // Starts at -1: with two rows, the calls move to 0 and 1 (true), then 2 (false).
  ++row_;
  return row_ < result_.rows();
}

bool Statement::Execute() {
  if (failed_) return false;
  if (sqlite_connection_ != nullptr) {
    sqlite_rc_ = sqlite_.Step();
    failed_ = sqlite_rc_ != SQLITE_DONE && sqlite_rc_ != SQLITE_ROW;
    return !failed_;
  }
  // A statement already sent is not sent again; its earlier outcome is answered.
  return run_ ? ok() : RunPg();
}

bool Statement::ColumnIsNull(int i) const {
  return sqlite_connection_ != nullptr ? sqlite_.ColumnIsNull(i) : result_.null(row_, i);
}

int64_t Statement::ColumnInt64(int i) const {
  return sqlite_connection_ != nullptr ? sqlite_.ColumnInt64(i) : result_.Int(row_, i);
}

std::string Statement::ColumnText(int i) const {
  return sqlite_connection_ != nullptr ? sqlite_.ColumnText(i) : result_.Text(row_, i);
}

std::string Statement::ColumnBlob(int i) const {
  return sqlite_connection_ != nullptr ? sqlite_.ColumnBlob(i) : result_.Bytes(row_, i);
}

int64_t Statement::changes() const {
  return sqlite_connection_ != nullptr ? sqlite_connection_->changes() : result_.changed();
}

bool Statement::Conflict() const {
  // The low byte is the primary code: an extended 2067 (unique) masks to 19, SQLITE_CONSTRAINT.
  if (sqlite_connection_ != nullptr) return (sqlite_rc_ & 0xff) == SQLITE_CONSTRAINT;
  return result_.sqlstate() == "23505";
}

bool Statement::OutOfSpace() const {
  if (sqlite_connection_ != nullptr) return sqlite::OutOfSpace(*sqlite_connection_);
  // Matches a prefix only, so "53100" counts and an empty state does not.
  return result_.sqlstate().rfind("53", 0) == 0;
}

Statement Link::Run(const Sql& sql) {
  if (is_sqlite_) return Statement(&*sqlite_, sql.sqlite);
  return Statement(&*pg_, sql);
}

std::string Link::error() const { return is_sqlite_ ? sqlite_->error() : pg::LastError(*pg_); }

Link Rows::Acquire() const {
  if (sqlite_) return Link(sqlite_->Acquire());
  return Link(pg_->Acquire());
}

const std::string& Rows::name() const { return sqlite_ ? sqlite_->path() : pg_->name(); }

bool WritesAgain(Link& link, const Rows& rows, const Sql& write, const Sql& clear) {
  if (!link) return false;
  if (link.is_sqlite()) return sqlite::WritesAgain(*link.sqlite(), rows.name(), write.sqlite);
  // `clear` runs only once `write` succeeded.
  return link.Run(write).Execute() && link.Run(clear).Execute();
}

}  // namespace tarn::storage
