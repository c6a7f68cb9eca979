// Notes kept under a key until they are taken, at most `capacity` of them:
// when a note is put into a full set, the one put longest ago goes first.
// Putting under a key that holds a note replaces it, as the newest.
// Thread-safe.
#ifndef TARN_SERVICE_BOUNDED_NOTES_H_
#define TARN_SERVICE_BOUNDED_NOTES_H_

#include <cstddef>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace tarn::service {

template <typename Key, typename Value>
class BoundedNotes {
 public:
  explicit BoundedNotes(size_t capacity) : capacity_(capacity) {}
  BoundedNotes(const BoundedNotes&) = delete;
  BoundedNotes& operator=(const BoundedNotes&) = delete;

  void Put(const Key& key, Value value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto found = index_.find(key); found != index_.end()) {
      order_.erase(found->second);
      index_.erase(found);
    } else if (index_.size() >= capacity_ && !order_.empty()) {
      index_.erase(order_.front().first);
      order_.pop_front();
    }
    order_.emplace_back(key, std::move(value));
    index_.emplace(key, std::prev(order_.end()));
  }

  // The note under `key`, taken out; nullopt when there is none.
  std::optional<Value> Take(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    std::optional<Value> value(std::move(found->second->second));
    order_.erase(found->second);
    index_.erase(found);
    return value;
  }

 private:
  using Order = std::list<std::pair<Key, Value>>;

  const size_t capacity_;
  std::mutex mutex_;
  Order order_;  // oldest first
  std::map<Key, typename Order::iterator> index_;
};

}  // namespace tarn::service

#endif  // TARN_SERVICE_BOUNDED_NOTES_H_
