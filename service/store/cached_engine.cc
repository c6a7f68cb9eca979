#include "service/store/cached_engine.h"

#include <libpq-fe.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/pg/pool.h"

namespace tarn::service {
namespace {

// Users kept at most; past it everything kept is dropped.
constexpr size_t kMaxKept = 100000;

using Clock = std::chrono::steady_clock;

// What the watch tells the cache, from its own thread.
class ChangeEvents {
 public:
  virtual ~ChangeEvents() = default;
  // A token row of `uid` changed somewhere.
  virtual void Changed(unsigned int uid) = 0;
  // The watch started listening, or stopped: nothing kept before holds.
  virtual void Restarted() = 0;
};

// How long a quiet listening connection waits between looks at its socket,
// how often it checks that its server is still the primary (a standby hears
// no NOTIFY), and how long a read waits for the connection's answer before
// it goes to the store instead.
constexpr auto kWatchPoll = std::chrono::milliseconds(200);
constexpr int kWatchCheckPolls = 10;
constexpr auto kSyncWait = std::chrono::seconds(1);

// When the reads of this thread count as begun (ReadsBegan), if set.
std::optional<Clock::time_point>& ReadsBeganHere() {
  thread_local std::optional<Clock::time_point> began;
  return began;
}

// LISTENs for tarn_tokens on a connection of its own, from its own thread,
// until destroyed; answers Sync() by a statement on that connection.
class TokenWatch {
 public:
  TokenWatch(std::shared_ptr<pg::Pool> pool, ChangeEvents* events)
      : pool_(std::move(pool)), events_(events), thread_([this] { Run(); }) {}
  ~TokenWatch() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    asked_cv_.notify_all();
    answered_cv_.notify_all();
    thread_.join();
  }
  TokenWatch(const TokenWatch&) = delete;
  TokenWatch& operator=(const TokenWatch&) = delete;

  // True once every change committed before the call (or before `began`,
  // when given) has been passed on: the listening connection answered a
  // statement sent after it. When the last statement it answered was sent
  // after `began`, at once: a request that waited for a worker while the
  // connection answered others' reads waits no more. False when the
  // connection is down, or was lost or made again meanwhile.
  bool Sync(std::optional<Clock::time_point> began) {
    std::unique_lock lock(mutex_);
    if (!listening_) return false;
    if (began && answered_sent_ > *began) return true;
    const uint64_t epoch = epoch_;
    const uint64_t wanted = ++asked_;
    asked_cv_.notify_one();
    const bool answered = answered_cv_.wait_for(
        lock, kSyncWait, [&] { return answered_ >= wanted || epoch_ != epoch || stop_; });
    return answered && epoch_ == epoch && listening_ && !stop_;
  }

  // Without waiting: false when Sync(began) would answer at once (the
  // connection is down, or answered a statement sent after `began`);
  // otherwise true, and `then` is called once, from the watch's thread, when
  // the connection has answered a statement sent after `began` or was lost
  // or made again meanwhile, or the watch stops.
  bool WhenSynced(Clock::time_point began, std::function<void()> then) {
    {
      std::lock_guard lock(mutex_);
      if (!listening_ || stop_ || answered_sent_ > began) return false;
      waiting_.push_back(std::move(then));
      ++asked_;
    }
    asked_cv_.notify_one();
    return true;
  }

