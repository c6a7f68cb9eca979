// Standard Webhooks signatures: the secret in its `whsec_` + base64 form,
// and the `webhook-signature` header, "v1," + base64 of HMAC-SHA256 over
// "<webhook-id>.<webhook-timestamp>.<body>", one per secret, space
// separated (so a receiver may move from one secret to the next). libsodium
// computes both. Plain functions; thread-safe.
#ifndef TARN_SERVICE_EVENTS_SIGNING_H_
#define TARN_SERVICE_EVENTS_SIGNING_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace tarn::service::events {

// The key bytes of a secret written "whsec_" + base64 (standard alphabet,
// padded or not). InvalidArgument, never quoting the text, when it is not
// that or holds fewer than 24 bytes.
Result<std::string> DecodeSecret(std::string_view text);

// The webhook-signature header of `body` sent as event `id` at `timestamp`
// (seconds since the epoch), signed with each of `keys` (decoded).
std::string Signature(const std::vector<std::string>& keys, std::string_view id, int64_t timestamp,
                      std::string_view body);

}  // namespace tarn::service::events

#endif  // TARN_SERVICE_EVENTS_SIGNING_H_
