// A store engine that keeps the token records it read in memory: for a store
// that this process alone changes apart from the command line's occasional
// changes (the SQLite file of one host), and for a PostgreSQL database that
// several hosts share, kept true by the notifications of its changes.
#ifndef TARN_SERVICE_STORE_CACHED_ENGINE_H_
#define TARN_SERVICE_STORE_CACHED_ENGINE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "service/store/store_engine.h"

namespace tarn::pg {
class Pool;
}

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

// CacheReads for `inner`, the engine on `pool`'s database, which other hosts
// change too. Each change to a token row announces "uid network" on channel
// tarn_tokens in its own transaction; a connection of its own LISTENs
// (pg::Pool::ConnectListener) and drops what is kept of that user. A record
// kept is served only once that connection has answered a statement sent
// after the read began: PostgreSQL sends a listener every notification
// committed before it answers, so a read that begins after any host's change
// was acknowledged answers that change. While the listening connection is
// down or being made again, every read goes to `inner` and nothing is kept;
// once it listens again, what was kept is dropped. When `pool` cannot keep a
// LISTEN (behind a transaction pooler, no listen URI), `inner` itself.
std::shared_ptr<StoreEngine> CacheSharedReads(std::shared_ptr<StoreEngine> inner,
                                              std::shared_ptr<pg::Pool> pool,
                                              std::chrono::milliseconds recheck);

// While one lives, the reads this thread makes through a CacheSharedReads
// engine count as begun at `began` (at the latest: e.g. when the request
// they serve arrived, before it waited for a worker). A read then needs a
// statement answered on the listening connection that was sent after
// `began`, rather than after the read itself: what it misses was changed
// while the request was under way, and any change acknowledged before the
// request arrived is still seen. Nests; not copyable.
class ReadsBegan {
 public:
  explicit ReadsBegan(std::chrono::steady_clock::time_point began);
  ~ReadsBegan();
  ReadsBegan(const ReadsBegan&) = delete;
  ReadsBegan& operator=(const ReadsBegan&) = delete;

 private:
  const std::optional<std::chrono::steady_clock::time_point> before_;
};

// Whether a read through `engine` that counts as begun at `began` would
// wait before it serves a kept record (for the listening connection of a
// CacheSharedReads engine to answer a statement sent after `began`), without
// waiting: false when it would not (any other engine, a connection that is
// down, or one that has answered such a statement already). True otherwise,
// and `then` is called once, from the engine's listening thread, when such
// a read would wait no more: the answer came, the connection was lost or
// made again, or the engine is being destroyed. `then` must not block.
bool WhenReadsCurrent(const std::shared_ptr<StoreEngine>& engine,
                      std::chrono::steady_clock::time_point began, std::function<void()> then);

// The engine a CacheReads or CacheSharedReads engine reads through, or
// `engine` itself when it keeps nothing: for the parts that reach the
// store's own tables beside the token records (the event queue).
std::shared_ptr<StoreEngine> UncachedEngine(const std::shared_ptr<StoreEngine>& engine);

}  // namespace tarn::service

#endif  // TARN_SERVICE_STORE_CACHED_ENGINE_H_
