// A module built outside the project's tree, against the installed contract
// only: one table row, one handler. `Outside.Token` 1 `check` asks the host's
// social-account service whether `access_token` opens the account
// `social_id` on `social_type`, for the logged-in user.
#include <json/value.h>
#include <tarn/social_account.h>
#include <tarn/webapi.h>

namespace {

void CheckToken(TARN::APIRequest* request, TARN::APIResponse* response) {
  Json::Value service(Json::objectValue);
  for (const char* name : {"social_type", "social_id", "access_token"}) {
    const Json::Value value = request->GetParam(name, Json::Value());
    if (!value.isString()) {
      response->SetError(1, Json::Value(std::string(name) + " must be a string"));
      return;
    }
    service[name] = value;
  }
  service["uid"] = request->GetLoginUID();
  TARN::SocialAccountHelper tokens;
  if (!tokens.checkTokenValid(service)) {
    response->SetError(2, Json::Value("token refused"));
    return;
  }
  Json::Value data(Json::objectValue);
  data["checked_for"] = service["uid"];
  response->SetSuccess(data);
}

const APITableEntry kTable[] = {
    {"Outside.Token", 1, "check", CheckToken},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" TARN_EXPORT const APITableEntry* GetAPITable(void) { return kTable; }
