// The account events' cost and drain, printed (never a pass or fail):
//  1. Token set through the service with events on (one endpoint
//     configured: a loopback receiver answering 204 in a process of its own)
//     against the same without, on an SQLite file and on PostgreSQL, in
//     alternating rounds on the same cores; the ratio on/off. The events are
//     delivered meanwhile by the service's deliverer, started as a host
//     starts it: first on cores of its own (the cost of the events to the
//     change, the queue's writes included), then on the Token sets' cores
//     (a host busy with Token sets that delivers too).
//  2. 10,000 queued events drained by three deliverers (three hosts' worth,
//     each on a pool of its own) from one PostgreSQL database to a loopback
//     receiver answering 204; the events per second.
// Usage: tarn_bench_events [SECONDS_PER_ROUND] [ROUNDS] (default 1, 15).
#include <httplib.h>
#include <json/value.h>

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <sstream>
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

// "a-b,c" as a set of cores; empty for "".
cpu_set_t CoresOf(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream items(list);
  std::string item;
  while (std::getline(items, item, ',')) {
    const size_t dash = item.find('-');
    const int first = std::atoi(item.substr(0, dash).c_str());
    const int last = dash == std::string::npos ? first : std::atoi(item.substr(dash + 1).c_str());
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
  }
  return set;
}

