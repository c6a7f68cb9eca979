/*
 * Sends one HTTP request through libcurl and turns the outcome into an HttpAnswer. PerformHttp
 * first takes a place in the network's share, then cuts its timeouts to the time left, and only
 * then sets up a handle and transfers. The handle is an idle one of HttpConnections or a new one,
 * and goes back there when the limits name such a keeper. Handles on different threads meet in the
 * keeper's libcurl share, whose data the lock callbacks guard. A setup step that fails leaves the
 * answer at its default fault, kFailed.
 */
#include "service/networks/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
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

// What Collect writes into during one transfer. It lives on PerformHttp's stack, so the handle may
// point at it only until the handle is reset or cleaned up.
struct Sink {
  std::string* body;
  size_t limit;
  bool too_large = false;
};

// libcurl's write callback, called once per piece of the body. The sum is checked before
// appending, so the body never grows past the limit: with a limit of 10 and 8 bytes held, 2 more
// are taken and 3 are refused. Returning fewer bytes than were offered makes libcurl fail with a
// write error, which FaultOf would call kFailed; too_large keeps the real reason.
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

// Whether `address` is one a public-only request may not reach.
bool PrivateAddress(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    const uint32_t a = ntohl(in->sin_addr.s_addr);
    return (a >> 24) == 0 || (a >> 24) == 10 || (a >> 24) == 127 || (a >> 16) == 0xa9fe ||
           (a >> 20) == 0xac1 || (a >> 16) == 0xc0a8 || (a >> 22) == 0x191 /* 100.64/10 */;
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    const in6_addr& a = in6->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      std::memcpy(&v4.sin_addr, a.s6_addr + 12, 4);
      return PrivateAddress(reinterpret_cast<const sockaddr*>(&v4));
    }
    return IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
           (a.s6_addr[0] & 0xfe) == 0xfc;  // fc00::/7, unique local
  }
  // An address of another family cannot be judged, so it counts as private and is refused.
  return true;
}

// libcurl calls this with the address it is about to connect to, after the name was resolved, so a
// public name that resolves to a private address is caught as well. A refused address ends as a
// failed connect, which FaultOf reports as kUnreachable. A connection reused from the cache opens
// no socket and does not pass here.
curl_socket_t OpenPublicSocket(void*, curlsocktype, curl_sockaddr* address) {
  if (PrivateAddress(&address->addr)) return CURL_SOCKET_BAD;
  return socket(address->family, address->socktype, address->protocol);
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
  // No deadline is set for this thread's request, so only the caller's cap applies.
  if (deadline == TARN::RequestClock::time_point::max()) return cap;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TARN::RequestClock::now())
          .count();
  // With a cap of 10000, 5000 ms left gives 5000, 60000 gives 10000, and 19 gives 0. A deadline
  // already passed makes `left` negative and gives 0 too.
  return left < kLeastUsefulMs ? 0 : static_cast<long>(std::min<long long>(left, cap));
}

// Takes the lock exclusively even when libcurl asks for shared access, since the locks are plain
// mutexes. UnlockShared must pick the same mutex from the same `data`.
void LockShared(CURL*, curl_lock_data data, curl_lock_access, void* connections) {
  static_cast<HttpConnections*>(connections)->lock_of(data).lock();
}

void UnlockShared(CURL*, curl_lock_data data, void* connections) {
  static_cast<HttpConnections*>(connections)->lock_of(data).unlock();
}

}  // namespace

// The share keeps `this` for the lock callbacks, so the object must stay at its address while the
// share exists. When any option fails the share is dropped and share_ stays null; idle handles are
// still kept and reused.
HttpConnections::HttpConnections() {
  InitialiseCurl();
  CURLSH* share = curl_share_init();
  if (share == nullptr) return;
  const bool ok =
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, LockShared) == CURLSHE_OK &&
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, UnlockShared) == CURLSHE_OK &&
      curl_share_setopt(share, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
  if (!ok) {
    curl_share_cleanup(share);
    return;
  }
  share_ = share;
}

