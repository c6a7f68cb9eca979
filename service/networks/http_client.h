// A small HTTP client for talking to social networks: one request, one
// answer, bounded in time and size. TLS certificates and host names are
// always verified for https; redirects are never followed; only http and
// https are spoken.
#ifndef TARN_SERVICE_NETWORKS_HTTP_CLIENT_H_
#define TARN_SERVICE_NETWORKS_HTTP_CLIENT_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/query_escape.h"
#include "service/networks/network_share.h"

namespace tarn::service {

// Connections kept open between the requests given it (HttpLimits::
// connections), with their TLS sessions and name lookups: libcurl's caches,
// shared. A connection is taken again only for the same scheme, host and
// port, so one cache serves requests of one address policy
// (HttpLimits::public_only). Thread-safe; outlives every request using it
// (each holds it).
class HttpConnections {
 public:
  HttpConnections();
  ~HttpConnections();
  HttpConnections(const HttpConnections&) = delete;
  HttpConnections& operator=(const HttpConnections&) = delete;

  // The libcurl share handle; null when it could not be made (then
  // requests open connections of their own).
  void* share() const { return share_; }
  // The lock of libcurl's shared data of kind `data`, for its callbacks.
  std::mutex& lock_of(int data) { return locks_[static_cast<size_t>(data) % 8]; }

  // A libcurl easy handle a request ended with, its options reset, for the
  // next (each keeps what libcurl makes for a transfer, so that a request
  // does not make it again); null when none is idle. The caller owns it
  // until it hands it back by GiveBack.
  void* TakeIdle();
  // Keeps `handle` for a later request (a few are kept; past them it is
  // cleaned up).
  void GiveBack(void* handle);

 private:
  void* share_ = nullptr;
  std::mutex locks_[8];  // one per kind of libcurl's shared data
  std::mutex idle_mutex_;
  std::vector<void*> idle_;  // guarded by idle_mutex_
};

struct HttpLimits {
  long connect_timeout_ms = 3000;
  // The whole exchange, connection included.
  long total_timeout_ms = 10000;
  // Longest answer body accepted.
  size_t max_answer_bytes = 1 << 20;
  // The network's share of the worker pool; null: not limited.
  std::shared_ptr<NetworkShare> share;
  // Connects to no private, loopback, link-local or unspecified address,
  // whatever the name resolves to (checked on each address connected to):
  // such a request fails kUnreachable.
  bool public_only = false;
  // Where connections are kept between requests; null: each request opens
  // and closes its own.
  std::shared_ptr<HttpConnections> connections;
};

struct HttpRequest {
  std::string method = "GET";  // GET or POST
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with POST
};

enum class HttpFault {
  kNone,         // an answer came (of any status)
  kUnreachable,  // no connection: name, refused, TLS failure
  kTimeout,      // connect or total timeout passed
  kTooLarge,     // the answer's body passed max_answer_bytes
  kFailed,       // anything else (broken answer, bad URL)
  kBusy,         // the network's share of the pool is taken: nothing was sent
  kOutOfTime,    // the request's deadline had passed: nothing was sent
};

// Whether the request never left this host: a refusal of this caller alone,
// never the network's answer.
inline bool NotSent(HttpFault fault) {
  return fault == HttpFault::kBusy || fault == HttpFault::kOutOfTime;
}

// How a request takes its place in the network's share (network_share.h).
enum class Admission {
  // A call: waits a moment for a place while the network answers quickly;
  // else kBusy.
  kCall,
  // A request others wait on (a token refresh): takes no place, so the share
  // is never what refuses it. There is at most one per grant on a host at a
  // time, made after a call the share let through was answered.
  kAwaited,
};

struct HttpAnswer {
  HttpFault fault = HttpFault::kFailed;
  long status = 0;          // HTTP status when fault is kNone (or kTooLarge)
  std::string body;         // complete when fault is kNone, else empty
  std::string retry_after;  // the answer's Retry-After header; "" when none
};

// Performs `request` within `limits` and within the deadline of the calling
// thread's request scope (TARN::RequestDeadline): both timeouts are cut to
// the time the request has left, and once that has passed the call fails at
// once with kOutOfTime, touching no network. A call that finds no place in
// `limits.share` as `admission` allows fails with kBusy. Thread-safe; never
// throws. The first call initialises libcurl for the process (once,
// thread-safely).
HttpAnswer PerformHttp(const HttpRequest& request, const HttpLimits& limits,
                       Admission admission = Admission::kCall);

}  // namespace tarn::service

#endif  // TARN_SERVICE_NETWORKS_HTTP_CLIENT_H_