// A loopback receiver answering every event 204, in a process of its own
// on cores of its own (the operator's system, not the host's work): forked
// before this process starts a thread, its count of events received shared.
class Receiver {
 public:
  explicit Receiver(const char* cores) {
    void* shared =
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    shared_ = new (shared) Shared;
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Gone with this process, however it ends.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::close(ready[0]);
      Serve(cores, ready[1]);
      ::_exit(0);
    }
    ::close(ready[1]);
    int port = 0;
    if (::read(ready[0], &port, sizeof port) == static_cast<ssize_t>(sizeof port)) port_ = port;
    ::close(ready[0]);
  }
  ~Receiver() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (shared_ != nullptr) ::munmap(shared_, sizeof(Shared));
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  int port() const { return port_; }
  long received() const { return shared_ != nullptr ? shared_->received.load() : 0; }

 private:
  struct Shared {
    std::atomic<long> received{0};
  };

  void Serve(const char* cores, int ready) {
    const cpu_set_t set = CoresOf(cores);
    if (CPU_COUNT(&set) > 0) ::sched_setaffinity(0, sizeof set, &set);
    httplib::Server server;
    server.set_keep_alive_max_count(100000);
    server.Post("/hook", [this](const httplib::Request&, httplib::Response& response) {
      ++shared_->received;
      response.status = 204;
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (::write(ready, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) return;
    ::close(ready);
    server.listen_after_bind();
  }

  Shared* shared_ = nullptr;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The service on `database`; with `hook_port`, its events delivered there
// as a host delivers them (started).
struct Service {
  std::shared_ptr<TARN::SocialAccountBackend> backend;
  std::shared_ptr<tarn::service::events::Deliverer> deliverer;
  ~Service() {
    if (deliverer) deliverer->Stop();
  }
};

// `deliver_on`: the deliverer's cores ("" for this thread's own), its
// workers started there.
std::unique_ptr<Service> Open(const std::string& database, const std::string& key_file,
                              int hook_port, const std::string* deliver_on) {
  tarn::service::ServiceOptions options;
  options.database_path = database;
  options.key_file = key_file;
  if (hook_port > 0) options.webhooks.push_back(Hook(hook_port));
  tarn::service::SocialServiceParts parts = tarn::service::OpenSocialService(options).value();
  auto service = std::make_unique<Service>();
  service->backend = std::move(parts.backend);
  service->deliverer = std::move(parts.events);
  if (service->deliverer && deliver_on != nullptr) {
    // Threads start on the cores of the thread that starts them.
    cpu_set_t own;
    ::sched_getaffinity(0, sizeof own, &own);
    const cpu_set_t there = CoresOf(*deliver_on);
    if (CPU_COUNT(&there) > 0) ::sched_setaffinity(0, sizeof there, &there);
    service->deliverer->Start();
    ::sched_setaffinity(0, sizeof own, &own);
  }
  return service;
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
// The events delivered meanwhile by the service's deliverer on the cores
// `deliver_on` names ("": the same cores as the Token sets).
void CompareTokenSets(const Receiver& receiver, const char* engine, const std::string& deliver_on,
                      const std::string& off_db, const std::string& on_db,
                      const std::string& key_file, double seconds, int rounds) {
  const long before = receiver.received();
  auto off = Open(off_db, key_file, 0, nullptr);
  auto on = Open(on_db, key_file, receiver.port(), &deliver_on);
  const std::string where = deliver_on.empty() ? "on the same cores" : "on cores " + deliver_on;
  std::vector<double> off_rates, on_rates, ratios;
  for (int r = 0; r < rounds; ++r) {
    const bool off_first = r % 2 == 0;
    const double first = TokenSets(*(off_first ? off : on)->backend, seconds, 1);
    const double second = TokenSets(*(off_first ? on : off)->backend, seconds, 1);
    off_rates.push_back(off_first ? first : second);
    on_rates.push_back(off_first ? second : first);
    ratios.push_back(on_rates.back() / off_rates.back());
    std::printf("  %s, delivered %s, round %d: off %.0f/s, on %.0f/s (%.2f)\n", engine,
                where.c_str(), r + 1, off_rates.back(), on_rates.back(), ratios.back());
  }
  std::printf(
      "Token set on %s, %d threads, events delivered %s: off %.0f/s, on %.0f/s (medians of "
      "%d): on/off %.2f (median of the rounds' ratios); %ld events delivered meanwhile\n",
      engine, kThreads, where.c_str(), Median(off_rates), Median(on_rates), rounds, Median(ratios),
      receiver.received() - before);
}

void Drain(const Receiver& receiver, const std::string& uri, int events) {
  const long before = receiver.received();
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
        std::vector<tarn::service::events::Endpoint>{Hook(receiver.port())}, settings));
    hosts.back()->Start();
  }
  while (true) {
    tarn::Result<tarn::service::EventCounts> counts = queue->Counts();
    if (counts.ok() && counts->pending == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& host : hosts) host->Stop();
  std::printf(
      "%d queued events drained by 3 hosts (2 workers each) on PostgreSQL: %.2f s, "
      "%.0f events/s (%ld POSTs received)\n",
      events, took, events / took, receiver.received() - before);
}

}  // namespace

int main(int argc, char** argv) {
  // First, while this process has one thread.
  const char* receiver_cores = std::getenv("TARN_BENCH_RECEIVER_CORES");
  const Receiver receiver(receiver_cores != nullptr ? receiver_cores : "4-5");
  if (receiver.port() == 0) {
    std::printf("cannot start the receiver\n");
    return 1;
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tarn-bench-events-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string key = (dir / "token.key").string();
  const char* own_cores = std::getenv("TARN_BENCH_DELIVERY_CORES");
  const std::vector<std::string> layouts = {own_cores != nullptr ? own_cores : "6-7", ""};
  for (size_t i = 0; i < layouts.size(); ++i) {
    const std::string tag = std::to_string(i);
    CompareTokenSets(receiver, "SQLite", layouts[i], (dir / ("off" + tag + ".db")).string(),
                     (dir / ("on" + tag + ".db")).string(), key, seconds, rounds);
  }
  tarn::pg_test::PgServer server;
  std::string error;
  if (!server.missing().empty() || !server.Start(&error)) {
    std::printf("PostgreSQL not available: %s%s\n", server.missing().c_str(), error.c_str());
  } else {
    for (size_t i = 0; i < layouts.size(); ++i) {
      const std::string tag = std::to_string(i);
      CompareTokenSets(receiver, "PostgreSQL", layouts[i], server.CreateDatabase("off" + tag),
                       server.CreateDatabase("on" + tag), key, seconds, rounds);
    }
    Drain(receiver, server.CreateDatabase("drain"), 10000);
    server.Stop(&error);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
