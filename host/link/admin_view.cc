/*
 * Answers the operator's requests by calling the user store and the service through AdminFaces.
 * The read views gather what they need first and build JSON only once the reads have succeeded.
 * The changes check the body, call the service, record the outcome through `audit` and only then
 * choose the answer, so an attempt the service turns down leaves a row too. A null service pointer
 * is a normal state: views come back empty and changes end in kNotFound. Not-found is tested ahead
 * of the general failure check, since otherwise a mistyped name would be reported as an internal
 * error.
 */
#include "host/link/admin_view.h"

#include <json/value.h>

#include <charconv>
#include <ctime>
#include <map>
#include <vector>

#include "host/api/reply.h"
#include "host/api/request_context.h"
#include "host/api/wire.h"
#include "host/link/accounts_view.h"
#include "json/text_reader.h"

namespace tarn::host {
namespace {

constexpr std::string_view kUsersPrefix = "/webapi/admin/users/";
constexpr std::string_view kAccountsSuffix = "/accounts";
// An unlink's body holds two short texts.
constexpr size_t kUnlinkBodyValues = 8;
// An event's id is "msg_" and 32 hex digits; a longer text is no id.
constexpr size_t kMaxEventId = 64;

// The request context names the user acted upon, and "operator" as what
// runs the change, for the account trail's row (ActorFromContext); the
// caller's own fields come back when it ends.
class ActingFor {
 public:
  // The context is copied before the two fields are overwritten; the order of the initialiser and
  // the body matters here.
  explicit ActingFor(const std::string& target) : saved_(CurrentContext()) {
    CurrentContext().user_name = target;
    CurrentContext().client = "operator";
  }
  // Puts back these two fields and no others, so a change made to another field of the context
  // while this object lives is kept.
  ~ActingFor() {
    CurrentContext().user_name = saved_.user_name;
    CurrentContext().client = saved_.client;
  }
  // A copy would restore the fields a second time when it ended, perhaps over values set since.
  ActingFor(const ActingFor&) = delete;
  ActingFor& operator=(const ActingFor&) = delete;

