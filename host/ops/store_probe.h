// Looks at the stores for health and metrics: whether the host's database
// and the service's store answer and, once a write of theirs failed for lack
// of space, whether they can write again; and how many login sessions are
// live. The host's database is looked at on a short-lived connection of its
// own, so a store that became unreachable is seen as such even while
// long-lived connections still hold it open; the service looks at its store
// the same way.
#ifndef TARN_HOST_OPS_STORE_PROBE_H_
#define TARN_HOST_OPS_STORE_PROBE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/status.h"
#include "storage/settings.h"

namespace tarn::host {

// Thread-safe when `service_store` is.
class StoreProbe {
 public:
  // `service_store` looks at the service's store (StoreOperations::Probe,
  // which also tells a store that cannot write for lack of space);
  // `settings` says how a PostgreSQL host database is reached;
  // `host_writes` whether the host's database can write (AuditLog::Writable).
  // Either function may be empty when there is nothing to look at.
  StoreProbe(std::string host_database, std::function<Status()> service_store,
             storage::DatabaseSettings settings = {}, std::function<Status()> host_writes = {})
      : host_database_(std::move(host_database)),
        service_store_(std::move(service_store)),
        settings_(std::move(settings)),
        host_writes_(std::move(host_writes)) {}

  // Ok when the host's database opens, answers a query and can write, and
  // the service's store answers and can write; otherwise Unavailable with a
  // short reason naming the store (never a path or a record).
  Status Ready() const;
  // Live sessions in the host database; -1 when it cannot be read.
  int64_t ActiveSessions() const;

 private:
  std::string host_database_;
  std::function<Status()> service_store_;
  storage::DatabaseSettings settings_;
  std::function<Status()> host_writes_;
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
  Status Ready() const;
  int64_t ActiveSessions() const;

 private:
  void Look();

  const StoreProbe probe_;
  const std::chrono::milliseconds interval_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  Status ready_;
  int64_t sessions_ = -1;
  std::thread looker_;
};

}  // namespace tarn::host

#endif  // TARN_HOST_OPS_STORE_PROBE_H_
