/*
 * Both kinds of reply end in SendJson, so a host error gets the same no-store header and context
 * code handling; SendHostError derives status, body and code from one HostError.
 */
#include "host/api/reply.h"

#include "host/api/request_context.h"

namespace tarn::host {

void SendJson(http::Response& response, int status, std::string body, int code) {
  response.status = status;
  response.SetHeader("Cache-Control", "no-store");
  response.SetContent(std::move(body), "application/json");
  CurrentContext().code = code;
}

void SendHostError(http::Response& response, HostError error, std::string_view detail) {
  SendJson(response, HttpStatus(error), EncodeHostError(error, detail), Code(error));
}

}  // namespace tarn::host