 private:
  void Run() {
    while (!Stopped()) {
      tarn::Result<std::unique_ptr<pg::Connection>> c = pool_->ConnectListener();
      if (c.ok() && SameDatabase(**c) && (*c)->Exec("LISTEN tarn_tokens").ok()) {
        // What changed before the LISTEN was not heard.
        events_->Restarted();
        SetListening(true);
        Listen(**c);
        SetListening(false);
        events_->Restarted();
      }
      std::unique_lock lock(mutex_);
      asked_cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; });
    }
    std::vector<std::function<void()>> left;
    {
      std::lock_guard lock(mutex_);
      left.swap(waiting_);
    }
    for (const std::function<void()>& then : left) then();
  }

  // Whether the listening connection reaches the database the pool changes
  // (a listen URI names one for the host's database and the token store's
  // alike); else nothing would be heard, and nothing kept is trusted.
  bool SameDatabase(pg::Connection& listener) {
    constexpr const char* kName = "SELECT current_database()";
    pg::Result heard = listener.Exec(kName);
    pg::Pool::Lease pooled = pool_->Acquire();
    if (!pooled || !heard.ok() || heard.rows() != 1) return false;
    pg::Result changed = pooled->Exec(kName);
    if (changed.ok() && changed.rows() == 1 && changed.Text(0, 0) == heard.Text(0, 0)) return true;
    if (!warned_) {
      std::fprintf(stderr,
                   "tarn-host: warning: token records are read from the database on every "
                   "request: the listen URI (--db-listen-uri) reaches another database than the "
                   "token store\n");
      warned_ = true;
    }
    return false;
  }

  // Until the connection is lost or the watch stops.
  void Listen(pg::Connection& c) {
    int quiet = 0;
    while (true) {
      uint64_t target = 0;
      // Those waiting (WhenSynced) that this statement answers: they asked
      // before it was sent.
      std::vector<std::function<void()>> answered;
      {
        std::unique_lock lock(mutex_);
        asked_cv_.wait_for(lock, kWatchPoll, [this] { return stop_ || asked_ > answered_; });
        if (stop_) return;
        target = asked_;
        answered.swap(waiting_);
      }
      if (target > answered_seen_) {
        // Answered after every notification committed before it was sent.
        const Clock::time_point sent = Clock::now();
        if (!c.Exec("SELECT 1").ok()) {
          GiveBack(answered);
          return;
        }
        Pass(c);
        answered_seen_ = target;
        {
          std::lock_guard lock(mutex_);
          answered_ = target;
          answered_sent_ = sent;
        }
        answered_cv_.notify_all();
        for (const std::function<void()>& then : answered) then();
        quiet = 0;
      } else {
        GiveBack(answered);
        if (PQconsumeInput(c.handle()) == 0) return;
        Pass(c);
        if (++quiet >= kWatchCheckPolls) {
          pg::Result primary = c.Exec("SELECT pg_is_in_recovery()");
          if (!primary.ok() || primary.rows() != 1 || primary.Text(0, 0) != "f") return;
          quiet = 0;
        }
      }
      if (!c.healthy()) return;
    }
  }

  // Passes on the notifications received.
  void Pass(pg::Connection& c) {
    while (PGnotify* n = PQnotifies(c.handle())) {
      char* end = nullptr;
      const unsigned long uid = std::strtoul(n->extra, &end, 10);
      if (end != n->extra && *end == ' ') {
        events_->Changed(static_cast<unsigned int>(uid));
      } else {
        events_->Restarted();  // not ours to read: trust nothing kept
      }
      PQfreemem(n);
    }
  }

  // Those taken to be answered that were not: they wait for the next.
  void GiveBack(std::vector<std::function<void()>>& taken) {
    std::lock_guard lock(mutex_);
    for (std::function<void()>& then : taken) waiting_.push_back(std::move(then));
  }

  bool Stopped() {
    std::lock_guard lock(mutex_);
    return stop_;
  }
  // Everyone waiting (WhenSynced) goes on: when the connection is made or
  // lost, Sync answers at once.
  void SetListening(bool listening) {
    std::vector<std::function<void()>> waiting;
    {
      std::lock_guard lock(mutex_);
      listening_ = listening;
      ++epoch_;
      answered_sent_ = Clock::time_point::min();
      waiting.swap(waiting_);
    }
    answered_cv_.notify_all();
    for (const std::function<void()>& then : waiting) then();
  }

  const std::shared_ptr<pg::Pool> pool_;
  ChangeEvents* const events_;
  std::mutex mutex_;
  std::condition_variable asked_cv_;
  std::condition_variable answered_cv_;
  bool stop_ = false;
  bool listening_ = false;
  uint64_t epoch_ = 0;     // moves when the connection is made or lost
  uint64_t asked_ = 0;     // syncs asked for
  uint64_t answered_ = 0;  // syncs asked for up to this one are answered
  // When the statement that answered answered_ was sent; min() until one
  // answered since the connection was last made or lost.
  Clock::time_point answered_sent_ = Clock::time_point::min();
  // Called once the connection answers a statement sent after they asked.
  std::vector<std::function<void()>> waiting_;
  uint64_t answered_seen_ = 0;  // the watch thread's own copy of answered_
  bool warned_ = false;         // the watch thread's own: the warning is given once
  std::thread thread_;          // last: starts once the rest is ready
};