 private:
  // Held by value: a reference to the current context would show the overwritten names, and
  // nothing could be restored from it.
  const RequestContext saved_;
};

constexpr int kDefaultPage = 50;
// A larger limit is refused, not cut down to this.
constexpr int kMaxPage = 200;

// The same shape as the reason in the user's own view (LinkedEntry in accounts_view.cc); keep the
// two alike, as both describe an Attention.
Json::Value Reason(const service::Attention& attention) {
  Json::Value reason(Json::objectValue);
  reason["code"] = attention.code;
  if (attention.status != 0) reason["status"] = attention.status;
  if (!attention.detail.empty()) reason["detail"] = attention.detail;
  return reason;
}

// The entries of a page with their users' names, read in one query.
template <typename Entry, typename Fill>
Status AppendEntries(UserStore& users, const std::vector<Entry>& entries, Json::Value* out,
                     Fill fill) {
  // A user with several entries on the page appears here several times; the map that comes back
  // holds each uid once.
  std::vector<unsigned int> uids;
  for (const Entry& entry : entries) uids.push_back(entry.uid);
  Result<std::map<unsigned int, std::string>> names = users.NamesOf(uids);
  // Returns before the first append, so `out` is untouched when the names cannot be read.
  if (!names.ok()) return names.status();
  for (const Entry& entry : entries) {
    Json::Value item(Json::objectValue);
    const auto name = names->find(entry.uid);
    // An entry whose uid has no name is still listed, with an empty user; its uid tells the
    // operator whose it is.
    item["user"] = name == names->end() ? std::string() : name->second;
    item["uid"] = entry.uid;
    item["social_type"] = entry.social_type;
    // The caller's part, run after the shared fields are set: it adds what only this kind of entry
    // has.
    fill(entry, item);
    out->append(std::move(item));
  }
  return Status::Ok();
}

// {"event_id": ID}: the dead event sent again, from its first attempt.
void RetryEvent(const AdminFaces& faces, const Json::Value& event_id, http::Response& res) {
  // isString comes first because asString throws on an array or object. A body refused here is not
  // audited.
  if (!event_id.isString() || event_id.asString().empty() ||
      event_id.asString().size() > kMaxEventId) {
    return SendHostError(res, HostError::kMalformedRequest, "event_id is an event's id");
  }
  const std::string id = event_id.asString();
  // A null service is turned into a NotFound result, so it takes the same audit and answer path as
  // an unknown event.
  Result<std::string> network = faces.admin
                                    ? faces.admin->RetryEvent(id)
                                    : Result<std::string>(Status::NotFound("no service: no event"));
  // The network is known only from a successful retry; a failed one is recorded with an empty
  // network.
  faces.audit("operator_retry", network.ok(), network.ok() ? *network : std::string());
  if (network.status().IsNotFound())
    return SendHostError(res, HostError::kNotFound, "no such dead event");
  if (!network.ok()) return SendHostError(res, HostError::kInternal);
  Json::Value data(Json::objectValue);
  data["event_id"] = id;
  data["state"] = service::kEventPending;
  SendJson(res, 200, EncodeSuccess(std::move(data)), 0);
}

}  // namespace

void ServeAdminSummary(const AdminFaces& faces, http::Response& res) {
  std::vector<service::NetworkOverview> networks;
  if (faces.admin) {
    Result<std::vector<service::NetworkOverview>> summary =
        faces.admin->Summary(static_cast<int64_t>(std::time(nullptr)));
    if (!summary.ok()) return SendHostError(res, HostError::kInternal);
    networks = std::move(summary).value();
  }
  Json::Value list(Json::arrayValue);
  for (const service::NetworkOverview& network : networks) {
    Json::Value row(Json::objectValue);
    row["social_type"] = network.social_type;
    row["linked"] = static_cast<Json::Int64>(network.linked);
    row["needs_attention"] = static_cast<Json::Int64>(network.attention);
    row["revocations"]["pending"] = static_cast<Json::Int64>(network.revocations_pending);
    row["revocations"]["failed"] = static_cast<Json::Int64>(network.revocations_failed);
    row["deliveries"]["pending"] = static_cast<Json::Int64>(network.deliveries_pending);
    row["deliveries"]["dead"] = static_cast<Json::Int64>(network.deliveries_dead);
    // Renewals: the last hour, the last day, and each hour of the day.
    Json::Value hours(Json::arrayValue);
    // Both totals are summed from the hours listed: ok counts of 3, 0 and 5 give 8 for the day,
    // while the figure for the last hour is 5.
    int64_t day_ok = 0;
    int64_t day_failed = 0;
    for (const service::RefreshHour& hour : network.refreshes) {
      Json::Value entry(Json::objectValue);
      // `hour` counts whole hours and is sent as seconds: 472222 becomes 1699999200.
      entry["hour"] = static_cast<Json::Int64>(hour.hour * 3600);
      entry["ok"] = static_cast<Json::Int64>(hour.ok);
      entry["failed"] = static_cast<Json::Int64>(hour.failed);
      hours.append(std::move(entry));
      day_ok += hour.ok;
      day_failed += hour.failed;
    }
    // Takes the end of the list as the latest hour, so the list must run from oldest to newest.
    // The empty case is split off because back() on an empty vector is undefined.
    const service::RefreshHour last =
        network.refreshes.empty() ? service::RefreshHour{} : network.refreshes.back();
    row["refreshes"]["hour"]["ok"] = static_cast<Json::Int64>(last.ok);
    row["refreshes"]["hour"]["failed"] = static_cast<Json::Int64>(last.failed);
    row["refreshes"]["day"]["ok"] = static_cast<Json::Int64>(day_ok);
    row["refreshes"]["day"]["failed"] = static_cast<Json::Int64>(day_failed);
    row["refreshes"]["hours"] = std::move(hours);
    list.append(std::move(row));
  }
  Json::Value data(Json::objectValue);
  data["networks"] = std::move(list);
  SendJson(res, 200, EncodeSuccess(std::move(data)), 0);
}

void ServeAdminList(const AdminFaces& faces, AdminList list, const http::Request& req,
                    http::Response& res) {
  // Left unset, the list covers all users. An empty `user` parameter counts as none given.
  std::optional<unsigned int> uid;
  if (std::optional<std::string> user = req.Param("user"); user && !user->empty()) {
    Result<unsigned int> found = faces.users->UidOf(*user);
    if (found.status().IsNotFound())
      return SendHostError(res, HostError::kNotFound, "no such user");
    if (!found.ok()) return SendHostError(res, HostError::kInternal);
    uid = *found;
  }
  int limit = kDefaultPage;
  if (std::optional<std::string> text = req.Param("limit")) {
    // The whole text must be a number: "50x" parses as 50 but stops before the end and is refused.
    // The error check is needed as well, since from_chars leaves `limit` at its default of 50 when
    // it finds no number or one too large for an int.
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), limit);
    if (error != std::errc() || end != text->data() + text->size() || limit < 1 ||
        limit > kMaxPage) {
      return SendHostError(res, HostError::kMalformedRequest, "limit is 1 to 200");
    }
  }
  const std::string cursor = req.Param("cursor").value_or("");
  Json::Value entries(Json::arrayValue);
  std::string next;
  // Stays Ok when there is no service, which leads to a 200 with no entries and an empty `next`.
  Status listed = Status::Ok();
  if (faces.admin == nullptr) {
    // No service: nothing is linked.
  } else if (list == AdminList::kAttention) {
    Result<service::AdminPage<service::AttentionEntry>> page =
        faces.admin->NeedingAttention(uid, cursor, limit);
    // A failed page and a failed name lookup both end up in `listed`, so the checks after the
    // branches serve both lists.
    listed = page.ok()
                 ? AppendEntries(*faces.users, page->entries, &entries,
                                 [](const service::AttentionEntry& entry, Json::Value& item) {
                                   item["since"] = static_cast<Json::Int64>(entry.attention.since);
                                   item["reason"] = Reason(entry.attention);
                                 })
                 : page.status();
    if (page.ok()) next = page->next;
  } else {
    Result<service::AdminPage<service::UnlinkRow>> page =
        faces.admin->UnsettledRevocations(uid, cursor, limit);
    listed = page.ok()
                 ? AppendEntries(*faces.users, page->entries, &entries,
                                 [](const service::UnlinkRow& row, Json::Value& item) {
                                   item["id"] = static_cast<Json::Int64>(row.id);
                                   item["at"] = static_cast<Json::Int64>(row.at);
                                   item["revocation"] = service::RevocationName(row.revocation);
                                   item["attempts"] = row.attempts;
                                 })
                 : page.status();
    if (page.ok()) next = page->next;
  }
  // Must come before the general check, which would otherwise report a bad cursor as an internal
  // error.
  if (listed.IsInvalidArgument()) {
    return SendHostError(res, HostError::kMalformedRequest,
                         "the cursor was not issued for this list");
  }
  if (!listed.ok()) return SendHostError(res, HostError::kInternal);
  Json::Value data(Json::objectValue);
  data["entries"] = std::move(entries);
  data["next"] = next;
  SendJson(res, 200, EncodeSuccess(std::move(data)), 0);
}

