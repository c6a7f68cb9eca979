#include "service/store/cached_engine.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarn::service {
namespace {

// Users kept at most; past it everything kept is dropped.
constexpr size_t kMaxKept = 100000;

using Clock = std::chrono::steady_clock;

class CachedEngine final : public StoreEngine {
 public:
  CachedEngine(std::shared_ptr<StoreEngine> inner, std::chrono::milliseconds recheck)
      : inner_(std::move(inner)), recheck_(recheck) {}

  Result<SealedToken> FindToken(unsigned int uid, const std::string& social_type) override {
    const Clock::time_point now = Clock::now();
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
    return **rows;
  }

  // The list kept, shared as it is.
  Result<std::shared_ptr<const std::vector<SealedToken>>> ShareTokens(unsigned int uid) override {
    const Clock::time_point now = Clock::now();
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

  // Whether what a read that began at `generation` found may be kept: not
  // when something changed since (it may predate the change). Makes room.
  // Requires mutex_ held.
  bool MayKeep(uint64_t generation) {
    if (generation_.load() != generation) return false;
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
    ~ChangeGuard() {
      std::unique_lock lock(engine_.mutex_);
      ++engine_.generation_;
      if (uid_) {
        engine_.records_.erase(*uid_);
        engine_.lists_.erase(*uid_);
      } else {
        engine_.records_.clear();
        engine_.lists_.clear();
      }
    }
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
};

}  // namespace

std::shared_ptr<StoreEngine> CacheReads(std::shared_ptr<StoreEngine> inner,
                                        std::chrono::milliseconds recheck) {
  return std::make_shared<CachedEngine>(std::move(inner), recheck);
}

}  // namespace tarn::service
