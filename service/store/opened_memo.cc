/*
 * Remembers opened token values in sharded, short-lived maps. Find and Keep build matching keys
 * from a record, pick the calling thread's shard and, under its lock, first let TurnIfDue age it.
 * Keep writes to the current map; Find tries current, then previous. Entries leave when a map is
 * cleared or replaced, and their destructor then zeroes the values.
 */
#include "service/store/opened_memo.h"

#include <sodium.h>

#include <functional>

#include "base/thread_shard.h"

namespace tarn::service {

OpenedMemo::OpenedMemo(size_t capacity, std::chrono::seconds lifetime)
    : capacity_(capacity), lifetime_(lifetime) {
  for (Shard& shard : shards_) shard.period_start = std::chrono::steady_clock::now();
}

OpenedMemo::~OpenedMemo() = default;

OpenedMemo::Entry::~Entry() {
  sodium_memzero(values.access.data(), values.access.size());
  sodium_memzero(values.refresh.data(), values.refresh.size());
}

size_t OpenedMemo::SourceHash::operator()(const SourceRef& source) const {
  // A sealed value starts with its random nonce: its first bytes tell
  // entries apart.
  constexpr size_t kNonceBytes = 16;
  // A value shorter than 16 bytes is hashed whole. Collisions cost only time, because SourceEqual
  // compares all the fields.
  const size_t h = std::hash<std::string_view>()(source.access_sealed.substr(0, kNonceBytes));
  return h ^ (static_cast<size_t>(source.uid) * 0x9e3779b97f4a7c15ULL);
}

bool OpenedMemo::SourceEqual::Same(const SourceRef& a, const SourceRef& b) {
  return a.uid == b.uid && a.with_refresh == b.with_refresh && a.social_type == b.social_type &&
         a.key_id == b.key_id && a.access_sealed == b.access_sealed &&
         a.refresh_sealed == b.refresh_sealed;
}

OpenedMemo::SourceRef OpenedMemo::RefOf(const SealedToken& sealed, unsigned int uid,
                                        const std::string& social_type, bool with_refresh) {
  // Without the refresh token its view stays empty, so a lookup matches whatever refresh value the
  // record holds.
  return {uid,
          with_refresh,
          social_type,
          sealed.key_id,
          sealed.access_sealed,
          with_refresh ? std::string_view(sealed.refresh_sealed) : std::string_view()};
}

bool OpenedMemo::Find(const SealedToken& sealed, unsigned int uid, const std::string& social_type,
                      bool with_refresh, OpenedValues* out) {
  const SourceRef ref = RefOf(sealed, uid, social_type, with_refresh);
  Shard& shard = shards_[ThreadShard(kShards)];
  std::lock_guard<std::mutex> lock(shard.mutex);
  TurnIfDue(shard, std::chrono::steady_clock::now());
  // A hit in previous is not moved to current, so reading does not prolong an entry's life.
  for (const Map* map : {&shard.current, &shard.previous}) {
    auto found = map->find(ref);
    if (found == map->end()) continue;
    *out = found->second.values;
    return true;
  }
  return false;
}

void OpenedMemo::Keep(const SealedToken& sealed, unsigned int uid, const std::string& social_type,
                      bool with_refresh, const OpenedValues& opened) {
  const SourceRef ref = RefOf(sealed, uid, social_type, with_refresh);
  Source source{uid,           with_refresh,         social_type,
                sealed.key_id, sealed.access_sealed, std::string(ref.refresh_sealed)};
  Shard& shard = shards_[ThreadShard(kShards)];
  std::lock_guard<std::mutex> lock(shard.mutex);
  TurnIfDue(shard, std::chrono::steady_clock::now());
  // Leaves the entry as it is if the key is already in current.
  shard.current.try_emplace(std::move(source), opened);
}

// With a lifetime of 60 s, a shard that is not full stays as it is at age 30; at 70, current
// becomes previous; at 130, even current is too old and both are dropped. A full shard turns
// early.
void OpenedMemo::TurnIfDue(Shard& shard, std::chrono::steady_clock::time_point now) const {
  const auto age = now - shard.period_start;
  if (age < lifetime_ && shard.current.size() < capacity_) return;
  if (age < 2 * lifetime_) {
    shard.previous = std::move(shard.current);
  } else {
    shard.previous.clear();  // nothing kept is recent
  }
  // A moved-from map has no guaranteed contents, so it is emptied explicitly.
  shard.current.clear();
  shard.period_start = now;
}

}  // namespace tarn::service
