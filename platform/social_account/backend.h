// The side of the platform's social-account library that the hosting process
// sees: the backend it installs at start-up, and the request scope it opens
// around every handler call. Hosts only: a module never includes it, and it
// is not installed with the module contract.
#ifndef TARN_PLATFORM_SOCIAL_ACCOUNT_BACKEND_H_
#define TARN_PLATFORM_SOCIAL_ACCOUNT_BACKEND_H_

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "tarn/social_account.h"

namespace TARN {

// Error codes of the platform library itself, returned by
// SocialAccountFactory::getError. Backends use codes of their own outside
// this range and outside the modules' 7000 range.
namespace platform_error {
inline constexpr int kNoBackend = 6000;       // no backend is installed
inline constexpr int kNoRequestScope = 6001;  // no request scope is open on this thread
inline constexpr int kUnspecified = 6002;     // the backend declined without a code
}  // namespace platform_error

// What the library forwards to. Implementations must be safe to call from
// many threads at once; each call carries everything it needs in `request`.
class SocialAccountBackend {
 public:
  SocialAccountBackend() = default;
  SocialAccountBackend(const SocialAccountBackend&) = delete;
  SocialAccountBackend& operator=(const SocialAccountBackend&) = delete;
  virtual ~SocialAccountBackend() = default;

  // The account object for request["social_type"] and request["uid"], or
  // null with `*error` set to a code of the backend's own.
  virtual std::unique_ptr<SocialAccount> CreateAccount(Json::Value& request, int* error) = 0;

  virtual bool GetToken(const Json::Value& request, Json::Value& token) = 0;
  virtual bool CheckTokenValid(const Json::Value& request) = 0;
  virtual bool SaveToken(const Json::Value& request) = 0;
  virtual bool DeleteToken(const Json::Value& request) = 0;
};

// Installs `backend` for the whole process, replacing the previous one (null
// uninstalls). Token stores and account objects already made keep the backend
// they were made with alive.
TARN_EXPORT void InstallSocialAccountBackend(std::shared_ptr<SocialAccountBackend> backend);

// The backend installed now, or null.
TARN_EXPORT std::shared_ptr<SocialAccountBackend> InstalledSocialAccountBackend();

using RequestClock = std::chrono::steady_clock;

// Owns the account objects that SocialAccountFactory hands out on this thread
// while the scope is open, and releases them when it ends. A host opens one
// around each handler call. Scopes nest; the innermost open one owns. Without
// an open scope createSocialAccount answers null (kNoRequestScope).
//
// A scope may carry the request's deadline: the time by which every network
// call the request makes must be over (see RequestDeadline). A nested scope
// keeps the earlier of its own deadline and its outer scope's.
class TARN_EXPORT SocialAccountRequestScope {
 public:
  SocialAccountRequestScope();
  explicit SocialAccountRequestScope(RequestClock::time_point deadline);
  ~SocialAccountRequestScope();
  SocialAccountRequestScope(const SocialAccountRequestScope&) = delete;
  SocialAccountRequestScope& operator=(const SocialAccountRequestScope&) = delete;

  // Number of account objects this scope owns.
  size_t size() const { return accounts_.size(); }
  // This scope's deadline (max() for none).
  RequestClock::time_point deadline() const { return deadline_; }

  // Data a backend keeps for the rest of the scope under `key` (its own
  // address, say), such as records it read once for all the calls of one
  // request; released with the scope. Keeping again under a key replaces.
  void Keep(const void* key, std::shared_ptr<void> data);
  // What was kept under `key`, or null.
  std::shared_ptr<void> Kept(const void* key) const;

 private:
  friend class SocialAccountFactory;
  // Owns `account`, and keeps `backend` (null: the last one kept) alive
  // while it does.
  SocialAccount* Adopt(std::unique_ptr<SocialAccount> account,
                       std::shared_ptr<SocialAccountBackend> backend);

  SocialAccountRequestScope* outer_;
  RequestClock::time_point deadline_;
  std::vector<std::pair<const void*, std::shared_ptr<void>>> kept_;
  // Declared first so that it is destroyed last: accounts may use it.
  std::vector<std::shared_ptr<SocialAccountBackend>> backends_;
  std::vector<std::unique_ptr<SocialAccount>> accounts_;
  // The installation (a count of InstallSocialAccountBackend calls) whose
  // backend is backends_.back(); 0 for none.
  uint64_t installation_ = 0;
};

// The deadline of the innermost request scope open on the calling thread;
// RequestClock::time_point::max() when there is none or it has no deadline.
// Backends bound their network calls by it.
TARN_EXPORT RequestClock::time_point RequestDeadline();

// The innermost request scope open on the calling thread, or null.
TARN_EXPORT SocialAccountRequestScope* CurrentRequestScope();

}  // namespace TARN

#endif  // TARN_PLATFORM_SOCIAL_ACCOUNT_BACKEND_H_
