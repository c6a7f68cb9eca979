// One call of an OAuth 2.0 network and how its answer reads: the pieces
// the provider (oauth2_provider.h) and the account objects (oauth2_account.h)
// share. Plain functions; thread-safe.
#ifndef TARN_SERVICE_NETWORKS_OAUTH2_CALL_H_
#define TARN_SERVICE_NETWORKS_OAUTH2_CALL_H_

#include <json/value.h>

#include <map>
#include <optional>
#include <string>

#include "base/status.h"
#include "service/networks/http_client.h"
#include "service/networks/oauth2_config.h"
#include "service/store/token_store.h"

namespace tarn::service {

// Placeholder ("{cursor}") to value.
using Values = std::map<std::string, std::string>;

// RFC 6901; null when the pointer does not resolve.
const Json::Value* Resolve(const Json::Value& root, const std::string& pointer);
// A field as text: strings as they are, integers in decimal.
std::optional<std::string> TextAt(const Json::Value& root, const std::string& pointer);
// A network's answer as JSON, or nullopt when it is not.
std::optional<Json::Value> ParseAnswer(const std::string& body);

// The service error code of an HTTP fault that is not kNone.
int ErrorOfFault(HttpFault fault);
// The Status of a call that failed with the service error code `code`
// (error_codes.h): its kind (InvalidArgument when the network refused what
// was offered, Corruption when its answer cannot be read, Unavailable when it
// could not serve now) and the code as its number.
Status FailureOf(int code);
// Why a call failed with `code`: the network's status and reason when it
// answered.
Attention CauseOf(int code, const HttpAnswer& answer);

// The request of `op` for `values`, carrying `access_token` as the
// operation says.
HttpRequest BuildCall(const OAuth2Operation& op, const Values& values,
                      const std::string& access_token);

struct Called {
  int error = 0;
  Json::Value answer;
  Attention cause;  // why, when error is set
};

// One call whose answer must be a 2xx JSON document (or, when `need_json`
// is false, any 2xx answer).
Called Interpret(const HttpAnswer& answer, bool need_json = true);

}  // namespace tarn::service

#endif  // TARN_SERVICE_NETWORKS_OAUTH2_CALL_H_