class CachedEngine final : public StoreEngine, public ChangeEvents {
 public:
  CachedEngine(std::shared_ptr<StoreEngine> inner, std::chrono::milliseconds recheck)
      : inner_(std::move(inner)), recheck_(recheck) {}
  // Kept true by the notifications heard on `pool`'s listening connection.
  CachedEngine(std::shared_ptr<StoreEngine> inner, std::chrono::milliseconds recheck,
               std::shared_ptr<pg::Pool> pool)
      : inner_(std::move(inner)),
        recheck_(recheck),
        watch_(std::make_unique<TokenWatch>(std::move(pool), this)) {}

  // The engine read through.
  const std::shared_ptr<StoreEngine>& inner() const { return inner_; }

  // WhenReadsCurrent.
  bool WhenCurrent(Clock::time_point began, std::function<void()> then) {
    return watch_ && watch_->WhenSynced(began, std::move(then));
  }

  Result<SealedToken> FindToken(unsigned int uid, const std::string& social_type) override {
    const Clock::time_point now = Clock::now();
    if (!Trusted()) return inner_->FindToken(uid, social_type);
    {
      std::shared_lock lock(mutex_);
      auto user = records_.find(uid);
      if (user != records_.end()) {
        auto found = user->second.find(social_type);
        if (found != user->second.end() && found->second.fresh_until > now) {
          return found->second.value;
        }
      }
    }
    const uint64_t generation = generation_.load();
    Result<SealedToken> read = inner_->FindToken(uid, social_type);
    if (read.ok()) {
      std::unique_lock lock(mutex_);
      if (MayKeep(generation)) records_[uid][social_type] = {*read, now + recheck_};
    }
    return read;
  }

  Result<std::vector<SealedToken>> ListTokens(unsigned int uid) override {
    Result<std::shared_ptr<const std::vector<SealedToken>>> rows = ShareTokens(uid);
    if (!rows.ok()) return rows.status();
    // Copies the shared list, so the caller owns its result; ShareTokens avoids that copy.
    return **rows;
  }

  // The list kept, shared as it is.
  Result<std::shared_ptr<const std::vector<SealedToken>>> ShareTokens(unsigned int uid) override {
    const Clock::time_point now = Clock::now();
    if (!Trusted()) return inner_->ShareTokens(uid);
    {
      std::shared_lock lock(mutex_);
      auto found = lists_.find(uid);
      if (found != lists_.end() && found->second.fresh_until > now) {
        return found->second.value;
      }
    }
    const uint64_t generation = generation_.load();
    Result<std::vector<SealedToken>> read = inner_->ListTokens(uid);
    if (!read.ok()) return read.status();
    auto rows = std::make_shared<const std::vector<SealedToken>>(std::move(read).value());
    std::unique_lock lock(mutex_);
    if (MayKeep(generation)) lists_[uid] = {rows, now + recheck_};
    return rows;
  }

  // Reads that are not kept.
  Result<std::vector<SealedToken>> ListIdle(int64_t cutoff) override {
    return inner_->ListIdle(cutoff);
  }
  Result<std::vector<SealedToken>> ListExpiring(int64_t after, int64_t before, int limit) override {
    return inner_->ListExpiring(after, before, limit);
  }
  Result<std::map<std::string, int64_t>> CountByKey() override { return inner_->CountByKey(); }
  Result<std::vector<SealedToken>> ListSealed(const std::string& key_id, bool sealed_by,
                                              unsigned int after_uid, const std::string& after_type,
                                              int limit) override {
    return inner_->ListSealed(key_id, sealed_by, after_uid, after_type, limit);
  }
  Result<std::vector<UnlinkRow>> ListUnlinks(unsigned int uid, int64_t since) override {
    return inner_->ListUnlinks(uid, since);
  }
  Result<std::vector<UnlinkRow>> DueRevocations(int64_t now, int limit) override {
    return inner_->DueRevocations(now, limit);
  }
  Result<std::vector<OutboxMessage>> ListMessages() override { return inner_->ListMessages(); }
  Status Probe() override { return inner_->Probe(); }
  Result<std::vector<AccountAuditRow>> ListAudit(const AccountAuditQuery& query) override {
    return inner_->ListAudit(query);
  }
  // The operator's view reads the store itself: its lists span every user.
  Result<std::vector<NetworkCounts>> CountNetworks() override { return inner_->CountNetworks(); }
  Result<std::vector<AttentionRow>> ListAttention(const AttentionKey& after,
                                                  std::optional<unsigned int> uid,
                                                  int limit) override {
    return inner_->ListAttention(after, uid, limit);
  }
  Result<std::vector<UnlinkRow>> ListUnsettled(int64_t before_id, std::optional<unsigned int> uid,
                                               int limit) override {
    return inner_->ListUnsettled(before_id, uid, limit);
  }
  Result<UnlinkRow> FindUnlink(int64_t id) override { return inner_->FindUnlink(id); }
  Status CountRefresh(const std::string& social_type, int64_t hour, bool ok) override {
    return inner_->CountRefresh(social_type, hour, ok);
  }
  Result<std::vector<RefreshCount>> ListRefreshCounts(int64_t since_hour) override {
    return inner_->ListRefreshCounts(since_hour);
  }
  Status PruneRefreshCounts(int64_t before_hour) override {
    return inner_->PruneRefreshCounts(before_hour);
  }

