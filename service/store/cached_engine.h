// A store engine that keeps the token records it read in memory, for a store
// that this process alone changes apart from the command line's occasional
// changes (the SQLite file of one host).
#ifndef TARN_SERVICE_STORE_CACHED_ENGINE_H_
#define TARN_SERVICE_STORE_CACHED_ENGINE_H_

#include <chrono>
#include <memory>

#include "service/store/store_engine.h"

namespace tarn::service {

// Wraps `inner`: FindToken and ListTokens answer from memory what they read
// from `inner` less than `recheck` ago. Every call that may change a row
// drops what is kept of the user it changes (everything, for a change that
// names no user), once `inner` has answered it, so a change made
// through this engine is seen by the next read; a change another process
// makes to the same store (the command line's purge, rekey or restore) is
// seen within `recheck`. Records are kept sealed, as stored; at most a
// bounded number of them. Thread-safe as `inner` is.
std::shared_ptr<StoreEngine> CacheReads(std::shared_ptr<StoreEngine> inner,
                                        std::chrono::milliseconds recheck);

}  // namespace tarn::service

#endif  // TARN_SERVICE_STORE_CACHED_ENGINE_H_
