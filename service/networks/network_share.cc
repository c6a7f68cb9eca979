#include "service/networks/network_share.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace tarn::service {

NetworkShare::NetworkShare(std::string social_type, int limit,
                           std::function<void(const std::string&)> on_refused,
                           SharePatience patience)
    : social_type_(std::move(social_type)),
      limit_(std::max(limit, 1)),
      on_refused_(std::move(on_refused)),
      patience_(patience) {}

NetworkShare::Slot& NetworkShare::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr) owner_->Release(started_);
    owner_ = other.owner_;
    started_ = other.started_;
    other.owner_ = nullptr;
  }
  return *this;
}

NetworkShare::Slot::~Slot() {
  if (owner_ != nullptr) owner_->Release(started_);
}

NetworkShare::Slot NetworkShare::Take(std::unique_lock<std::mutex>& lock) {
  const Clock::time_point now = Clock::now();
  started_.push_back(now);
  lock.unlock();
  return Slot(this, now);
}

void NetworkShare::Release(Clock::time_point started) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = std::find(started_.begin(), started_.end(), started);
    if (found != started_.end()) {
      *found = started_.back();
      started_.pop_back();
    }
  }
  released_.notify_all();
}

NetworkShare::Slot NetworkShare::Enter(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  const Clock::time_point give_up = std::min(deadline, Clock::now() + patience_.longest_wait);
  for (;;) {
    if (static_cast<int>(started_.size()) < limit_) return Take(lock);
    // The share is full: wait while every holder is still answering.
    const Clock::time_point slow_at =
        *std::min_element(started_.begin(), started_.end()) + patience_.answering;
    const Clock::time_point now = Clock::now();
    if (now >= give_up || now >= slow_at) break;
    released_.wait_until(lock, std::min(give_up, slow_at));
  }
  lock.unlock();
  if (on_refused_) on_refused_(social_type_);
  return Slot();
}

int NetworkShare::in_use() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(started_.size());
}

Result<std::shared_ptr<NetworkShare>> ShareOfBlock(const Json::Value& block,
                                                   const std::string& social_type,
                                                   const ShareSettings& settings,
                                                   const std::string& where) {
  int64_t percent = settings.default_percent;
  const Json::Value& named = block["pool_share_percent"];
  if (!named.isNull()) {
    if (!named.isIntegral() || named.asInt64() < 1 || named.asInt64() > 100) {
      return Status::InvalidArgument(where +
                                     ": \"pool_share_percent\" must be an integer from 1 to 100");
    }
    percent = named.asInt64();
  }
  if (settings.pool_size <= 0) return std::shared_ptr<NetworkShare>();
  const int limit = std::max<int>(1, static_cast<int>(settings.pool_size * percent / 100));
  return std::make_shared<NetworkShare>(social_type, limit, settings.on_refused);
}

}  // namespace tarn::service
