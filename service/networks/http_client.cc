#include "service/networks/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "platform/social_account/backend.h"

namespace tarn::service {
namespace {

// libcurl's global state is process state by its own contract: it is set
// up once, before the first handle, and left for the process's life.
void InitialiseCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Sink {
  std::string* body;
  size_t limit;
  bool too_large = false;
};

size_t Collect(char* data, size_t size, size_t count, void* user) {
  Sink* sink = static_cast<Sink*>(user);
  size_t length = size * count;
  if (sink->body->size() + length > sink->limit) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body->append(data, length);
  return length;
}

HttpFault FaultOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFault::kTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return HttpFault::kUnreachable;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpFault::kTooLarge;
    default:
      return HttpFault::kFailed;
  }
}

// Below this much of the request's deadline left, a call is not sent: no
// network answers in that time, and a call whose first attempt its own
// timeout ended a moment early would otherwise send the next one anyway.
constexpr long long kLeastUsefulMs = 20;

// Milliseconds left before the request's deadline, at most `cap`; 0 when it
// has passed or too little of it is left to be of use.
long TimeLeftMs(long cap) {
  const TARN::RequestClock::time_point deadline = TARN::RequestDeadline();
  if (deadline == TARN::RequestClock::time_point::max()) return cap;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TARN::RequestClock::now())
          .count();
  return left < kLeastUsefulMs ? 0 : static_cast<long>(std::min<long long>(left, cap));
}

}  // namespace

HttpAnswer PerformHttp(const HttpRequest& request, const HttpLimits& limits, Admission admission) {
  HttpAnswer answer;
  NetworkShare::Slot slot;
  if (limits.share && admission == Admission::kCall) {
    slot = limits.share->Enter(TARN::RequestDeadline());
    if (!slot) {
      answer.fault = HttpFault::kBusy;
      return answer;
    }
  }
  // After the wait for a place, which may have used some of the time left.
  // libcurl reads a timeout of 0 as none: a request out of time stops here.
  const long total_timeout_ms = TimeLeftMs(limits.total_timeout_ms);
  if (total_timeout_ms == 0) {
    answer.fault = HttpFault::kOutOfTime;
    return answer;
  }
  const long connect_timeout_ms = std::min(limits.connect_timeout_ms, total_timeout_ms);
  InitialiseCurl();
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) return answer;
  CURL* h = handle.get();
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return answer;
    headers.release();
    headers.reset(grown);
  }
  std::string body;
  Sink sink{&body, limits.max_answer_bytes};
  bool ok = curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total_timeout_ms) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                             static_cast<curl_off_t>(limits.max_answer_bytes)) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK;
  if (ok && request.method == "POST") {
    ok = curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                          static_cast<curl_off_t>(request.body.size())) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str()) == CURLE_OK;
  } else if (ok && request.method != "GET") {
    ok = false;
  }
  if (!ok) return answer;
  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    answer.fault = sink.too_large ? HttpFault::kTooLarge : FaultOf(code);
    return answer;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  answer.fault = HttpFault::kNone;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

}  // namespace tarn::service
