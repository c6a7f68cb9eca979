/*
 * Turns webhook settings into the endpoints that events are delivered to, in three steps around
 * lists of WebhookSetting. ReadWebhooks parses the configuration's JSON into entries,
 * CheckWebhooks folds the command line's single hook into the list of Settings and checks each
 * URL, and WebhookEndpoints opens the secret files and builds the endpoints. CheckWebhooks has to
 * run before WebhookEndpoints, which reads only that list and would miss a hook still held in the
 * command line's fields.
 */
#include "host/app/webhook_settings.h"

#include <sodium.h>

#include <fstream>
#include <sstream>

namespace tarn::host {
namespace {

Status Bad(const std::string& message) { return Status::InvalidArgument(message); }

}  // namespace

// Entries are appended as they pass, so after an error `out` may already hold the ones before the
// bad entry. An empty array is valid and adds nothing.
Status ReadWebhooks(const Json::Value& value, std::vector<WebhookSetting>* out) {
  const std::string where = "configuration: webhooks";
  if (!value.isArray()) return Bad(where + " must be an array of objects");
  for (const Json::Value& item : value) {
    if (!item.isObject()) return Bad(where + " must be an array of objects");
    WebhookSetting hook;
    for (const std::string& key : item.getMemberNames()) {
      const Json::Value& member = item[key];
      if (key == "url" || key == "secret_file") {
        if (!member.isString() || member.asString().empty()) {
          return Bad(where + ": " + key + " must be a string");
        }
        (key == "url" ? hook.url : hook.secret_file) = member.asString();
      } else if (key == "events") {
        if (!member.isArray()) return Bad(where + ": events must be an array of strings");
        for (const Json::Value& type : member) {
          if (!type.isString() || type.asString().empty()) {
            return Bad(where + ": events must be an array of strings");
          }
          hook.events.push_back(type.asString());
        }
      } else if (key == "allow_private") {
        if (!member.isBool()) return Bad(where + ": allow_private must be true or false");
        hook.allow_private = member.asBool();
      } else {
        // A misspelt optional member, such as `event`, is an error here; if it were skipped, the
        // hook would quietly run with the default.
        return Bad(where + ": unknown member " + key);
      }
    }
    if (hook.url.empty() || hook.secret_file.empty()) {
      return Bad(where + ": each needs url and secret_file");
    }
    out->push_back(std::move(hook));
  }
  return Status::Ok();
}

Status CheckWebhooks(Settings& s) {
  // The two tests differ exactly when one flag is given without the other.
  if (s.webhook_url.empty() != s.webhook_secret_file.empty()) {
    return Bad("--webhook-url and --webhook-secret-file go together");
  }
  if (!s.webhook_url.empty()) {
    WebhookSetting hook;
    hook.url = s.webhook_url;
    hook.secret_file = s.webhook_secret_file;
    hook.allow_private = s.webhook_allow_private;
    s.webhooks.push_back(std::move(hook));
    // Emptying the pair marks it as moved: a second call finds both empty and does not add the
    // same hook twice.
    s.webhook_url.clear();
    s.webhook_secret_file.clear();
  }
  for (const WebhookSetting& hook : s.webhooks) {
    service::events::Endpoint endpoint;
    endpoint.url = hook.url;
    endpoint.allow_private = hook.allow_private;
    endpoint.keys.emplace_back("the secrets are read when the service opens");
    if (Status checked = service::events::CheckEndpoint(endpoint); !checked.ok()) return checked;
  }
  return Status::Ok();
}

Result<std::vector<service::events::Endpoint>> WebhookEndpoints(const Settings& s) {
  std::vector<service::events::Endpoint> endpoints;
  for (const WebhookSetting& hook : s.webhooks) {
    std::ifstream in(hook.secret_file, std::ios::binary);
    if (!in) return Bad("webhook secret_file " + hook.secret_file + " does not read");
    std::vector<std::string> secrets;
    std::string line;
    while (std::getline(in, line)) {
      // Blank lines, a lone carriage return included, are not secrets; a file of nothing else is
      // refused below as empty.
      if (line.find_first_not_of(" \t\r") != std::string::npos) secrets.push_back(line);
      sodium_memzero(line.data(), line.size());
    }
    if (secrets.empty()) return Bad("webhook secret_file " + hook.secret_file + " is empty");
    Result<service::events::Endpoint> endpoint =
        service::WebhookEndpoint(hook.url, secrets, hook.events, hook.allow_private);
    // Wiped before the result is looked at, so that the error return below has passed through the
    // wipe too.
    for (std::string& secret : secrets) sodium_memzero(secret.data(), secret.size());
    if (!endpoint.ok()) {
      return Bad("webhook secret_file " + hook.secret_file + ": " + endpoint.status().message());
    }
    endpoints.push_back(std::move(endpoint).value());
  }
  return endpoints;
}

}  // namespace tarn::host
