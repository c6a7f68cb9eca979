// DatabaseSettings: how a part reaches the database that holds its rows,
// on either engine. A plain value; copy it freely.
#ifndef TARN_STORAGE_SETTINGS_H_
#define TARN_STORAGE_SETTINGS_H_

#include <string>

namespace tarn::storage {

struct DatabaseSettings {
  // PostgreSQL: most connections open at once; callers beyond wait for one.
  int pool_size = 8;
  // PostgreSQL: the longest a statement may run on the server.
  int statement_timeout_ms = 5000;
  // PostgreSQL: the longest a caller waits for a free connection, and for a
  // connection attempt.
  int acquire_timeout_ms = 5000;
  // PostgreSQL: the URI leads to a pooler that hands the server connection
  // behind a client connection to other clients between transactions
  // (PgBouncer's pool_mode = transaction). Then nothing is kept on the
  // server beyond a transaction: statements are sent unnamed, not prepared
  // once per connection, and no setting is made for the session.
  bool transaction_pooler = false;
  // PostgreSQL: where a connection that LISTENs goes, when not to the
  // pool's own URI (a transaction pooler does not keep a client's LISTEN);
  // "" for the pool's URI.
  std::string listen_uri;
  // SQLite: most connections open to one file. They are opened on demand
  // and kept; more only contend for SQLite's locks.
  int sqlite_pool_size = 32;
  // SQLite: the longest a statement waits for a lock another connection
  // holds, and a caller for a free connection.
  int busy_timeout_ms = 10000;
};

}  // namespace tarn::storage

#endif  // TARN_STORAGE_SETTINGS_H_
