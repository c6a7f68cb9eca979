// Copies of the host's SQLite databases: a backup is taken with SQLite's
// online backup while the host runs (writers are not stopped; the copy is
// the database as it stood when the copy began, every commit acknowledged
// before then included), and restored the same way into the live file.
#ifndef TARN_HOST_MAINTENANCE_BACKUP_H_
#define TARN_HOST_MAINTENANCE_BACKUP_H_

#include <string>

#include "base/status.h"

namespace tarn::host {

// Writes a consistent copy of the database at `from` to `to` (mode 0600),
// through a temporary file renamed into place, so that `to` is either the
// previous file or a whole copy. `to` must not be `from`. Fails with NotFound
// when there is no database at `from`, InvalidArgument when `to` is `from`.
Status BackupDatabase(const std::string& from, const std::string& to);

// Replaces the content of the database at `live` with the copy at `from`,
// after checking that the copy passes SQLite's integrity check and holds
// `required_table`. Connections open on `live` see the restored content with
// their next transaction. On failure leaves `live` unchanged: Corruption when
// the copy fails the check, InvalidArgument when it lacks the table.
Status RestoreDatabase(const std::string& from, const std::string& live,
                       const std::string& required_table);

}  // namespace tarn::host

#endif  // TARN_HOST_MAINTENANCE_BACKUP_H_
