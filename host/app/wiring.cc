#include "host/app/wiring.h"

#include <filesystem>
#include <system_error>
#include <utility>

namespace tarn::host {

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
  return settings;
}

service::ServiceOptions ServiceOptionsOf(const Settings& s) {
  service::ServiceOptions options;
  options.database_path = s.token_database;
  options.database_pool_size = s.database_pool_size;
  options.statement_timeout_ms = s.statement_timeout_ms;
  options.key_file = s.token_key_file;
  options.networks_file = s.networks_file;
  options.sandbox_data_file = s.sandbox_data_file;
  return options;
}

void AuditRevocation(AuditLog& audit, const service::RevocationEvent& event,
                     const std::string& user_name) {
  AuditEvent row;
  row.uid = event.uid;
  row.user_name = user_name;
  row.network = event.social_type;
  row.action = "token_revoke";
  row.outcome = service::RevocationName(event.outcome);
  audit.Record(std::move(row));
}

void AuditPurged(AuditLog& audit, const std::vector<PurgedTokenRow>& purged,
                 const std::string& user_name, bool ok) {
  for (const PurgedTokenRow& row : purged) {
    AuditEvent event;
    event.uid = row.uid;
    event.user_name = user_name;
    event.network = row.network;
    event.action = "token_purge";
    event.outcome = ok ? "success" : "failure";
    audit.Record(std::move(event));
  }
}

}  // namespace tarn::host
