// Which of a few shards the calling thread uses, for state kept per shard
// so that threads seldom share a lock. A plain function; thread-safe.
#ifndef TARN_BASE_THREAD_SHARD_H_
#define TARN_BASE_THREAD_SHARD_H_

#include <unistd.h>

#include <cstddef>

namespace tarn {

// The calling thread's shard among `shards` (at least 1): the same for the
// thread's whole life. The kernel numbers threads in the order they start,
// so threads started one after another, as the host starts its event loops
// and workers, take different shards (up to `shards` of them) rather than
// meeting at random.
inline size_t ThreadShard(size_t shards) {
  thread_local const auto id = static_cast<size_t>(gettid());
  return id % shards;
}

}  // namespace tarn

#endif  // TARN_BASE_THREAD_SHARD_H_