// The result is a view into `path` and is valid only as long as the text behind it. For
// "/webapi/admin/users/ann/accounts" the prefix goes first, leaving "ann/accounts", then the
// suffix, leaving "ann".
std::optional<std::string_view> AdminAccountsUser(std::string_view path) {
  if (path.substr(0, kUsersPrefix.size()) != kUsersPrefix) return std::nullopt;
  path.remove_prefix(kUsersPrefix.size());
  // The size test also keeps the subtraction after it from wrapping below zero. With `<=`, a path
  // with nothing between prefix and suffix is refused: "/accounts" alone is 9 characters, no
  // longer than the suffix.
  if (path.size() <= kAccountsSuffix.size() ||
      path.substr(path.size() - kAccountsSuffix.size()) != kAccountsSuffix) {
    return std::nullopt;
  }
  path.remove_suffix(kAccountsSuffix.size());
  if (!UserStore::ValidName(path)) return std::nullopt;
  return path;
}

void ServeAdminAccounts(const AdminFaces& faces, std::string_view user_name, http::Response& res) {
  Result<unsigned int> uid = faces.users->UidOf(user_name);
  if (uid.status().IsNotFound()) return SendHostError(res, HostError::kNotFound, "no such user");
  if (!uid.ok()) return SendHostError(res, HostError::kInternal);
  // A null `accounts` is passed on as it is: a user who exists then gets an empty view, while an
  // unknown name has already been refused.
  ServeAccountsOf(faces.accounts, *uid, res);
}