  // Changes: whatever they answer, nothing read before them of the user
  // they change (or of anyone, when they name none) is kept.
  Status SaveToken(const SealedToken& token, const ChangeRecords& with) override {
    const ChangeGuard change(*this, token.uid);
    return inner_->SaveToken(token, with);
  }
  Status DeleteToken(unsigned int uid, const std::string& social_type) override {
    const ChangeGuard change(*this, uid);
    return inner_->DeleteToken(uid, social_type);
  }
  Status TouchToken(unsigned int uid, const std::string& social_type, int64_t now) override {
    const ChangeGuard change(*this, uid);
    return inner_->TouchToken(uid, social_type, now);
  }
  Status MarkToken(unsigned int uid, const std::string& social_type, int64_t stored_at,
                   const Attention& attention, const ChangeRecords& with) override {
    const ChangeGuard change(*this, uid);
    return inner_->MarkToken(uid, social_type, stored_at, attention, with);
  }
  Status ResealToken(const SealedToken& before, const SealedToken& after) override {
    const ChangeGuard change(*this, before.uid);
    return inner_->ResealToken(before, after);
  }
  Status UnlinkToken(UnlinkRow& row, const ChangeRecords& with) override {
    const ChangeGuard change(*this, row.uid);
    return inner_->UnlinkToken(row, with);
  }
  Status RecordUnlink(UnlinkRow& row) override {
    const ChangeGuard change(*this);
    return inner_->RecordUnlink(row);
  }
  Status UpdateUnlink(const UnlinkRow& row, const ChangeRecords& with) override {
    const ChangeGuard change(*this);
    return inner_->UpdateUnlink(row, with);
  }
  Status ResealUnlink(const UnlinkRow& row) override {
    const ChangeGuard change(*this);
    return inner_->ResealUnlink(row);
  }
  Status PruneUnlinks(int64_t before) override {
    const ChangeGuard change(*this);
    return inner_->PruneUnlinks(before);
  }
  Result<ClaimedRecord> ClaimRefresh(unsigned int uid, const std::string& social_type,
                                     const std::string& owner, int64_t hold_ms) override {
    const ChangeGuard change(*this, uid);
    return inner_->ClaimRefresh(uid, social_type, owner, hold_ms);
  }
  Status FinishRefresh(const SealedToken& token, const std::string& owner) override {
    const ChangeGuard change(*this, token.uid);
    return inner_->FinishRefresh(token, owner);
  }
  Status FailRefresh(unsigned int uid, const std::string& social_type, const std::string& owner,
                     int error, int64_t hold_ms) override {
    const ChangeGuard change(*this, uid);
    return inner_->FailRefresh(uid, social_type, owner, error, hold_ms);
  }
  Result<std::vector<std::string>> PurgeTokens(
      unsigned int uid, const std::string& social_type, const std::optional<AccountAuditRow>& each,
      const std::function<std::vector<EventRow>(const std::string&)>& events) override {
    const ChangeGuard change(*this, uid);
    return inner_->PurgeTokens(uid, social_type, each, events);
  }
  Status RecordMessage(OutboxMessage& message) override {
    const ChangeGuard change(*this, message.uid);
    return inner_->RecordMessage(message);
  }

