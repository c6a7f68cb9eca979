// A route's JSON reply, and what the access log learns of it: the replies
// every route of the host sends in the wire format's envelope (wire.h).
//
// Each call writes the reply's status, headers and body into `response` and
// the reply's code into this thread's request context (request_context.h),
// which the access line reads once the reply is written. Call them on the
// thread serving the request.
#ifndef TARN_HOST_API_REPLY_H_
#define TARN_HOST_API_REPLY_H_

#include <string>
#include <string_view>

#include "host/api/wire.h"
#include "host/http/http.h"

namespace tarn::host {

// A JSON body `body` with `status`, never cached; `code` is the error code
// the access log shows (0 for a success).
void SendJson(http::Response& response, int status, std::string body, int code);

// The host's error `error` in its envelope, with its HTTP status.
void SendHostError(http::Response& response, HostError error, std::string_view detail = {});

}  // namespace tarn::host

#endif  // TARN_HOST_API_REPLY_H_
