/*
 * Translates the host's Settings into the option structs its parts take, and prepares the data
 * folder. The conversions copy fields and change units where they differ; the service's options
 * also need the webhook secrets, so building them reads files and can throw.
 */
#include "host/app/wiring.h"

#include "host/app/webhook_settings.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace tarn::host {

// A folder that is already there is accepted with its permissions untouched. After creation the
// owner-only mode is applied to `dir` alone; parents created along the way keep the default mode.
Status MakeDataDir(const std::string& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return Status::Ok();
  if (!std::filesystem::create_directories(dir, ec) || ec) {
    return Status::Failed("cannot create data folder " + dir);
  }
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  return Status::Ok();
}

storage::DatabaseSettings StoreSettings(const Settings& s) {
  storage::DatabaseSettings settings;
  settings.pool_size = s.database_pool_size;
  settings.statement_timeout_ms = s.statement_timeout_ms;
  settings.transaction_pooler = s.database_transaction_pooler;
  settings.listen_uri = s.database_listen_uri;
  return settings;
}

service::ServiceOptions ServiceOptionsOf(const Settings& s) {
  service::ServiceOptions options;
  options.database_path = s.token_database;
  options.database_pool_size = s.database_pool_size;
  options.statement_timeout_ms = s.statement_timeout_ms;
  options.database_transaction_pooler = s.database_transaction_pooler;
  options.database_listen_uri = s.database_listen_uri;
  options.key_file = s.token_key_file;
  options.networks_file = s.networks_file;
  options.sandbox_data_file = s.sandbox_data_file;
  // The endpoints were checked on parsing; a secret file that does not read
  // stops the service from opening (OpenSocialService's callers catch it).
  Result<std::vector<service::events::Endpoint>> webhooks = WebhookEndpoints(s);
  if (!webhooks.ok()) throw std::runtime_error(webhooks.status().message());
  options.webhooks = std::move(webhooks).value();
  // The setting is in seconds, the option in milliseconds: 60 becomes 60000.
  options.delivery.retry_period_ms = s.webhook_retry_period * 1000;
  options.delivery.first_retry_ms = s.webhook_first_retry_ms;
  options.delivery.total_timeout_ms = static_cast<long>(s.webhook_timeout_ms);
  // Connecting gets at most 3 seconds and no more than the whole try: a total of 10000 ms gives
  // 3000, one of 2000 gives 2000.
  options.delivery.connect_timeout_ms =
      static_cast<long>(std::min<int64_t>(3000, s.webhook_timeout_ms));
  return options;
}

}  // namespace tarn::host
