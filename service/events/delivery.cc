/*
 * Moves events from the queue to HTTP endpoints. Each worker thread loops in Work, which calls
 * DeliverOnce to claim a batch; Attempt tries one event at the endpoints that still lack it, Post
 * signs and sends a single request, and the settlements go back under the same owner name that
 * made the claim. mutex_ guards the state the workers share and is never held across a store call
 * or an HTTP request. What done_ and gone_ remember lives in memory only, so after a restart an
 * endpoint may be sent an event it already has.
 */
#include "service/events/delivery.h"

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "base/url.h"
#include "service/events/signing.h"
#include "service/networks/http_client.h"
#include "service/store/event_rows.h"

namespace tarn::service::events {
namespace {

// Events in flight on this host whose endpoints that have them are kept.
constexpr size_t kMaxInFlight = 10000;

// Wall-clock time, not a steady clock: it is compared with stored creation times and HTTP dates,
// and it becomes the webhook timestamp.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Milliseconds a Retry-After asks for: delta-seconds or an HTTP date; -1
// when it says neither.
int64_t RetryAfterMs(const std::string& value, int64_t now_ms) {
  if (value.empty()) return -1;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Nine digits at most keep the product with 1000 far inside int64_t; a longer number counts as
    // no request.
    if (value.size() > 9) return -1;
    return std::atoll(value.c_str()) * 1000;
  }
  const std::time_t at = curl_getdate(value.c_str(), nullptr);
  if (at < 0) return -1;
  // A date already past gives 0, not -1; Attempt then keeps its own delay, the larger of the two.
  return std::max<int64_t>(0, int64_t{at} * 1000 - now_ms);
}

std::vector<std::string> LabelsOf(const std::vector<Endpoint>& endpoints) {
  std::vector<std::string> labels;
  for (const Endpoint& endpoint : endpoints) {
    Result<HttpUrl> url = ParseHttpUrl(endpoint.url);
    // An unreadable URL still gets a label, so that labels and endpoints share their indexes.
    labels.push_back(url.ok() ? url->authority : "?");
  }
  return labels;
}

std::vector<std::shared_ptr<HttpConnections>> ConnectionsFor(size_t endpoints) {
  std::vector<std::shared_ptr<HttpConnections>> out;
  // One object made per turn: filling the vector from a single shared_ptr would have all endpoints
  // share it.
  for (size_t i = 0; i < endpoints; ++i) out.push_back(std::make_shared<HttpConnections>());
  return out;
}

std::string NewOwner() {
  unsigned char bytes[12];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

// Whether `text` matches `pattern`, whose '*' is any run of characters.
bool Glob(const char* pattern, const char* text) {
  if (*pattern == '\0') return *text == '\0';
  // A '*' either ends here, matching nothing, or swallows one character and stays. The whole text
  // must match: "account.*" takes "account.x" and "account." but not "account".
  if (*pattern == '*') return Glob(pattern + 1, text) || (*text != '\0' && Glob(pattern, text + 1));
  return *text == *pattern && Glob(pattern + 1, text + 1);
}

}  // namespace

Status CheckEndpoint(const Endpoint& endpoint) {
  Result<HttpUrl> url = ParseHttpUrl(endpoint.url);
  if (!url.ok()) return Status::InvalidArgument("webhook url: " + url.status().message());
  if (url->has_fragment) return Status::InvalidArgument("webhook url: a fragment is not sent");
  if (!url->https && !url->loopback) {
    return Status::InvalidArgument("webhook url: https is required, except to a loopback host");
  }
  // Asked of https loopback URLs too; the same flag sets public_only in Post.
  if (url->loopback && !endpoint.allow_private) {
    return Status::InvalidArgument(
        "webhook url: a loopback endpoint needs \"allow_private\": true");
  }
  if (endpoint.keys.empty()) return Status::InvalidArgument("webhook: no secret");
  return Status::Ok();
}

bool TakesType(const std::vector<std::string>& patterns, const std::string& type) {
  if (patterns.empty()) return true;
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
    return Glob(pattern.c_str(), type.c_str());
  });
}

// labels_ and connections_ are built from the member endpoints_, since the parameter has been
// moved from; endpoints_ must stay declared before them.
Deliverer::Deliverer(std::shared_ptr<EventQueue> queue, std::vector<Endpoint> endpoints,
                     DeliverySettings settings)
    : queue_(std::move(queue)),
      endpoints_(std::move(endpoints)),
      labels_(LabelsOf(endpoints_)),
      settings_(settings),
      owner_(NewOwner()),
      connections_(ConnectionsFor(endpoints_.size())),
      gone_(endpoints_.size(), false) {}

