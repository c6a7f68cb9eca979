#include "host/maintenance/token_purge.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "host/ops/account_trail.h"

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
  // Record says a row it could not store on standard error itself.
  audit.Record(std::move(event)).IgnoreError();
}

}  // namespace

namespace {

// Unlinks through the service when it opens; otherwise removes the records
// through the store alone.
service::UnlinkReport Remove(const service::ServiceOptions& options,
                             service::StoreOperations& store, unsigned int uid,
                             const std::string& user_name, const std::string& network,
                             service::UnlinkCause cause) {
  // Each unlink and revocation writes its account row with it, as done by
  // the operator on behalf of `user_name`.
  service::ServiceOptions with_actor = options;
  with_actor.actor = [&user_name] { return ActorFromContext(user_name); };
  Result<service::SocialServiceParts> service = service::OpenSocialService(with_actor);
  if (!service.ok()) {
    // Without the token key or the networks the tokens cannot be revoked;
    // they are still removed.
    std::fprintf(stderr, "tarn-host: warning: the tokens are removed but not revoked: %s\n",
                 service.status().message().c_str());
  }
  if (service.ok()) {
    service::UnlinkReport report = service->maintenance->UnlinkUser(uid, network, cause);
    if (!report.status.ok()) {
      report.status = Status::Unavailable("cannot purge tokens: " + report.status.message());
    }
    return report;
  }
  service::UnlinkReport report;
  service::AccountAuditRow each;
  each.time_us = std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  each.uid = uid;
  service::AuditActor actor = ActorFromContext(user_name);
  each.user_name = std::move(actor.user_name);
  each.request_id = std::move(actor.request_id);
  each.client = std::move(actor.client);
  each.action = "token_purge";
  each.outcome = "success";
  Result<std::vector<std::string>> purged = store.PurgeUser(uid, network, each, cause);
  if (!purged.ok()) report.status = purged.status();
  if (purged.ok()) {
    for (std::string& type : *purged) report.unlinked.emplace_back(uid, std::move(type));
  }
  return report;
}

}  // namespace

Result<size_t> PurgeUserTokens(const service::ServiceOptions& options, AuditLog& audit,
                               unsigned int uid, const std::string& user_name,
                               const std::string& network, service::UnlinkCause cause) {
  Result<std::shared_ptr<service::StoreOperations>> store = service::OpenStoreOperations(options);
  if (!store.ok() && store.status().IsNotFound()) return size_t{0};  // no token was ever stored
  service::UnlinkReport report;
  if (store.ok()) report = Remove(options, **store, uid, user_name, network, cause);
  if (!store.ok()) report.status = store.status();
  // What went wrote its token_purge rows with it; a failure is the host's.
  if (!report.status.ok()) {
    AuditPurge(audit, uid, user_name, network, false);
    return report.status;
  }
  return report.unlinked.size();
}

}  // namespace tarn::host