HttpConnections::~HttpConnections() {
  // Their connections are in the share, so they go first.
  for (void* handle : idle_) curl_easy_cleanup(static_cast<CURL*>(handle));
  if (share_ != nullptr) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

void* HttpConnections::TakeIdle() {
  std::lock_guard lock(idle_mutex_);
  if (idle_.empty()) return nullptr;
  // The handle given back last is taken first.
  void* handle = idle_.back();
  idle_.pop_back();
  return handle;
}

void HttpConnections::GiveBack(void* handle) {
  constexpr size_t kMostIdle = 16;
  // The reset drops the options of the ended request, among them pointers to its sink, headers and
  // body, which are about to go or already gone. It comes before the handle is visible to other
  // threads in idle_.
  curl_easy_reset(static_cast<CURL*>(handle));
  {
    std::lock_guard lock(idle_mutex_);
    if (idle_.size() < kMostIdle) {
      idle_.push_back(handle);
      return;
    }
  }
  // Reached only when 16 handles are already idle; the cleanup runs after idle_mutex_ is released,
  // so other requests need not wait for it.
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

HttpAnswer PerformHttp(const HttpRequest& request, const HttpLimits& limits, Admission admission) {
  HttpAnswer answer;
  NetworkShare::Slot slot;
  if (limits.share && admission == Admission::kCall) {
    // The slot is declared at function level, so it is held until the answer is returned and
    // covers the whole exchange, not just the wait. A kAwaited request skips this and goes on with
    // an empty slot.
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
  // A handle of the connections' idle ones when there are such, handed back
  // at the end; else one of this request's own.
  HttpConnections* keeper = limits.connections.get();
  void* idle = keeper != nullptr ? keeper->TakeIdle() : nullptr;
  std::unique_ptr<CURL, EasyDeleter> handle(idle != nullptr ? static_cast<CURL*>(idle)
                                                            : curl_easy_init());
  if (!handle) return answer;
  CURL* h = handle.get();
  // Runs on every return below. Releasing the handle first keeps EasyDeleter from cleaning up what
  // the keeper now owns; without a keeper, EasyDeleter does clean it up. New handles go back this
  // way too, which is how the idle list fills.
  struct HandBack {
    HttpConnections* keeper;
    std::unique_ptr<CURL, EasyDeleter>& handle;
    ~HandBack() {
      if (keeper != nullptr && handle) keeper->GiveBack(handle.release());
    }
  } hand_back{keeper, handle};
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    // On success the append returns the head of the list, which after the first header is the
    // pointer already held. It is therefore released before the reset, which would otherwise free
    // the list still in use. On failure the old list is untouched and still owned by `headers`.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return answer;
    headers.release();
    headers.reset(grown);
  }
  std::string body;
  Sink sink{&body, limits.max_answer_bytes};
  // The chain stops at the first option that fails, and then nothing is sent. NOSIGNAL keeps
  // libcurl from using signals for timeouts, which threads need, and NOPROXY "*" ignores any proxy
  // from the environment. MAXFILESIZE refuses an answer whose announced length is too long;
  // Collect bounds the others.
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
    // libcurl does not copy POSTFIELDS, so request.body must stay unchanged until the transfer
    // ends. The explicit size lets a body contain zero bytes.
    ok = curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                          static_cast<curl_off_t>(request.body.size())) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str()) == CURLE_OK;
  } else if (ok && request.method != "GET") {
    ok = false;
  }
  if (ok && limits.public_only) {
    ok = curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenPublicSocket) == CURLE_OK;
  }
  if (ok && limits.connections && limits.connections->share() != nullptr) {
    ok = curl_easy_setopt(h, CURLOPT_SHARE, limits.connections->share()) == CURLE_OK;
  }
  if (!ok) return answer;
  CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    // The sink's flag is asked first, because a transfer stopped by Collect carries only a general
    // write error.
    answer.fault = sink.too_large ? HttpFault::kTooLarge : FaultOf(code);
    if (answer.fault == HttpFault::kTooLarge) answer.status = status;
    return answer;
  }
  // The header belongs to the handle, so its value is copied into the answer before hand_back
  // resets the handle.
  curl_header* retry_after = nullptr;
  if (curl_easy_header(h, "Retry-After", 0, CURLH_HEADER, -1, &retry_after) == CURLHE_OK) {
    answer.retry_after = retry_after->value;
  }
  answer.fault = HttpFault::kNone;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

}  // namespace tarn::service