void ServeAdminUnlink(const AdminFaces& faces, const http::Request& req, http::Response& res) {
  Json::Value body;
  // The order matters. Looking up a member needs an object, and operator[] on this non-const value
  // adds a null member for a missing key, so the size is taken before any lookup. A missing key
  // then fails isString.
  if (json::ReadJson(req.body, kUnlinkBodyValues, &body) != json::ReadOutcome::kRead ||
      !body.isObject() || body.size() != 2 || !body["user"].isString() ||
      !body["social_type"].isString() || body["social_type"].asString().empty()) {
    return SendHostError(res, HostError::kMalformedRequest,
                         "the body is {\"user\": NAME, \"social_type\": NETWORK}");
  }
  const std::string target = body["user"].asString();
  const std::string network = body["social_type"].asString();
  Result<unsigned int> uid = faces.users->UidOf(target);
  if (uid.status().IsNotFound()) {
    faces.audit("operator_unlink", false, network);
    return SendHostError(res, HostError::kNotFound, "no such user");
  }
  if (!uid.ok()) return SendHostError(res, HostError::kInternal);
  // Tested after the user lookup, so an unknown user is reported as such even without a service.
  if (faces.maintenance == nullptr) {
    faces.audit("operator_unlink", false, network);
    return SendHostError(res, HostError::kNotFound, "no such linked account");
  }
  service::UnlinkReport report;
  {
    // The block ends the borrowed identity before `audit` runs: the host's audit row takes its
    // operator from the request context, and would name the target user if `acting` were still
    // alive.
    ActingFor acting(target);
    report = faces.maintenance->UnlinkUser(*uid, network);
  }
  // An ok status with an empty list means that nothing matched; it is audited as a failure and
  // answered with kNotFound.
  const bool unlinked = report.status.ok() && !report.unlinked.empty();
  faces.audit("operator_unlink", unlinked, network);
  if (!report.status.ok()) return SendHostError(res, HostError::kInternal);
  if (!unlinked) return SendHostError(res, HostError::kNotFound, "no such linked account");
  Json::Value data(Json::objectValue);
  data["user"] = target;
  data["social_type"] = network;
  data["unlinked"] = true;
  SendJson(res, 200, EncodeSuccess(std::move(data)), 0);
}

void ServeAdminRetry(const AdminFaces& faces, const http::Request& req, http::Response& res) {
  Json::Value body;
  const bool read =
      json::ReadJson(req.body, kUnlinkBodyValues, &body) == json::ReadOutcome::kRead &&
      body.isObject() && body.size() == 1;
  // isMember leaves the body unchanged, where operator[] would add the key. Exactly one member is
  // allowed, so a body naming both an event and an unlink is refused.
  if (read && body.isMember("event_id")) return RetryEvent(faces, body["event_id"], res);
  // When `read` is false the body is not looked into, as it may not be an object. A missing
  // "unlink" reads as null and fails isInt64, which also guards asInt64.
  if (!read || !body["unlink"].isInt64() || body["unlink"].asInt64() <= 0) {
    return SendHostError(res, HostError::kMalformedRequest,
                         "the body is {\"unlink\": ID} or {\"event_id\": ID}");
  }
  if (faces.maintenance == nullptr)
    return SendHostError(res, HostError::kNotFound, "no such unlink");
  Result<service::Revocation> tried = faces.maintenance->RetryRevocation(
      body["unlink"].asInt64(), static_cast<int64_t>(std::time(nullptr)));
  // The result carries only the revocation's state, so this row has no network to name.
  faces.audit("operator_retry", tried.ok(), "");
  if (tried.status().IsNotFound())
    return SendHostError(res, HostError::kNotFound, "no such unlink");
  if (tried.status().IsConflict()) {
    return SendHostError(res, HostError::kMalformedRequest,
                         "only a pending revocation can be tried again");
  }
  if (!tried.ok()) return SendHostError(res, HostError::kInternal);
  Json::Value data(Json::objectValue);
  // Success means that the try was made, not that the network revoked the token: the state sent
  // may still be pending.
  data["revocation"] = service::RevocationName(*tried);
  SendJson(res, 200, EncodeSuccess(std::move(data)), 0);
}

}  // namespace tarn::host
