// How many calls to one network may be under way at once. Calls to a network
// run on the host's worker pool; each network may hold only its share of the
// pool, so that a network that answers slowly ties up that share and no
// more. A call beyond the share is refused at once, not queued.
//
// The share is the networks-file member `pool_share_percent` of the
// network's block: a percentage of the pool, 1 to 100, the default set by the
// host; the number of calls is max(1, pool size x percent / 100, rounded
// down).
#ifndef TARN_SERVICE_NETWORK_SHARE_H_
#define TARN_SERVICE_NETWORK_SHARE_H_

#include <json/value.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace tarn::service {

// Counts the calls under way to one network. Thread-safe; not copyable.
class NetworkShare {
 public:
  // `on_refused`, when set, is called with `social_type` for every refused
  // call, on the refused caller's thread.
  NetworkShare(std::string social_type, int limit,
               std::function<void(const std::string&)> on_refused = {});
  NetworkShare(const NetworkShare&) = delete;
  NetworkShare& operator=(const NetworkShare&) = delete;

  // One place in the share, given back when the slot goes. Movable.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Slot& operator=(Slot&& other) noexcept;
    ~Slot();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class NetworkShare;
    explicit Slot(NetworkShare* owner) : owner_(owner) {}
    NetworkShare* owner_ = nullptr;
  };

  // A held slot, or an empty one when `limit` calls are under way.
  Slot TryEnter();

  int limit() const { return limit_; }
  int in_use() const { return in_use_.load(std::memory_order_relaxed); }

 private:
  const std::string social_type_;
  const int limit_;
  const std::function<void(const std::string&)> on_refused_;
  std::atomic<int> in_use_{0};
};

// What the host tells the service about its pool.
struct ShareSettings {
  int pool_size = 0;         // workers; 0: calls are not limited
  int default_percent = 50;  // for a block that names no `pool_share_percent`
  std::function<void(const std::string& social_type)> on_refused;
};

// The share of the networks-file block of `social_type`, or null when
// `settings.pool_size` is 0. Throws std::runtime_error naming `where` when
// `pool_share_percent` is not an integer from 1 to 100.
std::shared_ptr<NetworkShare> ShareOfBlock(const Json::Value& block, const std::string& social_type,
                                           const ShareSettings& settings, const std::string& where);

}  // namespace tarn::service

#endif  // TARN_SERVICE_NETWORK_SHARE_H_
