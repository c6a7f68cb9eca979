#include "host/link/admin_view.h"

#include <json/value.h>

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

// The request context names the user acted upon, and "operator" as what
// runs the change, for the account trail's row (ActorFromContext); the
// caller's own fields come back when it ends.
class ActingFor {
 public:
  explicit ActingFor(const std::string& target) : saved_(CurrentContext()) {
    CurrentContext().user_name = target;
    CurrentContext().client = "operator";
  }
  ~ActingFor() {
    CurrentContext().user_name = saved_.user_name;
    CurrentContext().client = saved_.client;
  }
  ActingFor(const ActingFor&) = delete;
  ActingFor& operator=(const ActingFor&) = delete;

 private:
  const RequestContext saved_;
};

}  // namespace

std::optional<std::string_view> AdminAccountsUser(std::string_view path) {
  if (path.substr(0, kUsersPrefix.size()) != kUsersPrefix) return std::nullopt;
  path.remove_prefix(kUsersPrefix.size());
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
  ServeAccountsOf(faces.accounts, *uid, res);
}

void ServeAdminUnlink(const AdminFaces& faces, const http::Request& req, http::Response& res) {
  Json::Value body;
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
  if (faces.maintenance == nullptr) {
    faces.audit("operator_unlink", false, network);
    return SendHostError(res, HostError::kNotFound, "no such linked account");
  }
  service::UnlinkReport report;
  {
    ActingFor acting(target);
    report = faces.maintenance->UnlinkUser(*uid, network);
  }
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

}  // namespace tarn::host
