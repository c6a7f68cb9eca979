// The operators' commands on the token keys: which keys the stored tokens
// need (token keys), a fresh key added to the key file (token keys add), and
// every stored token re-encrypted under the newest key (token rekey) while
// hosts serve. The work on the keys and the records is the service's; these
// commands only report it.
#ifndef TARN_HOST_MAINTENANCE_TOKEN_KEYS_H_
#define TARN_HOST_MAINTENANCE_TOKEN_KEYS_H_

#include <cstdio>
#include <string>

#include "base/status.h"
#include "service/social_service.h"

namespace tarn::host {

enum class KeyCommand { kList, kAdd, kRekey };

// Runs `command` on the store and keys of `options`, writing what it did to
// `out` and a progress bar to `progress` when that is a terminal. Not ok,
// with a message for the operator, when the command failed, a key the
// tokens need is missing (kList), or tokens were left that open under no
// configured key (kRekey).
Status RunKeyCommand(KeyCommand command, const service::ServiceOptions& options, std::FILE* out,
                     std::FILE* progress);

}  // namespace tarn::host

#endif  // TARN_HOST_MAINTENANCE_TOKEN_KEYS_H_
