// The account events' cost and drain, printed (never a pass or fail):
//  1. Token set through the service with events written (one endpoint
//     configured) against the same without, on an SQLite file and on
//     PostgreSQL, in alternating rounds on the same cores; the ratio on/off.
//  2. 10,000 queued events drained by three deliverers (three hosts' worth,
//     each on a pool of its own) from one PostgreSQL database to a loopback
//     receiver answering 204; the events per second.
// Usage: tarn_bench_events [SECONDS_PER_ROUND] [ROUNDS] (default 1, 15).
#include <httplib.h>
#include <json/value.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/events/delivery.h"
#include "service/events/signing.h"
#include "service/social_service.h"
#include "service/store/event_payloads.h"
#include "service/store/event_rows.h"
#include "service/store/rows_engine.h"
#include "tests/pg/pg_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kSecret = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw";
constexpr int kThreads = 4;

tarn::service::events::Endpoint Hook(int port) {
  tarn::service::events::Endpoint endpoint;
  endpoint.url = "http://127.0.0.1:" + std::to_string(port) + "/hook";
  endpoint.keys = {*tarn::service::events::DecodeSecret(kSecret)};
  endpoint.allow_private = true;
  return endpoint;
}

std::shared_ptr<TARN::SocialAccountBackend> Open(const std::string& database,
                                                 const std::string& key_file, bool events) {
  tarn::service::ServiceOptions options;
  options.database_path = database;
  options.key_file = key_file;
  if (events) options.webhooks.push_back(Hook(9));  // never delivered: the writes are measured
  return tarn::service::OpenSocialService(options).value().backend;
}

// Token sets per second over `seconds`, kThreads at once.
double TokenSets(TARN::SocialAccountBackend& backend, double seconds, unsigned base) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        Json::Value request(Json::objectValue);
        request["uid"] = base + t * 1000 + static_cast<unsigned>(n % 500);
        request["social_type"] = "sandbox";
        request["social_id"] = "sb-" + std::to_string(n % 500);
        request["access_token"] = "bench-token-" + std::to_string(n);
        if (backend.SaveToken(request)) ++n;
      }
      done += n;
    });
  }
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& t : threads) t.join();
  return static_cast<double>(done.load()) /
         std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Rounds in pairs, the order within a pair alternating, so that a drift of
// the machine's speed weighs on both sides alike; the ratio is the median of
// the pairs' own.
void CompareTokenSets(const char* engine, const std::string& off_db, const std::string& on_db,
                      const std::string& key_file, double seconds, int rounds) {
  auto off = Open(off_db, key_file, false);
  auto on = Open(on_db, key_file, true);
  std::vector<double> off_rates, on_rates, ratios;
  for (int r = 0; r < rounds; ++r) {
    const bool off_first = r % 2 == 0;
    const double first = TokenSets(off_first ? *off : *on, seconds, 1);
    const double second = TokenSets(off_first ? *on : *off, seconds, 1);
    off_rates.push_back(off_first ? first : second);
    on_rates.push_back(off_first ? second : first);
    ratios.push_back(on_rates.back() / off_rates.back());
    std::printf("  %s round %d: off %.0f/s, on %.0f/s (%.2f)\n", engine, r + 1, off_rates.back(),
                on_rates.back(), ratios.back());
  }
  std::printf(
      "Token set on %s, %d threads: events off %.0f/s, on %.0f/s (medians of %d): "
      "on/off %.2f (median of the rounds' ratios)\n",
      engine, kThreads, Median(off_rates), Median(on_rates), rounds, Median(ratios));
}

void Drain(const std::string& uri, int events) {
  httplib::Server receiver;
  std::atomic<long> received{0};
  receiver.Post("/hook", [&](const httplib::Request&, httplib::Response& response) {
    ++received;
    response.status = 204;
  });
  const int port = receiver.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { receiver.listen_after_bind(); });
  while (!receiver.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  auto engine = tarn::service::OpenStoreEngine(uri, true, {}).value();
  auto queue = std::make_shared<tarn::service::EventQueue>(
      std::dynamic_pointer_cast<tarn::service::RowsEngine>(engine)->rows());
  std::vector<tarn::service::EventRow> batch;
  for (int i = 0; i < events; ++i) {
    batch.push_back(tarn::service::RecoveredEvent(static_cast<unsigned>(i % 1000), "sandbox"));
    if (batch.size() == 500) {
      if (!queue->Record(batch).ok()) return;
      batch.clear();
    }
  }
  if (!batch.empty() && !queue->Record(batch).ok()) return;

  std::vector<std::shared_ptr<tarn::service::StoreEngine>> engines;
  std::vector<std::unique_ptr<tarn::service::events::Deliverer>> hosts;
  tarn::service::events::DeliverySettings settings;
  settings.idle_ms = 20;
  const auto start = Clock::now();
  for (int h = 0; h < 3; ++h) {
    engines.push_back(tarn::service::OpenStoreEngine(uri, false, {}).value());
    hosts.push_back(std::make_unique<tarn::service::events::Deliverer>(
        std::make_shared<tarn::service::EventQueue>(
            std::dynamic_pointer_cast<tarn::service::RowsEngine>(engines.back())->rows()),
        std::vector<tarn::service::events::Endpoint>{Hook(port)}, settings));
    hosts.back()->Start();
  }
  while (true) {
    tarn::Result<tarn::service::EventCounts> counts = queue->Counts();
    if (counts.ok() && counts->pending == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& host : hosts) host->Stop();
  receiver.stop();
  serving.join();
  std::printf(
      "%d queued events drained by 3 hosts (2 workers each) on PostgreSQL: %.2f s, "
      "%.0f events/s (%ld POSTs received)\n",
      events, took, events / took, received.load());
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tarn-bench-events-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string key = (dir / "token.key").string();
  CompareTokenSets("SQLite", (dir / "off.db").string(), (dir / "on.db").string(), key, seconds,
                   rounds);
  tarn::pg_test::PgServer server;
  std::string error;
  if (!server.missing().empty() || !server.Start(&error)) {
    std::printf("PostgreSQL not available: %s%s\n", server.missing().c_str(), error.c_str());
  } else {
    CompareTokenSets("PostgreSQL", server.CreateDatabase("off"), server.CreateDatabase("on"), key,
                     seconds, rounds);
    Drain(server.CreateDatabase("drain"), 10000);
    server.Stop(&error);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
