/*
 * Decides how long tokens are kept per network, and removes a user's tokens while writing an audit
 * row for each removal. PurgeUserTokens opens the store and hands it to Remove, which prefers the
 * full service, since that can also revoke tokens, and falls back to the store alone. Both ways
 * return the same kind of report, from which the audit rows and the final count are taken.
 */
#include "host/maintenance/token_purge.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

namespace tarn::host {

// A network's own entry wins even when it is zero, so one network can differ from a positive
// default.
int64_t RetentionPolicy::For(const std::string& network) const {
  auto it = by_network.find(network);
  return it == by_network.end() ? default_seconds : it->second;
}

// One positive period is enough: a default of 0 with a single network at 86400 gives true, while
// zero and negative periods do not count.
bool RetentionPolicy::Enabled() const {
  if (default_seconds > 0) return true;
  return std::any_of(by_network.begin(), by_network.end(),
                     [](const auto& entry) { return entry.second > 0; });
}

namespace {

void AuditPurge(AuditLog& audit, unsigned int uid, const std::string& user_name,
                const std::string& network, bool ok) {
  AuditEvent event;
  event.uid = uid;
  event.user_name = user_name;
  event.network = network;
  event.action = "token_purge";
  event.outcome = ok ? "success" : "failure";
  audit.Record(std::move(event));
}

}  // namespace

// Every row gets the same user name, so the pairs must all belong to that one user.
void AuditPurged(AuditLog& audit, const std::vector<std::pair<unsigned int, std::string>>& purged,
                 const std::string& user_name) {
  for (const auto& [uid, network] : purged) AuditPurge(audit, uid, user_name, network, true);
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

namespace {

// Unlinks through the service when it opens; otherwise removes the records
// through the store alone.
service::UnlinkReport Remove(const service::ServiceOptions& options,
                             service::StoreOperations& store, AuditLog& audit, unsigned int uid,
                             const std::string& user_name, const std::string& network) {
  std::optional<service::SocialServiceParts> service;
  try {
    service::ServiceOptions with_audit = options;
    // The callback holds references to `audit` and `user_name`, which belong to the caller and so
    // outlive `service`. It is set on a copy, replacing any callback already in `options` for this
    // call only.
    with_audit.on_revocation = [&audit, &user_name](const service::RevocationEvent& event) {
      AuditRevocation(audit, event, user_name);
    };
    service = service::OpenSocialService(with_audit);
  } catch (const std::exception& e) {
    // Without the token key or the networks the tokens cannot be revoked;
    // they are still removed.
    std::fprintf(stderr, "tarn-host: warning: the tokens are removed but not revoked: %s\n",
                 e.what());
  }
  if (service) {
    service::UnlinkReport report = service->maintenance->UnlinkUser(uid, network);
    // Only the status is replaced; the list of tokens already unlinked stays in the report, so the
    // caller can still audit them.
    if (!report.status.ok()) {
      report.status = Status::Unavailable("cannot purge tokens: " + report.status.message());
    }
    return report;
  }
  service::UnlinkReport report;
  Result<std::vector<std::string>> purged = store.PurgeUser(uid, network);
  if (!purged.ok()) report.status = purged.status();
  if (purged.ok()) {
    for (std::string& type : *purged) report.unlinked.emplace_back(uid, std::move(type));
  }
  return report;
}

}  // namespace

Result<size_t> PurgeUserTokens(const service::ServiceOptions& options, AuditLog& audit,
                               unsigned int uid, const std::string& user_name,
                               const std::string& network) {
  Result<std::shared_ptr<service::StoreOperations>> store = service::OpenStoreOperations(options);
  if (!store.ok() && store.status().IsNotFound()) return size_t{0};  // no token was ever stored
  service::UnlinkReport report;
  if (store.ok()) report = Remove(options, **store, audit, uid, user_name, network);
  if (!store.ok()) report.status = store.status();
  // Runs before the status check, since a failed purge may have removed some tokens. Two removals
  // followed by a failure give two success rows and then one failure row, and the caller gets the
  // error instead of a count.
  AuditPurged(audit, report.unlinked, user_name);
  if (!report.status.ok()) {
    AuditPurge(audit, uid, user_name, network, false);
    return report.status;
  }
  return report.unlinked.size();
}

}  // namespace tarn::host
