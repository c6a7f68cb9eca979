/*
 * Limits concurrent calls with one atomic counter: TryEnter raises it and hands out a Slot, and
 * the Slot lowers it when destroyed or overwritten. A Slot holds a plain pointer, so the share
 * must outlive its slots.
 */
#include "service/networks/network_share.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace tarn::service {

NetworkShare::NetworkShare(std::string social_type, int limit,
                           std::function<void(const std::string&)> on_refused)
    : social_type_(std::move(social_type)),
      limit_(std::max(limit, 1)),
      on_refused_(std::move(on_refused)) {}

NetworkShare::Slot& NetworkShare::Slot::operator=(Slot&& other) noexcept {
  // A place already held is given back before the other is taken over; the self-check keeps a slot
  // from losing its own.
  if (this != &other) {
    if (owner_ != nullptr) owner_->in_use_.fetch_sub(1, std::memory_order_release);
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

NetworkShare::Slot::~Slot() {
  if (owner_ != nullptr) owner_->in_use_.fetch_sub(1, std::memory_order_release);
}

NetworkShare::Slot NetworkShare::TryEnter() {
  int current = in_use_.load(std::memory_order_relaxed);
  while (current < limit_) {
    // A failed exchange reloads `current`, so the limit is tested again before each attempt and
    // the count cannot pass it.
    if (in_use_.compare_exchange_weak(current, current + 1, std::memory_order_acquire)) {
      return Slot(this);
    }
  }
  if (on_refused_) on_refused_(social_type_);
  return Slot();
}

std::shared_ptr<NetworkShare> ShareOfBlock(const Json::Value& block, const std::string& social_type,
                                           const ShareSettings& settings,
                                           const std::string& where) {
  int64_t percent = settings.default_percent;
  const Json::Value& named = block["pool_share_percent"];
  // Checked before the pool size, so a bad percentage is reported even where calls are not
  // limited.
  if (!named.isNull()) {
    if (!named.isIntegral() || named.asInt64() < 1 || named.asInt64() > 100) {
      throw std::runtime_error(where + ": \"pool_share_percent\" must be an integer from 1 to 100");
    }
    percent = named.asInt64();
  }
  if (settings.pool_size <= 0) return nullptr;
  // A pool of 8 at 30 percent gives 240 / 100 = 2; a pool of 4 at 10 gives 0, raised to 1.
  const int limit = std::max<int>(1, static_cast<int>(settings.pool_size * percent / 100));
  return std::make_shared<NetworkShare>(social_type, limit, settings.on_refused);
}

}  // namespace tarn::service
