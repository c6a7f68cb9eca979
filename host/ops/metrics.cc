/*
 * Keeps labelled counts and latency histograms in memory and writes them out as Prometheus text.
 * The public Observe and Count methods build their label pairs and end in Observe, which finds or
 * makes the series in the calling thread's shard under that shard's lock. Render adds up the
 * shards family by family, then calls the readers registered through AddCounter and AddGauge.
 * Series are never removed, so label values must come from small sets; status and code numbers are
 * folded for that reason.
 */
#include "host/ops/metrics.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "base/thread_shard.h"

namespace tarn::host {
namespace {

// Upper bounds of the latency buckets, in seconds.
constexpr double kBounds[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                              0.1,    0.25,  0.5,    1,     2.5,  5,     10};
// The +Inf bucket is not among these: an observation above 10 s enters no stored bucket, only the
// series' count.
constexpr size_t kBucketCount = sizeof kBounds / sizeof kBounds[0];

// 17 significant digits let a double be read back exactly. The special values are spelled out
// because printf would write them as "nan" and "inf".
std::string Number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// A bucket bound as written in its `le` label: shortest form.
std::string Bound(double value) {
  // Six significant digits are enough for the bounds in kBounds: 0.0005 gives "0.0005" and 10
  // gives "10".
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Escapes the three characters the text format reserves inside a label value; a bare quote would
// end the value early and a bare newline would end the line.
void AppendEscaped(std::string_view value, std::string* out) {
  for (char c : value) {
    if (c == '\\') {
      *out += "\\\\";
    } else if (c == '"') {
      *out += "\\\"";
    } else if (c == '\n') {
      *out += "\\n";
    } else {
      *out += c;
    }
  }
}

// The rendered label set of `pairs`.
std::string Rendered(Metrics::LabelPairs pairs) {
  // For example, the pairs route "/a" and status "200" give route="/a",status="200", without the
  // braces, which Render adds.
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += ',';
    out += name;
    out += "=\"";
    AppendEscaped(value, &out);
    out += '"';
  }
  return out;
}

// The values of `pairs`, each after its length, in a buffer of the calling
// thread's that keeps its capacity: a series' key within its family, whose
// label names are fixed. An observation allocates only for a new series.
const std::string& KeyOf(Metrics::LabelPairs pairs) {
  // The returned reference holds only until this thread's next call, which overwrites the buffer;
  // Observe is done with it by then, and the map keeps a copy.
  thread_local std::string key;
  key.clear();
  for (const auto& pair : pairs) {
    // Without the length, the values "ab", "c" and "a", "bc" would both give the key "abc" and
    // share one series.
    const uint32_t length = static_cast<uint32_t>(pair.second.size());
    key.append(reinterpret_cast<const char*>(&length), sizeof length);
    key.append(pair.second);
  }
  return key;
}

// `labels` with one more pair appended.
std::string With(const std::string& labels, const char* name, const std::string& value) {
  // A series without labels gets the pair alone, as a leading comma would be malformed.
  return labels.empty() ? std::string(name) + "=\"" + value + "\""
                        : labels + "," + name + "=\"" + value + "\"";
}

}  // namespace

// Indexed by FamilyIndex, so the entries must stand in the order of that enum. A histogram with a
// counter name is rendered twice, the counter taking its value from the histogram's count.
const Metrics::Family Metrics::kFamilyInfo[kFamilies] = {
    {"tarn_api_request_duration_seconds", "Duration of API calls by api, method and outcome", true,
     "tarn_api_requests_total", "API calls by api, method and outcome"},
    {"tarn_http_requests_total", "HTTP replies by route and status", false, nullptr, nullptr},
    {"tarn_service_call_duration_seconds",
     "Duration of social-account service calls by network, call and outcome", true,
     "tarn_service_calls_total", "Social-account service calls by network, call and outcome"},
    {"tarn_store_operation_duration_seconds",
     "Duration of token store operations by operation and outcome", true, nullptr, nullptr},
    {"tarn_network_busy_total",
     "Network calls refused at once because the network's share of the pool was taken", false,
     nullptr, nullptr},
    {"tarn_network_refusals_total",
     "Calls a network answered with an HTTP error status, by network, call and status", false,
     nullptr, nullptr},
    {"tarn_token_refreshes_total",
     "Token renewals that reached the network, by network, trigger, outcome, code and status",
     false, nullptr, nullptr},
    {"tarn_token_revocations_total", "Revocation attempts on unlink, by network and outcome", false,
     nullptr, nullptr},
    {"tarn_link_outcomes_total", "Account link callbacks by network and outcome", false, nullptr,
     nullptr},
};

void Metrics::Observe(FamilyIndex family, LabelPairs labels, double seconds) {
  // A thread's shard decides where its part of a series lives, so the same labels may be present
  // in several shards until Render adds them up.
  Shard& shard = shards_[ThreadShard(kShards)];
  std::lock_guard lock(shard.mutex);
  std::unordered_map<std::string, Series>& all = shard.series[family];
  const std::string& key = KeyOf(labels);
  auto found = all.find(key);
  // Labels are rendered and escaped just once per shard and series; later observations only build
  // the key.
  if (found == all.end()) {
    found = all.emplace(key, Series()).first;
    found->second.labels = Rendered(labels);
  }
  Series& series = found->second;
  if (kFamilyInfo[family].histogram) {
    // Buckets are made at a histogram's first observation; a counter's series keeps an empty
    // vector.
    if (series.buckets.empty()) series.buckets.assign(kBucketCount, 0);
    for (size_t i = 0; i < kBucketCount; ++i) {
      // Only the smallest bucket that fits is raised, and Render makes the sums cumulative. 0.003
      // s passes 0.0025 and counts under 0.005; a value equal to a bound belongs to that bound.
      if (seconds <= kBounds[i]) {
        ++series.buckets[i];
        break;
      }
    }
  }
  ++series.count;
  series.sum += seconds;
}

void Metrics::ObserveApi(std::string_view api, std::string_view method, std::string_view outcome,
                         double seconds) {
  Observe(kApi, {{"api", api}, {"method", method}, {"outcome", outcome}}, seconds);
}

void Metrics::ObserveHttp(std::string_view route, int status) {
  // Digits go into a stack buffer, sparing an allocation for each reply; 16 bytes hold any 32-bit
  // int, the longest being 11 characters with its sign.
  char code[16];
  const char* end = std::to_chars(code, code + sizeof code, status).ptr;
  // The seconds are 0 here and in the other plain counters, since Render shows only the count for
  // them.
  Observe(kHttp, {{"route", route}, {"status", std::string_view(code, end - code)}}, 0);
}

void Metrics::ObserveServiceCall(std::string_view network, std::string_view call, bool ok,
                                 double seconds) {
  Observe(kServiceCalls,
          {{"network", network}, {"call", call}, {"outcome", ok ? "success" : "failure"}}, seconds);
}

void Metrics::ObserveStore(std::string_view operation, bool ok, double seconds) {
  Observe(kStore, {{"operation", operation}, {"outcome", ok ? "success" : "failure"}}, seconds);
}

void Metrics::CountNetworkBusy(std::string_view network) {
  Observe(kNetworkBusy, {{"network", network}}, 0);
}

namespace {

// A status as a label: the number while it is an HTTP status, else "other",
// so that the label's values stay few.
std::string StatusLabel(int status) {
  // 0 means that there was no status at all, kept apart from one out of range: 0 gives "none", 404
  // gives "404" and 700 gives "other".
  if (status == 0) return "none";
  return status >= 100 && status <= 599 ? std::to_string(status) : "other";
}

// A service error code as a label: 6100..6199, else "other".
std::string CodeLabel(int code) {
  // 0 is the code of a success, hence "none" and not "other".
  if (code == 0) return "none";
  return code >= 6100 && code <= 6199 ? std::to_string(code) : "other";
}

}  // namespace

void Metrics::CountRefusal(std::string_view network, std::string_view call, int status) {
  const std::string label = StatusLabel(status);
  Observe(kRefusals, {{"network", network}, {"call", call}, {"status", label}}, 0);
}

void Metrics::CountRefresh(std::string_view network, std::string_view trigger, int code,
                           int status) {
  const std::string code_label = CodeLabel(code);
  const std::string status_label = StatusLabel(status);
  // The outcome follows from the code alone; the status does not sway it.
  Observe(kRefreshes,
          {{"network", network},
           {"trigger", trigger},
           {"outcome", code == 0 ? "success" : "failure"},
           {"code", code_label},
           {"status", status_label}},
          0);
}

void Metrics::CountRevocation(std::string_view network, std::string_view outcome) {
  Observe(kRevocations, {{"network", network}, {"outcome", outcome}}, 0);
}

void Metrics::CountLinkOutcome(std::string_view network, std::string_view outcome) {
  Observe(kLinkOutcomes, {{"network", network}, {"outcome", outcome}}, 0);
}

void Metrics::AddGauge(std::string name, std::string help, std::function<double()> read) {
  std::lock_guard lock(gauges_mutex_);
  gauges_.push_back(Gauge{std::move(name), std::move(help), std::move(read)});
}

void Metrics::AddCounter(std::string name, std::string help, std::string labels,
                         std::function<double()> read) {
  std::lock_guard lock(gauges_mutex_);
  read_counters_.push_back(
      ReadCounter{std::move(name), std::move(help), std::move(labels), std::move(read)});
}

std::string Metrics::Render() const {
  std::string out;
  std::vector<const Gauge*> gauges;
  for (size_t index = 0; index < kFamilies; ++index) {
    const Family* family = &kFamilyInfo[index];
    // Ordered by rendered labels, so series come out in the same order at each render, whatever
    // the order in the shards' hash maps.
    std::map<std::string, Series> all;
    for (const Shard& shard : shards_) {
      // One shard is locked at a time, so observers on the others go on. The totals are therefore
      // not a snapshot of a single instant.
      std::lock_guard lock(shard.mutex);
      for (const auto& [key, series] : shard.series[index]) {
        Series& sum = all[series.labels];
        // The first part of a histogram sizes the empty sum; for counters both are empty and
        // nothing happens.
        if (sum.buckets.size() < series.buckets.size()) sum.buckets.resize(series.buckets.size());
        for (size_t i = 0; i < series.buckets.size(); ++i) sum.buckets[i] += series.buckets[i];
        sum.count += series.count;
        sum.sum += series.sum;
      }
    }
    // Both families are written from the same merged counts, so within one exposition the counter
    // equals the histogram's _count.
    if (family->counter_name != nullptr) {
      out += std::string("# HELP ") + family->counter_name + " " + family->counter_help + "\n";
      out += std::string("# TYPE ") + family->counter_name + " counter\n";
      for (const auto& [labels, series] : all) {
        out += std::string(family->counter_name) + "{" + labels + "} " +
               std::to_string(series.count) + "\n";
      }
    }
    out += std::string("# HELP ") + family->name + " " + family->help + "\n";
    out +=
        std::string("# TYPE ") + family->name + (family->histogram ? " histogram\n" : " counter\n");
    for (const auto& [labels, series] : all) {
      if (!family->histogram) {
        out +=
            std::string(family->name) + "{" + labels + "} " + std::to_string(series.count) + "\n";
        continue;
      }
      // Stored buckets of 2, 0 and 3 are written as 2, 2 and 5, as the format wants each bucket to
      // include the smaller ones.
      uint64_t cumulative = 0;
      for (size_t i = 0; i < kBucketCount; ++i) {
        cumulative += series.buckets[i];
        out += std::string(family->name) + "_bucket{" + With(labels, "le", Bound(kBounds[i])) +
               "} " + std::to_string(cumulative) + "\n";
      }
      // Taken from the count and not from the running sum, which lacks observations above the last
      // bound.
      out += std::string(family->name) + "_bucket{" + With(labels, "le", "+Inf") + "} " +
             std::to_string(series.count) + "\n";
      out += std::string(family->name) + "_sum{" + labels + "} " + Number(series.sum) + "\n";
      out += std::string(family->name) + "_count{" + labels + "} " + std::to_string(series.count) +
             "\n";
    }
  }
  std::vector<const ReadCounter*> read_counters;
  {
    // The lock covers only the collecting of pointers. They are used after it is released, and
    // growing either vector may move its elements, so registration has to be over before the first
    // render.
    std::lock_guard lock(gauges_mutex_);
    for (const Gauge& gauge : gauges_) gauges.push_back(&gauge);
    for (const ReadCounter& counter : read_counters_) read_counters.push_back(&counter);
  }
  // Each family once, its series together, in the order first registered.
  for (size_t i = 0; i < read_counters.size(); ++i) {
    const std::string& name = read_counters[i]->name;
    bool seen = false;
    // A name met earlier was already written with all its series. Registered as a, b, a, the
    // output holds both series of a and then b, with the help text of the first a.
    for (size_t j = 0; j < i && !seen; ++j) seen = read_counters[j]->name == name;
    if (seen) continue;
    out += "# HELP " + name + " " + read_counters[i]->help + "\n";
    out += "# TYPE " + name + " counter\n";
    for (size_t j = i; j < read_counters.size(); ++j) {
      const ReadCounter& counter = *read_counters[j];
      if (counter.name != name) continue;
      out += name + (counter.labels.empty() ? "" : "{" + counter.labels + "}") + " " +
             Number(counter.read()) + "\n";
    }
  }
  // Gauges are read outside the lock: a reader may take locks of its own.
  const std::string* last = nullptr;
  for (const Gauge* gauge : gauges) {
    // Only the gauge just before is compared, so gauges of one name share a header if they were
    // registered one after the other.
    if (last == nullptr || *last != gauge->name) {
      out += "# HELP " + gauge->name + " " + gauge->help + "\n";
      out += "# TYPE " + gauge->name + " gauge\n";
    }
    last = &gauge->name;
    out += gauge->name + " " + Number(gauge->read()) + "\n";
  }
  return out;
}

// The steady clock does not jump when the system time is set, so a duration cannot turn negative.
Stopwatch::Stopwatch()
    : start_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count()) {}

double Stopwatch::Seconds() const {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  // Subtracted as integers and only then converted, which keeps short times exact: 2500000 ns
  // gives 0.0025.
  return static_cast<double>(now - start_ns_) / 1e9;
}

}  // namespace tarn::host
