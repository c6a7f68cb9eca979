// The host's metrics, rendered in the Prometheus text exposition format for
// GET /metrics.
//
// Families (every label value comes from a bounded set: the modules' API
// tables, the configured networks, fixed operation names):
//   tarn_api_requests_total{api,method,outcome}          counter
//   tarn_api_request_duration_seconds{api,method,outcome} histogram
//     outcome: success | error (the handler replied an error) |
//              failed (the handler threw or made no reply)
//   tarn_http_requests_total{route,status}               counter, every reply
//   tarn_service_calls_total / tarn_service_call_duration_seconds
//     {network,call,outcome}: calls of the social-account service that reach
//     a network (account creation, friends, profile, message, token check)
//   tarn_store_operation_duration_seconds{operation,outcome}: token store
//   tarn_network_busy_total{network}: calls refused at once because the
//     network's share of the worker pool was taken
//   tarn_link_outcomes_total{network,outcome}: how link callbacks ended
//   plus the gauges registered with AddGauge (sessions, workers, connections)
//   and the counters kept elsewhere registered with AddCounter (log lines
//   lost, connections shed, ...).
#ifndef TARN_HOST_OPS_METRICS_H_
#define TARN_HOST_OPS_METRICS_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarn::host {

// Thread-safe. Not copyable. Observations are cheap (one short lock, seldom
// contended).
class Metrics {
 public:
  Metrics() = default;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void ObserveApi(std::string_view api, std::string_view method, std::string_view outcome,
                  double seconds);
  void ObserveHttp(std::string_view route, int status);
  void ObserveServiceCall(std::string_view network, std::string_view call, bool ok, double seconds);
  void ObserveStore(std::string_view operation, bool ok, double seconds);
  void CountNetworkBusy(std::string_view network);
  // A network's refusal of a call: `status` is its HTTP status (bounded to
  // 100..599; anything else counts as "other").
  void CountRefusal(std::string_view network, std::string_view call, int status);
  // A token renewal that reached the network: `trigger` "call" or "ahead";
  // `code` 0 for success, else the service error code; `status` the
  // network's HTTP status when it refused (0: none).
  void CountRefresh(std::string_view network, std::string_view trigger, int code, int status);
  // The outcome of a revocation attempt: revoked, pending, failed or
  // not_supported.
  void CountRevocation(std::string_view network, std::string_view outcome);
  // How a link callback ended: its outcome's short name.
  void CountLinkOutcome(std::string_view network, std::string_view outcome);

  // A gauge read when the metrics are rendered. `read` must be safe to call
  // from any thread for the life of this object. Register before serving.
  void AddGauge(std::string name, std::string help, std::function<double()> read);
  // A counter kept elsewhere (e.g. by the HTTP server), read when the
  // metrics are rendered: one series of family `name`, with `labels` as
  // the exposition shows them (`reason="descriptors"`, or ""). Series of
  // one family share its first `help`. Same rules as AddGauge.
  void AddCounter(std::string name, std::string help, std::string labels,
                  std::function<double()> read);

  // The whole exposition, in the text format (version 0.0.4).
  std::string Render() const;

  // Label names and values of one observation, in the family's order.
  using LabelPairs = std::initializer_list<std::pair<const char*, std::string_view>>;

 private:
  struct Series {
    std::string labels;             // rendered, as the exposition shows them
    std::vector<uint64_t> buckets;  // cumulative at render time only
    uint64_t count = 0;
    double sum = 0;
  };
  struct Family {
    const char* name;
    const char* help;
    bool histogram;
    const char* counter_name;  // for a histogram: a counter of its observations, or null
    const char* counter_help;
  };
  struct Gauge {
    std::string name;
    std::string help;
    std::function<double()> read;
  };

  // Observations go to one of a few shards, chosen by the observing thread,
  // so that workers seldom wait for each other's locks; Render sums them.
  static constexpr size_t kShards = 16;
  enum FamilyIndex : size_t {
    kApi,
    kHttp,
    kServiceCalls,
    kStore,
    kNetworkBusy,
    kRefusals,
    kRefreshes,
    kRevocations,
    kLinkOutcomes,
    kFamilies
  };
  struct Shard {
    mutable std::mutex mutex;
    // key: the label values, each after its length (see KeyOf); Render
    // sorts the series by their rendered labels
    std::unordered_map<std::string, Series> series[kFamilies];
  };

  void Observe(FamilyIndex family, LabelPairs labels, double seconds);

  static const Family kFamilyInfo[kFamilies];
  Shard shards_[kShards];
  struct ReadCounter {
    std::string name;
    std::string help;
    std::string labels;
    std::function<double()> read;
  };

  mutable std::mutex gauges_mutex_;
  std::vector<Gauge> gauges_;
  std::vector<ReadCounter> read_counters_;  // under gauges_mutex_
};

// Wall time of a scope in seconds, for observations.
class Stopwatch {
 public:
  Stopwatch();
  double Seconds() const;

 private:
  int64_t start_ns_;
};

}  // namespace tarn::host

#endif  // TARN_HOST_OPS_METRICS_H_
