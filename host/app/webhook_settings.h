// The webhook endpoints among the host's settings: the configuration file's
// "webhooks" array, the one endpoint of --webhook-url and
// --webhook-secret-file, and the endpoints the service delivers to, their
// secrets read from their files.
#ifndef TARN_HOST_APP_WEBHOOK_SETTINGS_H_
#define TARN_HOST_APP_WEBHOOK_SETTINGS_H_

#include <json/json.h>

#include <vector>

#include "base/status.h"
#include "host/app/settings.h"
#include "service/social_service.h"

namespace tarn::host {

// Reads the configuration file's "webhooks": an array of objects
// {"url": ..., "secret_file": ..., "events": ["account.*", ...],
//  "allow_private": false}, "url" and "secret_file" required. Appends them
// to `out`; InvalidArgument saying what is wrong.
Status ReadWebhooks(const Json::Value& value, std::vector<WebhookSetting>* out);

// Adds the endpoint of --webhook-url and --webhook-secret-file, when named,
// then checks every endpoint's URL (events::CheckEndpoint, without keys).
Status CheckWebhooks(Settings& s);

// The endpoints of `s`, each with the secrets of its file (one
// "whsec_..." per line; several sign each event together, for rotation).
// InvalidArgument naming the file (never a secret) when one does not read.
Result<std::vector<service::events::Endpoint>> WebhookEndpoints(const Settings& s);

}  // namespace tarn::host

#endif  // TARN_HOST_APP_WEBHOOK_SETTINGS_H_
