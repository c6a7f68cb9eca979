// How the host's settings become the options of its parts: shared by the App
// (app.h) and the operators' commands of main.cc. Plain functions;
// thread-safe. (The audit rows of purges and revocations are
// maintenance/token_purge.h's.)
#ifndef TARN_HOST_APP_WIRING_H_
#define TARN_HOST_APP_WIRING_H_

#include <string>

#include "base/status.h"
#include "host/app/settings.h"
#include "host/auth/user_rows.h"
#include "service/social_service.h"

namespace tarn::host {

// Creates the data folder `dir` (owner only) when it does not exist.
Status MakeDataDir(const std::string& dir);

// How the host's stores reach a PostgreSQL database.
storage::DatabaseSettings StoreSettings(const Settings& s);

// The service's options from the host's settings; no callbacks set.
service::ServiceOptions ServiceOptionsOf(const Settings& s);

}  // namespace tarn::host

#endif  // TARN_HOST_APP_WIRING_H_
