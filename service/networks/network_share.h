// How many calls to one network may be under way at once. Calls to a network
// run on the host's worker pool; each network may hold only its share of the
// pool, so that a network that answers slowly ties up that share and no
// more.
//
// A call beyond the share waits for a place only while the calls holding the
// share are answering quickly (each under way for less than
// `SharePatience::answering`): a network that answers in milliseconds frees a
// place in milliseconds, so a burst of calls to it is served, one after
// another, rather than refused. Once a holder has been under way that long,
// the network is slow and the caller is refused at once (kNetworkBusy), so
// that a slow network still ties up its share and nothing more: waiting
// callers leave as soon as a holder turns slow, and no one waits longer than
// `SharePatience::longest_wait` or past its request's deadline.
//
// The share is the networks-file member `pool_share_percent` of the
// network's block: a percentage of the pool, 1 to 100, the default set by the
// host; the number of calls is max(1, pool size x percent / 100, rounded
// down).
#ifndef TARN_SERVICE_NETWORKS_NETWORK_SHARE_H_
#define TARN_SERVICE_NETWORKS_NETWORK_SHARE_H_

#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/status.h"

namespace tarn::service {

// How long a caller beyond a share waits for a place.
struct SharePatience {
  // A share whose holders have all been under way for less than this is
  // answering: a caller beyond it waits for a place.
  std::chrono::milliseconds answering{250};
  // The longest a caller waits for a place.
  std::chrono::milliseconds longest_wait{1000};
};

// Counts the calls under way to one network. Thread-safe; not copyable.
class NetworkShare {
 public:
  using Clock = std::chrono::steady_clock;

  // `on_refused`, when set, is called with `social_type` for every refused
  // call, on the refused caller's thread.
  NetworkShare(std::string social_type, int limit,
               std::function<void(const std::string&)> on_refused = {},
               SharePatience patience = {});
  NetworkShare(const NetworkShare&) = delete;
  NetworkShare& operator=(const NetworkShare&) = delete;

  // One place in the share, given back when the slot goes. Movable.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : owner_(other.owner_), started_(other.started_) {
      other.owner_ = nullptr;
    }
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class NetworkShare;
    Slot(NetworkShare* owner, Clock::time_point started) : owner_(owner), started_(started) {}
    NetworkShare* owner_ = nullptr;
    Clock::time_point started_;
  };

  // A held slot; when `limit` calls are under way, waits for one as the
  // patience allows, until `deadline` at the latest, and answers an empty
  // slot when none came.
  Slot Enter(Clock::time_point deadline = Clock::time_point::max());
  // A held slot, or an empty one when `limit` calls are under way: no wait.
  Slot TryEnter() { return Enter(Clock::now()); }

  int limit() const { return limit_; }
  int in_use() const;

 private:
  Slot Take(std::unique_lock<std::mutex>& lock);
  void Release(Clock::time_point started);

  const std::string social_type_;
  const int limit_;
  const std::function<void(const std::string&)> on_refused_;
  const SharePatience patience_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  // When each call under way started (unordered; one entry per slot).
  std::vector<Clock::time_point> started_;
};

// What the host tells the service about its pool.
struct ShareSettings {
  int pool_size = 0;         // workers; 0: calls are not limited
  int default_percent = 50;  // for a block that names no `pool_share_percent`
  std::function<void(const std::string& social_type)> on_refused;
};

// The share of the networks-file block of `social_type`, or null when
// `settings.pool_size` is 0. InvalidArgument naming `where` when
// `pool_share_percent` is not an integer from 1 to 100.
Result<std::shared_ptr<NetworkShare>> ShareOfBlock(const Json::Value& block,
                                                   const std::string& social_type,
                                                   const ShareSettings& settings,
                                                   const std::string& where);

}  // namespace tarn::service

#endif  // TARN_SERVICE_NETWORKS_NETWORK_SHARE_H_
