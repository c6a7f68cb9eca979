// Names of PostgreSQL databases as the settings give them. No libpq needed.
#ifndef TARN_STORAGE_PG_URI_H_
#define TARN_STORAGE_PG_URI_H_

#include <string>
#include <string_view>

namespace tarn::pg {

// True when `database` names a PostgreSQL database (a postgresql:// or
// postgres:// URI) rather than a file.
bool IsUri(std::string_view database);

// `uri` with any password removed (from the user part and from a password
// parameter), fit for messages and logs.
std::string Redacted(std::string_view uri);

}  // namespace tarn::pg

#endif  // TARN_STORAGE_PG_URI_H_
