// Read-only looks at the host's stores for health and metrics: whether each
// database answers, and how many login sessions are live. Each look opens
// its own short-lived connection, so a store that became unreachable is seen
// as such even while long-lived connections still hold it open.
#ifndef TARN_HOST_STORE_PROBE_H_
#define TARN_HOST_STORE_PROBE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace tarn::host {

class StoreProbe {
 public:
  StoreProbe(std::string host_database, std::string token_database)
      : host_database_(std::move(host_database)), token_database_(std::move(token_database)) {}

  // True when both databases open and answer a query; otherwise false with
  // a short reason naming the store (never a path or a record).
  bool Ready(std::string* reason) const;
  // Live sessions in the host database; -1 when it cannot be read.
  int64_t ActiveSessions() const;

 private:
  std::string host_database_;
  std::string token_database_;
};

// A StoreProbe's answers, looked up again every `interval` by a thread of
// its own, so that whoever asks (the event loop serving /readyz and
// /metrics) never waits on a store. Thread-safe.
class CachedProbe {
 public:
  // Looks once before returning, so the first answers are real ones.
  CachedProbe(StoreProbe probe, std::chrono::milliseconds interval);
  // Stops the looking thread.
  ~CachedProbe();
  CachedProbe(const CachedProbe&) = delete;
  CachedProbe& operator=(const CachedProbe&) = delete;

  // The last looks' answers, as StoreProbe gives them.
  bool Ready(std::string* reason) const;
  int64_t ActiveSessions() const;

 private:
  void Look();

  const StoreProbe probe_;
  const std::chrono::milliseconds interval_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool ready_ = false;
  std::string reason_;
  int64_t sessions_ = -1;
  std::thread looker_;
};

}  // namespace tarn::host

#endif  // TARN_HOST_STORE_PROBE_H_
