/*
 * Collects counts and durations per label set and renders them as Prometheus text. An observation
 * picks a family, renders its labels into one escaped string and passes both to Observe, which
 * uses that string as the key of the series. One mutex guards the series of all four families and
 * the list of gauges. Render writes the families under that lock and calls the gauge readers after
 * releasing it. Stopwatch measures elapsed seconds and shares no state with Metrics.
 */
#include "host/metrics.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace tarn::host {
namespace {

// Upper bounds of the latency buckets, in seconds.
constexpr double kBounds[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                              0.1,    0.25,  0.5,    1,     2.5,  5,     10};
// The buckets of a series run parallel to kBounds, so their size, the search in Observe and the
// loop in Render all rest on this count. The bounds must stay in ascending order.
constexpr size_t kBucketCount = sizeof kBounds / sizeof kBounds[0];

std::string Number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[64];
  // Seventeen significant digits let a double be read back unchanged; 0.1 is written as
  // 0.10000000000000001.
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// A bucket bound as written in its `le` label: shortest form.
std::string Bound(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// The result is also the key of the series, so a family must pass its pairs in one fixed order;
// another order would start a second series for the same values.
std::string Labels(std::initializer_list<std::pair<const char*, std::string_view>> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += ',';
    out += name;
    out += "=\"";
    out += Metrics::EscapeLabel(value);
    out += '"';
  }
  return out;
}

// `labels` with one more pair appended.
std::string With(const std::string& labels, const char* name, const std::string& value) {
  return labels.empty() ? std::string(name) + "=\"" + value + "\""
                        : labels + "," + name + "=\"" + value + "\"";
}

}  // namespace

std::string Metrics::EscapeLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // A raw quote or newline would end the label value early, and a raw backslash would be read as
    // the start of an escape.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void Metrics::Observe(Family& family, const std::string& labels, double seconds) {
  std::lock_guard lock(mutex_);
  Series& series = family.series[labels];
  if (family.histogram) {
    if (series.buckets.empty()) series.buckets.assign(kBucketCount, 0);
    for (size_t i = 0; i < kBucketCount; ++i) {
      // Only the first bound that fits is counted, because Render adds the buckets up. A time of
      // 0.003 goes to the 0.005 bucket; one above 10 goes to no bucket and shows only in count.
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
  Observe(api_requests_, Labels({{"api", api}, {"method", method}, {"outcome", outcome}}), seconds);
}

void Metrics::ObserveHttp(std::string_view route, int status) {
  Observe(http_requests_, Labels({{"route", route}, {"status", std::to_string(status)}}), 0);
}

void Metrics::ObserveServiceCall(std::string_view network, std::string_view call, bool ok,
                                 double seconds) {
  Observe(service_calls_,
          Labels({{"network", network}, {"call", call}, {"outcome", ok ? "success" : "failure"}}),
          seconds);
}

void Metrics::ObserveStore(std::string_view operation, bool ok, double seconds) {
  Observe(store_ops_, Labels({{"operation", operation}, {"outcome", ok ? "success" : "failure"}}),
          seconds);
}

void Metrics::AddGauge(std::string name, std::string help, std::function<double()> read) {
  std::lock_guard lock(mutex_);
  gauges_.push_back(Gauge{std::move(name), std::move(help), std::move(read)});
}

std::string Metrics::Render() const {
  std::string out;
  std::vector<const Gauge*> gauges;
  {
    std::lock_guard lock(mutex_);
    for (const Family* family : {&api_requests_, &http_requests_, &service_calls_, &store_ops_}) {
      // Both forms come from the same series under one lock, so the counter and the histogram's
      // _count agree within a render.
      if (family->counter_name != nullptr) {
        out += std::string("# HELP ") + family->counter_name + " " + family->counter_help + "\n";
        out += std::string("# TYPE ") + family->counter_name + " counter\n";
        for (const auto& [labels, series] : family->series) {
          out += std::string(family->counter_name) + "{" + labels + "} " +
                 std::to_string(series.count) + "\n";
        }
      }
      out += std::string("# HELP ") + family->name + " " + family->help + "\n";
      out += std::string("# TYPE ") + family->name +
             (family->histogram ? " histogram\n" : " counter\n");
      for (const auto& [labels, series] : family->series) {
        if (!family->histogram) {
          out +=
              std::string(family->name) + "{" + labels + "} " + std::to_string(series.count) + "\n";
          continue;
        }
        uint64_t cumulative = 0;
        for (size_t i = 0; i < kBucketCount; ++i) {
          // With a single observation of 0.003, the lines up to 0.0025 show 0 and those from 0.005
          // on show 1.
          cumulative += series.buckets[i];
          out += std::string(family->name) + "_bucket{" + With(labels, "le", Bound(kBounds[i])) +
                 "} " + std::to_string(cumulative) + "\n";
        }
        out += std::string(family->name) + "_bucket{" + With(labels, "le", "+Inf") + "} " +
               std::to_string(series.count) + "\n";
        out += std::string(family->name) + "_sum{" + labels + "} " + Number(series.sum) + "\n";
        out += std::string(family->name) + "_count{" + labels + "} " +
               std::to_string(series.count) + "\n";
      }
    }
    // Only pointers are kept, so gauges_ must not change until the loop below has read them.
    for (const Gauge& gauge : gauges_) gauges.push_back(&gauge);
  }
  // Gauges are read outside the lock: a reader may take locks of its own.
  for (const Gauge* gauge : gauges) {
    out += "# HELP " + gauge->name + " " + gauge->help + "\n";
    out += "# TYPE " + gauge->name + " gauge\n";
    out += gauge->name + " " + Number(gauge->read()) + "\n";
  }
  return out;
}

// The steady clock never goes back, so setting the system time cannot distort a duration.
Stopwatch::Stopwatch()
    : start_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count()) {}

double Stopwatch::Seconds() const {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  return static_cast<double>(now - start_ns_) / 1e9;
}

}  // namespace tarn::host