 private:
  template <typename Value>
  struct Entry {
    Value value;
    Clock::time_point fresh_until;
  };

  // Whether what is kept may be served, and what is read kept: always on a
  // store of this process alone; on a shared one once the watch has passed
  // on every change committed before now.
  bool Trusted() { return !watch_ || watch_->Sync(ReadsBeganHere()); }

  // Heard from the watch: a user's rows changed, or nothing kept holds.
  void Changed(unsigned int uid) override { Drop(uid); }
  void Restarted() override { Drop(std::nullopt); }

  // Drops what is kept of `uid`, or of everyone.
  void Drop(std::optional<unsigned int> uid) {
    std::unique_lock lock(mutex_);
    ++generation_;
    if (uid) {
      records_.erase(*uid);
      lists_.erase(*uid);
    } else {
      records_.clear();
      lists_.clear();
    }
  }

  // Whether what a read that began at `generation` found may be kept: not
  // when something changed since (it may predate the change). Makes room.
  // Requires mutex_ held.
  bool MayKeep(uint64_t generation) {
    // generation_ moves only under mutex_, so with the lock held no change can slip in between
    // this test and the caller's insert.
    if (generation_.load() != generation) return false;
    // A user in both maps counts twice: 60000 in records_ and 40000 in lists_ reach the limit, and
    // the next keep empties both, even if it would only replace an entry.
    if (records_.size() + lists_.size() >= kMaxKept) {
      records_.clear();
      lists_.clear();
    }
    return true;
  }

  // When a change has answered, or thrown: drops what is kept of the user
  // it changed, or of everyone when it names no user.
  class ChangeGuard {
   public:
    explicit ChangeGuard(CachedEngine& engine) : engine_(engine) {}
    ChangeGuard(CachedEngine& engine, unsigned int uid) : engine_(engine), uid_(uid) {}
    ~ChangeGuard() { engine_.Drop(uid_); }
    ChangeGuard(const ChangeGuard&) = delete;
    ChangeGuard& operator=(const ChangeGuard&) = delete;

   private:
    CachedEngine& engine_;
    const std::optional<unsigned int> uid_;
  };

  const std::shared_ptr<StoreEngine> inner_;
  const std::chrono::milliseconds recheck_;
  std::shared_mutex mutex_;
  // Moves, under the lock, with every change.
  std::atomic<uint64_t> generation_{0};
  // By user, then network; at most kMaxKept users in both together.
  std::unordered_map<unsigned int, std::unordered_map<std::string, Entry<SealedToken>>> records_;
  std::unordered_map<unsigned int, Entry<std::shared_ptr<const std::vector<SealedToken>>>> lists_;
  // Last: destroyed first, so that it stops before what it drops goes.
  std::unique_ptr<TokenWatch> watch_;
};

}  // namespace

std::shared_ptr<StoreEngine> CacheReads(std::shared_ptr<StoreEngine> inner,
                                        std::chrono::milliseconds recheck) {
  return std::make_shared<CachedEngine>(std::move(inner), recheck);
}

std::shared_ptr<StoreEngine> CacheSharedReads(std::shared_ptr<StoreEngine> inner,
                                              std::shared_ptr<pg::Pool> pool,
                                              std::chrono::milliseconds recheck) {
  if (!pool->CanListen()) return inner;
  return std::make_shared<CachedEngine>(std::move(inner), recheck, std::move(pool));
}

ReadsBegan::ReadsBegan(std::chrono::steady_clock::time_point began) : before_(ReadsBeganHere()) {
  ReadsBeganHere() = began;
}

ReadsBegan::~ReadsBegan() { ReadsBeganHere() = before_; }

bool WhenReadsCurrent(const std::shared_ptr<StoreEngine>& engine,
                      std::chrono::steady_clock::time_point began, std::function<void()> then) {
  auto cached = std::dynamic_pointer_cast<CachedEngine>(engine);
  return cached && cached->WhenCurrent(began, std::move(then));
}

std::shared_ptr<StoreEngine> UncachedEngine(const std::shared_ptr<StoreEngine>& engine) {
  if (auto cached = std::dynamic_pointer_cast<CachedEngine>(engine)) return cached->inner();
  return engine;
}

}  // namespace tarn::service