Deliverer::~Deliverer() {
  // The workers sign with these keys, so they must be joined before the keys are wiped.
  Stop();
  for (Endpoint& endpoint : endpoints_) {
    for (std::string& key : endpoint.keys) sodium_memzero(key.data(), key.size());
  }
}

void Deliverer::Start() {
  std::lock_guard lock(mutex_);
  // A second call does nothing, and neither does a call after Stop, as stopping_ is never reset.
  if (!workers_.empty() || stopping_) return;
  for (int i = 0; i < std::max(1, settings_.workers); ++i)
    workers_.emplace_back([this] { Work(); });
}

void Deliverer::Stop() {
  std::vector<std::thread> workers;
  {
    // Setting the flag under the mutex means a worker about to wait cannot miss the wake-up.
    // Swapping the threads out lets them be joined without the mutex, which they need in order to
    // finish, and leaves a second Stop nothing to join.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    workers.swap(workers_);
  }
  wake_.notify_all();
  for (std::thread& worker : workers) worker.join();
}

void Deliverer::Work() {
  constexpr int64_t kPruneEveryMs = 60 * 1000;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const int64_t now_ms = NowMs();
    const bool prune = now_ms - pruned_at_ms_ >= kPruneEveryMs;
    // Noted before the mutex is released, so that the other workers do not prune in the same
    // minute. It starts at 0, so the first round prunes.
    if (prune) pruned_at_ms_ = now_ms;
    // Attempt and Count lock mutex_ themselves and it is not recursive, so it must be free before
    // DeliverOnce runs.
    lock.unlock();
    // A prune that fails is tried again the next time round.
    if (prune) queue_->PruneDelivered((now_ms - settings_.keep_delivered_ms) * 1000).IgnoreError();
    const int claimed = DeliverOnce(NowMs());
    lock.lock();
    // Only an empty round or a failed claim waits; after a batch the worker claims again at once,
    // which drains a backlog.
    if (claimed == 0) {
      wake_.wait_for(lock, std::chrono::milliseconds(settings_.idle_ms),
                     [this] { return stopping_; });
    }
  }
}

int Deliverer::DeliverOnce(int64_t now_ms) {
  // The longest one event's attempts take: each endpoint's whole timeout.
  const int64_t attempt_ms =
      static_cast<int64_t>(std::max<size_t>(1, endpoints_.size())) * settings_.total_timeout_ms;
  // With two endpoints and a 10000 ms timeout, attempt_ms is 20000 and the default lease 42000 ms.
  const int64_t lease_ms = settings_.lease_ms > 0 ? settings_.lease_ms : 2 * attempt_ms + 2000;
  Result<std::vector<QueuedEvent>> claimed =
      queue_->Claim(owner_, now_ms, lease_ms, settings_.batch);
  if (!claimed.ok()) return 0;
  const int64_t claimed_at = NowMs();
  std::vector<Settlement> settled;
  for (const QueuedEvent& event : *claimed) {
    const int64_t at = NowMs();
    // In that example an event is begun only while no more than 21000 ms have passed since the
    // claim. The first event is tried regardless, so a lease set shorter than one attempt still
    // makes progress.
    if (!settled.empty() && at - claimed_at + attempt_ms + 1000 > lease_ms) {
      // No time left in the lease for this one: given back, its attempt not
      // made, for this or another host to claim again.
      settled.push_back(
          {event.id, kEventPending, event.next_attempt_ms, event.last_outcome, false});
      continue;
    }
    settled.push_back(Attempt(event, at));
  }
  // The batch is settled in one write. One that fails leaves the claims to
  // run out: the events are sent again, which at least once allows.
  queue_->Settle(owner_, settled).IgnoreError();
  return static_cast<int>(claimed->size());
}

Deliverer::Answer Deliverer::Post(size_t endpoint, const QueuedEvent& event) {
  const Endpoint& to = endpoints_[endpoint];
  // The header and the signature must carry this same value. It is taken anew for each request,
  // while webhook-id stays the same across retries.
  const int64_t timestamp = NowMs() / 1000;
  HttpRequest request;
  request.method = "POST";
  request.url = to.url;
  request.body = event.event.payload;
  request.headers = {
      {"content-type", "application/json"},
      {"webhook-id", event.event.event_id},
      {"webhook-timestamp", std::to_string(timestamp)},
      {"webhook-signature",
       Signature(to.keys, event.event.event_id, timestamp, event.event.payload)},
      {"user-agent", "tarn-webhooks"},
      {"Expect", ""},
  };
  HttpLimits limits;
  limits.connect_timeout_ms = settings_.connect_timeout_ms;
  limits.total_timeout_ms = settings_.total_timeout_ms;
  limits.max_answer_bytes = settings_.max_answer_bytes;
  limits.public_only = !to.allow_private;
  limits.connections = connections_[endpoint];
  HttpAnswer answer = PerformHttp(request, limits, Admission::kAwaited);
  Answer out;
  // An answer past the size read still has its status.
  if (answer.fault != HttpFault::kNone && answer.fault != HttpFault::kTooLarge) {
    out.outcome = answer.fault == HttpFault::kTimeout ? "timeout" : "unreachable";
    return out;
  }
  out.outcome = std::to_string(answer.status);
  out.delivered = answer.status >= 200 && answer.status < 300;
  out.gone = answer.status == 410;
  if (answer.status == 429 || answer.status == 503) {
    // The clock is read again because the request itself may have taken seconds, and an HTTP date
    // is measured from now.
    out.retry_after_ms = RetryAfterMs(answer.retry_after, NowMs());
  }
  return out;
}

