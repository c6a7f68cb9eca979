// Which of a few shards the calling thread uses, for state kept per shard
// so that threads seldom share a lock. A plain function; thread-safe.
#ifndef TARN_BASE_THREAD_SHARD_H_
#define TARN_BASE_THREAD_SHARD_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

namespace tarn {

// The calling thread's shard among `shards` (at least 1): the same for the
// thread's whole life.
inline size_t ThreadShard(size_t shards) {
  // Thread ids are addresses, alike in their low bits: mixed before use.
  uint64_t h = std::hash<std::thread::id>()(std::this_thread::get_id());
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<size_t>(h % shards);
}

}  // namespace tarn

#endif  // TARN_BASE_THREAD_SHARD_H_
