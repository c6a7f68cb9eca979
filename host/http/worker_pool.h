// A fixed set of threads that run blocking work (module handlers, stores,
// network calls) handed over by the event loop, from a bounded queue.
//
// Thread-safe: TrySubmit may be called from any thread. Tasks run in the
// order they were queued, each on one of the pool's threads. A task the
// queue has no room for is refused at once, never waited for: the caller
// answers "busy" instead of letting latency grow without end.
//
// A thread that has just finished a task looks for the next one for a short
// while (yielding the processor meanwhile) before it sleeps: under load the
// next task is usually there by then, and taking it costs no wake-up.
#ifndef TARN_HOST_HTTP_WORKER_POOL_H_
#define TARN_HOST_HTTP_WORKER_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarn::host::http {

class WorkerPool {
 public:
  // Starts `threads` threads (at least 1); at most `queue_limit` tasks wait
  // for one (0: none waits, a task runs only when a thread is idle). `tidy`,
  // when given, is what each thread runs when asked by TidySoon.
  WorkerPool(int threads, size_t queue_limit, std::function<void()> tidy = {});
  // Runs what is queued, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`. False, with `task` not run, when the queue is full or the
  // pool is shutting down. A task must not throw.
  bool TrySubmit(std::function<void()> task);

  // Asks every thread to run `tidy` once, the next time it has no task:
  // for state each thread keeps of its own (such as its allocator heap's
  // free pages), which only that thread can give back. Threads asleep are
  // woken for it; asks that meet before a thread tidies make one tidy.
  void TidySoon();

  int size() const { return static_cast<int>(threads_.size()); }
  // Threads running a task now.
  int busy() const { return busy_.load(std::memory_order_relaxed); }
  // Tasks waiting for a thread.
  size_t queued() const { return queued_.load(std::memory_order_relaxed); }

 private:
  void Work();

  const size_t queue_limit_;
  const std::function<void()> tidy_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  int idle_ = 0;      // threads asleep waiting for a task; guarded by mutex_
  int spinning_ = 0;  // threads looking for one before they sleep; guarded by mutex_
  bool stopping_ = false;
  uint64_t tidy_asked_ = 0;  // times TidySoon was called; guarded by mutex_
  std::atomic<int> busy_{0};
  std::atomic<size_t> queued_{0};
  std::vector<std::thread> threads_;
};

}  // namespace tarn::host::http

#endif  // TARN_HOST_HTTP_WORKER_POOL_H_
