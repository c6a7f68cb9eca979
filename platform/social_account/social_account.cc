// The platform's social-account library: forwards the service calls that
// modules make to the backend the hosting process installed.
#include "tarn/social_account.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/social_account/backend.h"

namespace TARN {
namespace {

// The process-wide backend. Written at start-up (and by tests between
// cases), read on every service call, by many threads at once: readers share
// the lock and never wait for each other.
class InstalledBackend {
 public:
  std::shared_ptr<SocialAccountBackend> load() const {
    std::shared_lock lock(mutex_);
    return backend_;
  }
  // As load(), with the number of the installation it read.
  std::shared_ptr<SocialAccountBackend> load(uint64_t* installation) const {
    std::shared_lock lock(mutex_);
    *installation = installation_.load(std::memory_order_relaxed);
    return backend_;
  }
  void store(std::shared_ptr<SocialAccountBackend> backend) {
    {
      std::unique_lock lock(mutex_);
      backend_.swap(backend);
      installation_.fetch_add(1, std::memory_order_release);
    }
    // The replaced backend, if this was its last owner, is destroyed here,
    // outside the lock.
  }
  // Counts the installations: a caller that holds the backend of the
  // installation this still answers needs neither the lock nor a copy.
  uint64_t installation() const { return installation_.load(std::memory_order_acquire); }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<SocialAccountBackend> backend_;
  std::atomic<uint64_t> installation_{1};
};

InstalledBackend& Installed() {
  static InstalledBackend installed;
  return installed;
}

// Account objects a request scope makes room for at its first.
constexpr size_t kAccountsReserved = 4;

thread_local int tLastError = 0;
thread_local SocialAccountRequestScope* tCurrentScope = nullptr;

}  // namespace

void InstallSocialAccountBackend(std::shared_ptr<SocialAccountBackend> backend) {
  Installed().store(std::move(backend));
}

std::shared_ptr<SocialAccountBackend> InstalledSocialAccountBackend() { return Installed().load(); }

SocialAccount::~SocialAccount() = default;

SocialAccountRequestScope::SocialAccountRequestScope()
    : SocialAccountRequestScope(RequestClock::time_point::max()) {}

SocialAccountRequestScope::SocialAccountRequestScope(RequestClock::time_point deadline)
    : outer_(tCurrentScope),
      deadline_(outer_ != nullptr ? std::min(deadline, outer_->deadline()) : deadline) {
  tCurrentScope = this;
}

RequestClock::time_point RequestDeadline() {
  return tCurrentScope != nullptr ? tCurrentScope->deadline() : RequestClock::time_point::max();
}

SocialAccountRequestScope* CurrentRequestScope() { return tCurrentScope; }

void SocialAccountRequestScope::Keep(const void* key, std::shared_ptr<void> data) {
  for (auto& [owner, kept] : kept_) {
    if (owner == key) {
      kept = std::move(data);
      return;
    }
  }
  kept_.emplace_back(key, std::move(data));
}

std::shared_ptr<void> SocialAccountRequestScope::Kept(const void* key) const {
  for (const auto& [owner, kept] : kept_) {
    if (owner == key) return kept;
  }
  return nullptr;
}

SocialAccountRequestScope::~SocialAccountRequestScope() {
  tCurrentScope = outer_;
  accounts_.clear();  // before the backends they may use
}

SocialAccount* SocialAccountRequestScope::Adopt(std::unique_ptr<SocialAccount> account,
                                                std::shared_ptr<SocialAccountBackend> backend) {
  // Null: the backend is the one the scope holds last already.
  if (backend && (backends_.empty() || backends_.back() != backend)) {
    backends_.push_back(std::move(backend));
  }
  // Room for a `status` batch of a few networks at once.
  if (accounts_.empty()) accounts_.reserve(kAccountsReserved);
  accounts_.push_back(std::move(account));
  return accounts_.back().get();
}

SocialAccount* SocialAccountFactory::createSocialAccount(Json::Value& request) {
  SocialAccountRequestScope* scope = tCurrentScope;
  // The backend the scope took for its last account, while no other has
  // been installed since (the accounts of one request mostly share it).
  SocialAccountBackend* backend = nullptr;
  std::shared_ptr<SocialAccountBackend> loaded;
  uint64_t installation = 0;
  if (scope != nullptr && !scope->backends_.empty() &&
      scope->installation_ == Installed().installation()) {
    backend = scope->backends_.back().get();
  } else {
    loaded = Installed().load(&installation);
    backend = loaded.get();
  }
  if (backend == nullptr) {
    tLastError = platform_error::kNoBackend;
    return nullptr;
  }
  if (scope == nullptr) {
    tLastError = platform_error::kNoRequestScope;
    return nullptr;
  }
  int error = platform_error::kUnspecified;
  std::unique_ptr<SocialAccount> account = backend->CreateAccount(request, &error);
  if (!account) {
    tLastError = error;
    return nullptr;
  }
  tLastError = 0;
  if (loaded) scope->installation_ = installation;  // Adopt keeps `loaded` last
  return scope->Adopt(std::move(account), std::move(loaded));
}

int SocialAccountFactory::getError() { return tLastError; }

SocialAccountHelper::SocialAccountHelper() : backend_(Installed().load()) {}

SocialAccountHelper::~SocialAccountHelper() = default;

bool SocialAccountHelper::getToken(const Json::Value& request, Json::Value& token) {
  return backend_ && backend_->GetToken(request, token);
}

bool SocialAccountHelper::checkTokenValid(const Json::Value& request) {
  return backend_ && backend_->CheckTokenValid(request);
}

bool SocialAccountHelper::saveToken(const Json::Value& request) {
  return backend_ && backend_->SaveToken(request);
}

bool SocialAccountHelper::deleteToken(const Json::Value& request) {
  return backend_ && backend_->DeleteToken(request);
}

}  // namespace TARN
