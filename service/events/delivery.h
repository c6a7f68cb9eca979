// The delivery of the service's events to the operator's endpoints in the
// Standard Webhooks format: each attempt claimed in the store
// (EventQueue::Claim), so that any host sharing the store may deliver and
// no two make the same attempt, then POSTed, signed, to every endpoint whose
// patterns take the event's type.
//
// An endpoint that answers 2xx has the event. Any other answer, or none,
// is tried again after a delay doubling from `first_retry_ms` up to
// `longest_retry_ms`, each drawn at random between half of it and all of it
// (so that many hosts do not come back at once), or after the Retry-After
// of a 429 or 503 (seconds or an HTTP date; at most `longest_retry_ms`);
// an event still not delivered `retry_period_ms` after it was written is
// dead, and stays in the store to be listed and replayed. An endpoint that
// answers 410 Gone is told nothing more by this host. Redirects are not
// followed; an answer is read up to `max_answer_bytes`.
#ifndef TARN_SERVICE_EVENTS_DELIVERY_H_
#define TARN_SERVICE_EVENTS_DELIVERY_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/status.h"
#include "service/store/event_types.h"

namespace tarn::service {
class EventQueue;
class HttpConnections;
}  // namespace tarn::service

namespace tarn::service::events {

// One operator endpoint.
struct Endpoint {
  std::string url;
  // Decoded secrets (DecodeSecret); each signs every event. Never logged.
  std::vector<std::string> keys;
  // Event types it takes: names, or patterns whose `*` stands for any run
  // of characters ("account.*"). Empty: every type.
  std::vector<std::string> events;
  // Whether it may resolve to a private, loopback or link-local address.
  bool allow_private = false;
};

// Checks `endpoint`: its URL as base/url.h reads it, https or http to a
// loopback host, a loopback host only with allow_private, at least one key.
// InvalidArgument saying what is wrong (never quoting the URL or a key).
Status CheckEndpoint(const Endpoint& endpoint);

// Whether `type` is one `patterns` names (empty: every type).
bool TakesType(const std::vector<std::string>& patterns, const std::string& type);

struct DeliverySettings {
  int64_t retry_period_ms = int64_t{3} * 24 * 60 * 60 * 1000;
  int64_t first_retry_ms = 5000;
  int64_t longest_retry_ms = 60 * 60 * 1000;
  // How long a claimed batch is this host's: past it, another host makes
  // its attempts again. 0: long enough for two attempts to use their whole
  // timeout at every endpoint, and 2 s more. The attempts of a batch are
  // made one after another while one more fits in the lease; the events
  // left are given back unattempted.
  int64_t lease_ms = 0;
  // Events claimed at once by each worker (and settled in one write), and
  // the workers of this host.
  int batch = 50;
  int workers = 2;
  // How long a worker that found nothing to claim waits before looking again.
  int64_t idle_ms = 500;
  long connect_timeout_ms = 3000;
  long total_timeout_ms = 10000;
  size_t max_answer_bytes = 16 * 1024;
  // Delivered events are kept this long after they were written, then
  // removed (looked at once a minute); dead ones stay until replayed.
  int64_t keep_delivered_ms = int64_t{7} * 24 * 60 * 60 * 1000;
};

// Thread-safe. Owns its worker threads (Start), joined by Stop and by the
// destructor.
class Deliverer {
 public:
  Deliverer(std::shared_ptr<EventQueue> queue, std::vector<Endpoint> endpoints,
            DeliverySettings settings);
  ~Deliverer();
  Deliverer(const Deliverer&) = delete;
  Deliverer& operator=(const Deliverer&) = delete;

  // Starts the workers; once only.
  void Start();
  // Stops them, an attempt under way finished first (bounded by its timeouts).
  void Stop();
  // One round of one worker: claims a batch due at `now_ms` and attempts
  // each. The number claimed; 0 also when the store failed.
  int DeliverOnce(int64_t now_ms);

  // Attempts so far per (endpoint's host and port, outcome): "delivered",
  // "failed" (an answer other than 2xx, or none) or "gone" (410).
  std::map<std::pair<std::string, std::string>, int64_t> Deliveries() const;
  const std::vector<Endpoint>& endpoints() const { return endpoints_; }

 private:
  // What one endpoint did with one attempt.
  struct Answer {
    bool delivered = false;
    bool gone = false;
    int64_t retry_after_ms = -1;  // -1: none asked
    std::string outcome;          // the status, or the fault
  };
  Answer Post(size_t endpoint, const QueuedEvent& event);
  // Makes the attempt of `event` at each endpoint still to have it; how
  // it ended.
  Settlement Attempt(const QueuedEvent& event, int64_t now_ms);
  void Count(size_t endpoint, const char* outcome);
  void Work();

  const std::shared_ptr<EventQueue> queue_;
  std::vector<Endpoint> endpoints_;
  const std::vector<std::string> labels_;  // each endpoint's host and port
  const DeliverySettings settings_;
  const std::string owner_;  // this process's claims
  // Per endpoint: its connections, kept open from one event to the next.
  const std::vector<std::shared_ptr<HttpConnections>> connections_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<bool> gone_;  // per endpoint: it answered 410
  // Per event id in flight on this host: the endpoints that have it, so a
  // retry goes only to the others.
  std::map<std::string, std::set<size_t>> done_;
  std::map<std::pair<std::string, std::string>, int64_t> deliveries_;
  std::vector<std::thread> workers_;
  int64_t pruned_at_ms_ = 0;  // the last removal of delivered events
};

}  // namespace tarn::service::events

#endif  // TARN_SERVICE_EVENTS_DELIVERY_H_
