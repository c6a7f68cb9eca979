#include "host/http/worker_pool.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace tarn::host::http {
namespace {

// How long a thread that finished a task looks for the next before it
// sleeps.
constexpr auto kLookBeforeSleep = std::chrono::microseconds(50);

}  // namespace

WorkerPool::WorkerPool(int threads, size_t queue_limit, std::function<void()> tidy)
    : queue_limit_(queue_limit), tidy_(std::move(tidy)) {
  const int count = std::max(threads, 1);
  threads_.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) threads_.emplace_back([this] { Work(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool WorkerPool::TrySubmit(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    // Tasks an idle thread is about to take do not count as waiting.
    const size_t waiting = queue_.size();
    const size_t takers = static_cast<size_t>(idle_ + spinning_);
    if (waiting >= takers && waiting - takers >= queue_limit_) return false;
    queue_.push_back(std::move(task));
    queued_.store(queue_.size(), std::memory_order_relaxed);
    // A looking thread takes the task by itself; a sleeping one is woken
    // only for tasks beyond those.
    wake = idle_ > 0 && queue_.size() > static_cast<size_t>(spinning_);
  }
  if (wake) ready_.notify_one();
  return true;
}

void WorkerPool::TidySoon() {
  if (!tidy_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++tidy_asked_;
  }
  ready_.notify_all();
}

void WorkerPool::Work() {
  bool look = false;    // just finished a task
  uint64_t tidied = 0;  // the last ask this thread has tidied for
  for (;;) {
    std::function<void()> task;
    if (look) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++spinning_;
      }
      const auto until = std::chrono::steady_clock::now() + kLookBeforeSleep;
      while (queued_.load(std::memory_order_relaxed) == 0 &&
             std::chrono::steady_clock::now() < until) {
        sched_yield();
      }
    }
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (look) --spinning_;
      ++idle_;
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty() || tidy_asked_ != tidied; });
      --idle_;
      if (queue_.empty()) {
        if (stopping_) return;  // and nothing left to run
        tidied = tidy_asked_;
        lock.unlock();
        tidy_();
        look = false;
        continue;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
    }
    busy_.fetch_add(1, std::memory_order_relaxed);
    task();
    busy_.fetch_sub(1, std::memory_order_relaxed);
    look = true;
  }
}

}  // namespace tarn::host::http
