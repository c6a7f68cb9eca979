/*
 * Builds the JSON view of one user's linked accounts and recent unlinks. ServeAccountsView passes
 * the session's uid to ServeAccountsOf, which reads both lists from the directory before it builds
 * any JSON, so a failure of either read gives an error and never half a view. LinkedEntry and
 * UnlinkedEntry then shape one row each.
 */
#include "host/link/accounts_view.h"

#include <cstdint>
#include <ctime>
#include <vector>

#include "host/api/reply.h"
#include "host/api/wire.h"

namespace tarn::host {
namespace {

// How far back the unlinks shown go.
constexpr int64_t kUnlinkWindowSeconds = 24 * 60 * 60;

Json::Value LinkedEntry(const service::AccountSummary& account) {
  Json::Value entry(Json::objectValue);
  entry["social_type"] = account.social_type;
  entry["social_id"] = account.social_id;
  entry["name"] = account.name;
  entry["state"] = account.attention.needed() ? "needs_attention" : "linked";
  // The reason exists only beside "needs_attention". Its status is left out when 0 and its detail
  // when empty, so a reader must allow for a reason that holds just a code.
  if (account.attention.needed()) {
    Json::Value reason(Json::objectValue);
    reason["code"] = account.attention.code;
    if (account.attention.status != 0) reason["status"] = account.attention.status;
    if (!account.attention.detail.empty()) reason["detail"] = account.attention.detail;
    entry["reason"] = std::move(reason);
  }
  entry["linked_at"] = static_cast<Json::Int64>(account.linked_at);
  entry["last_used_at"] = static_cast<Json::Int64>(account.last_used_at);
  return entry;
}

Json::Value UnlinkedEntry(const service::UnlinkSummary& unlink) {
  Json::Value entry(Json::objectValue);
  entry["social_type"] = unlink.social_type;
  entry["at"] = static_cast<Json::Int64>(unlink.at);
  entry["revocation"] = service::RevocationName(unlink.revocation);
  return entry;
}

}  // namespace

void ServeAccountsView(service::AccountDirectory* directory, const Session& session,
                       http::Response& res) {
  ServeAccountsOf(directory, session.uid, res);
}

void ServeAccountsOf(service::AccountDirectory* directory, unsigned int uid, http::Response& res) {
  std::vector<service::AccountSummary> accounts;
  std::vector<service::UnlinkSummary> unlinks;
  // The window slides with the clock: at 1700000000 the unlinks are asked for from 1699913600,
  // which is 86400 seconds earlier.
  const int64_t since = static_cast<int64_t>(std::time(nullptr)) - kUnlinkWindowSeconds;
  // Without a directory both vectors stay empty, and the answer is still a 200 with two empty
  // arrays.
  if (directory) {
    Result<std::vector<service::AccountSummary>> listed = directory->Accounts(uid);
    if (!listed.ok()) return SendHostError(res, HostError::kInternal);
    Result<std::vector<service::UnlinkSummary>> recent =
        directory->RecentUnlinks(uid, since);
    if (!recent.ok()) return SendHostError(res, HostError::kInternal);
    accounts = std::move(listed).value();
    unlinks = std::move(recent).value();
  }
  Json::Value linked(Json::arrayValue);
  for (const service::AccountSummary& account : accounts) linked.append(LinkedEntry(account));
  Json::Value unlinked(Json::arrayValue);
  for (const service::UnlinkSummary& unlink : unlinks) unlinked.append(UnlinkedEntry(unlink));
  Json::Value data(Json::objectValue);
  data["accounts"] = std::move(linked);
  data["unlinked"] = std::move(unlinked);
  SendJson(res, 200, EncodeSuccess(std::move(data)), 0);
}

}  // namespace tarn::host