Settlement Deliverer::Attempt(const QueuedEvent& event, int64_t now_ms) {
  std::set<size_t> done;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the requests run without the mutex. The lookup inserts an empty set for a new
    // event; the entry is erased once the event is delivered or dead.
    done = done_[event.event.event_id];
  }
  // Only a failed endpoint clears this, so an event that no endpoint takes, or whose remaining
  // endpoints are all gone, settles as delivered.
  bool all = true;
  int64_t wait_ms = 0;
  std::string outcome = "delivered";
  for (size_t i = 0; i < endpoints_.size(); ++i) {
    if (!TakesType(endpoints_[i].events, event.event.type) || done.count(i) > 0) continue;
    {
      std::lock_guard lock(mutex_);
      if (gone_[i]) continue;
    }
    const Answer answer = Post(i, event);
    if (answer.delivered) {
      done.insert(i);
      Count(i, "delivered");
      continue;
    }
    if (answer.gone) {
      std::lock_guard lock(mutex_);
      gone_[i] = true;
      // Counted here directly: Count would lock mutex_ a second time and deadlock.
      ++deliveries_[{labels_[i], "gone"}];
      continue;
    }
    Count(i, "failed");
    all = false;
    outcome = labels_[i] + ": " + answer.outcome;
    // Doubling from the first delay, at most the longest; drawn in its
    // second half.
    int64_t delay = settings_.first_retry_ms;
    // With the default 5000 ms, attempt 1 gives 5000, attempt 2 gives 10000 and attempt 4 gives
    // 40000. Stopping at the longest delay also keeps a large attempt count from overflowing.
    for (int n = 1; n < event.attempts && delay < settings_.longest_retry_ms; ++n) delay *= 2;
    delay = std::min(delay, settings_.longest_retry_ms);
    // A delay of 5000 becomes 2500 plus 0 to 2500. The bound of randombytes_uniform is exclusive,
    // hence the + 1, and 32 bits wide, hence the clamp.
    delay = delay / 2 + static_cast<int64_t>(randombytes_uniform(
                            static_cast<uint32_t>(std::min<int64_t>(delay / 2 + 1, UINT32_MAX))));
    if (answer.retry_after_ms >= 0) {
      // Retry-After can lengthen the drawn delay but not shorten it: 1 s asked against 4000 ms
      // drawn stays 4000.
      delay = std::min(std::max(delay, answer.retry_after_ms), settings_.longest_retry_ms);
    }
    // An event has one next attempt time, so the endpoint with the longest wait sets it for the
    // others that failed.
    wait_ms = std::max(wait_ms, delay);
  }
  if (all) {
    std::lock_guard lock(mutex_);
    done_.erase(event.event.event_id);
    return {event.id, kEventDelivered, 0, outcome};
  }
  const int64_t next = now_ms + wait_ms;
  // Judged by when the next attempt would fall, not by the present age: ten minutes short of the
  // period, a wait of thirty makes the event dead now.
  const bool dead = next - event.event.created_us / 1000 > settings_.retry_period_ms;
  std::lock_guard lock(mutex_);
  if (dead) {
    done_.erase(event.event.event_id);
  } else {
    // Bounded: what another host delivered since is forgotten here at last.
    if (done_.size() > kMaxInFlight) done_.clear();
    done_[event.event.event_id] = std::move(done);
  }
  return {event.id, dead ? kEventDead : kEventPending, next, outcome};
}

// Call without mutex_ held.
void Deliverer::Count(size_t endpoint, const char* outcome) {
  std::lock_guard lock(mutex_);
  ++deliveries_[{labels_[endpoint], outcome}];
}

std::map<std::pair<std::string, std::string>, int64_t> Deliverer::Deliveries() const {
  std::lock_guard lock(mutex_);
  return deliveries_;
}

}  // namespace tarn::service::events
