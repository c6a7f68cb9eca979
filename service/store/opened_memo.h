// Tokens opened lately, by what they were opened from.
#ifndef TARN_SERVICE_STORE_OPENED_MEMO_H_
#define TARN_SERVICE_STORE_OPENED_MEMO_H_

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "service/store/store_engine.h"

namespace tarn::service {

// What opening a record's sealed tokens gave: the index of the key that
// opened them, the access token and, when asked for, the refresh token.
struct OpenedValues {
  int key = -1;
  std::string access;
  std::string refresh;
};

// Remembers what a record's sealed tokens opened to, so that a record read
// again opens without the cipher. An entry is found only for the same row
// (uid, social type), key id and sealed values, and for the same question
// (with or without the refresh token), so a ciphertext copied into another
// row still does not open from here. Thread-safe. Each thread keeps and finds
// its entries in one of a few shards, chosen by the thread, so that threads
// seldom share a lock; a record read on another thread may open once more.
// A shard holds at most `capacity` entries per period of `lifetime`; an entry
// lives at most two periods, and its opened values are wiped as it goes.
class OpenedMemo {
 public:
  OpenedMemo(size_t capacity, std::chrono::seconds lifetime);
  OpenedMemo(const OpenedMemo&) = delete;
  OpenedMemo& operator=(const OpenedMemo&) = delete;
  ~OpenedMemo();

  // True, with `*out` filled, when `sealed` as the row of (uid, social_type)
  // was kept lately for the same question.
  bool Find(const SealedToken& sealed, unsigned int uid, const std::string& social_type,
            bool with_refresh, OpenedValues* out);
  // Keeps what `sealed` opened to as the row of (uid, social_type).
  void Keep(const SealedToken& sealed, unsigned int uid, const std::string& social_type,
            bool with_refresh, const OpenedValues& opened);

 private:
  // What an entry was opened from; the texts are views into `SealedToken`
  // and the row's social type while looking up, and into the key's own
  // copies in the map.
  struct SourceRef {
    unsigned int uid = 0;
    bool with_refresh = false;
    std::string_view social_type;
    std::string_view key_id;
    std::string_view access_sealed;
    std::string_view refresh_sealed;  // empty unless with_refresh
  };
  struct Source {
    unsigned int uid = 0;
    bool with_refresh = false;
    std::string social_type;
    std::string key_id;
    std::string access_sealed;
    std::string refresh_sealed;
    SourceRef Ref() const {
      return {uid, with_refresh, social_type, key_id, access_sealed, refresh_sealed};
    }
  };
  struct SourceHash {
    using is_transparent = void;
    size_t operator()(const SourceRef& source) const;
    size_t operator()(const Source& source) const { return (*this)(source.Ref()); }
  };
  struct SourceEqual {
    using is_transparent = void;
    static bool Same(const SourceRef& a, const SourceRef& b);
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return Same(RefOf(a), RefOf(b));
    }
    static SourceRef RefOf(const SourceRef& ref) { return ref; }
    static SourceRef RefOf(const Source& source) { return source.Ref(); }
  };
  // Wipes the opened values it holds as it goes.
  struct Entry {
    OpenedValues values;
    explicit Entry(OpenedValues opened) : values(std::move(opened)) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();
  };
  using Map = std::unordered_map<Source, Entry, SourceHash, SourceEqual>;
  struct alignas(64) Shard {
    std::mutex mutex;
    Map current;
    Map previous;
    std::chrono::steady_clock::time_point period_start;
  };
  static constexpr size_t kShards = 8;

  static SourceRef RefOf(const SealedToken& sealed, unsigned int uid,
                         const std::string& social_type, bool with_refresh);
  // Makes the shard's current period the previous one once it is over or
  // full. Requires shard.mutex.
  void TurnIfDue(Shard& shard, std::chrono::steady_clock::time_point now) const;

  const size_t capacity_;
  const std::chrono::steady_clock::duration lifetime_;
  Shard shards_[kShards];
};

}  // namespace tarn::service

#endif  // TARN_SERVICE_STORE_OPENED_MEMO_H_
