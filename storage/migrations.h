// The one migration runner: brings a part's tables to the newest version of
// its schema, on SQLite or PostgreSQL. Each part owns its tables and passes
// its own ordered steps; the runner records the version applied per part
// (its component) in the table tarn_schema of the same database, so that
// several parts can keep tables in one database.
#ifndef TARN_STORAGE_MIGRATIONS_H_
#define TARN_STORAGE_MIGRATIONS_H_

#include <vector>

#include "base/status.h"

namespace tarn::sqlite {
class Connection;
}
namespace tarn::pg {
class Connection;
}

namespace tarn::storage {

// A part's schema as the steps that build it. Version i+1 is steps[i]: a
// step once shipped is never changed, only followed by new ones.
struct Migrations {
  const char* component;  // the part, as recorded: "service", "host", "audit"
  std::vector<const char*> steps;
  // SQLite: a file written before versions were recorded per part keeps
  // this part's version in PRAGMA user_version.
  bool adopt_user_version = false;
};

// Applies the steps the database lacks, so that nothing of a half-done
// step remains when one fails: all of them in one transaction, on SQLite a
// write transaction, on PostgreSQL one under a transaction-level advisory
// lock (the same for every part; nothing outlives the transaction, so a
// transaction pooler may stand between). Processes starting together
// migrate once.
// kNotFound, changing nothing, when the part has no tables yet and not
// `create` (SQLite only; PostgreSQL always creates them). kFailed when a
// step fails or the database holds a version newer than the steps know.
Status Migrate(sqlite::Connection& connection, const Migrations& migrations, bool create);
Status Migrate(pg::Connection& connection, const Migrations& migrations);

}  // namespace tarn::storage

#endif  // TARN_STORAGE_MIGRATIONS_H_
