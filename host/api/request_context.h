// Who a worker thread is serving right now: the request id, the client's
// address and, once the session is known, its user. The server fills it in
// when a request arrives and clears it when the reply is written; code that
// runs for the request on the same thread (the audit trail, the service
// wrapper) reads it. Thread-local by design: one request per worker at a time.
#ifndef TARN_HOST_API_REQUEST_CONTEXT_H_
#define TARN_HOST_API_REQUEST_CONTEXT_H_

#include <optional>
#include <string>

namespace tarn::host {

struct RequestContext {
  std::string request_id;  // empty outside a request
  std::string client;      // peer address
  std::optional<unsigned int> uid;
  std::string user_name;
  // Set when a network refused a call of the request: its HTTP status, and
  // its short error text ("" when none); for the access log.
  int network_status = 0;
  std::string network_reason;
  // The error code of the reply (0 for a success), for the access log;
  // set by the route's reply (reply.h).
  int code = 0;
};

// This thread's context (empty outside a request, e.g. on the command line).
inline RequestContext& CurrentContext() {
  thread_local RequestContext context;
  return context;
}

// A request id: the client's own when it is 1 to 64 of [A-Za-z0-9._-],
// otherwise 32 fresh random hex digits.
std::string MakeRequestId(const std::string& offered);

}  // namespace tarn::host

#endif  // TARN_HOST_API_REQUEST_CONTEXT_H_
