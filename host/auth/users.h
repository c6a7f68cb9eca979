// The host's users and their login sessions, kept in the host's own SQLite
// database or in a PostgreSQL database that several hosts share.
//
// Passwords are stored only as Argon2id hashes. A session is a random
// 32-byte token given to the client once; the database keeps only its hash.
#ifndef TARN_HOST_AUTH_USERS_H_
#define TARN_HOST_AUTH_USERS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "host/auth/user_rows.h"

namespace tarn::host {

// Argon2id cost of new password hashes. kInteractive is libsodium's
// interactive limits; kMinimum its lowest, for tests only.
enum class HashCost { kInteractive, kMinimum };

struct NewSession {
  std::string token;  // 64 hex digits; shown to the client, stored nowhere
  Session session;
};

// Thread-safe. Not copyable. Every method that touches the database returns
// a failure rather than throwing once the store is open.
class UserStore {
  struct Opened;

 public:
  // Opens or creates the database `database` (a file path, or a
  // postgresql:// URI); Failed "cannot open the user database: ..." when it
  // does not open, or when password hashing cannot be set up.
  // Session and link-state lifetimes are read on `clock`, which outlives
  // the store.
  static Result<std::unique_ptr<UserStore>> Open(const std::string& database, HashCost cost,
                                                 const storage::DatabaseSettings& settings = {},
                                                 const Clock& clock = SystemTime());
  // For Open only.
  UserStore(Opened opened, HashCost cost, const Clock& clock);
  ~UserStore();
  UserStore(const UserStore&) = delete;
  UserStore& operator=(const UserStore&) = delete;

  // True when `name` is 1 to 64 of [A-Za-z0-9._-].
  static bool ValidName(std::string_view name);

  // Adds a user with a fresh id (ids are never reused). InvalidArgument when
  // the name is invalid or the password empty or too long, Conflict when the
  // name is taken; otherwise the database's failure. An operator may use the
  // operator's view (/webapi/admin/...).
  Status AddUser(std::string_view name, std::string_view password, bool is_operator = false);
  // Gives `name` the operator's role or takes it away. NotFound when there
  // is no such user.
  Status SetOperator(std::string_view name, bool is_operator);
  // Whether user `uid` is an operator, read from the database on every call
  // (a role taken away holds no longer than the call that reads it).
  // NotFound when there is no such user.
  Result<bool> IsOperator(unsigned int uid);
  // The names of those of `uids` that exist, in one query.
  Result<std::map<unsigned int, std::string>> NamesOf(const std::vector<unsigned int>& uids);
  // Removes the user and ends its sessions. NotFound when there is none.
  Status RemoveUser(std::string_view name);
  // Every user, in the order of their ids.
  Result<std::vector<User>> ListUsers();
  // The id of the user called `name`; NotFound when there is none.
  Result<unsigned int> UidOf(std::string_view name);
  bool HasUsers();

  // The user when `password` is theirs. Always runs one password
  // verification, against a dummy hash for unknown names, so that timing does
  // not tell the two failures apart. At most a few run at once. NotFound for
  // a wrong name or password; the database's failure (Unavailable or Failed,
  // no hash run) when it did not answer.
  Result<User> CheckPassword(std::string_view name, std::string_view password);

  // Starts a session for `user` lasting `ttl`; the database's failure (also
  // said on standard error) when it cannot be stored.
  Result<NewSession> StartSession(const User& user, std::chrono::seconds ttl);
  // The live session of `token`. With a database of its own the
  // host serves recent lookups from memory, rechecked every few seconds.
  // With a shared one it does so only while the database tells it of every
  // session ended anywhere (SessionEvents), dropping a session the moment it
  // ends on any host and rechecking the rest every minute; while that word
  // cannot be had, every lookup asks the database. NotFound when there is
  // no live session of `token`; Unavailable when the database failed: the
  // session may well be live.
  Result<Session> FindSession(std::string_view token);
  // Ends the session of `token`. NotFound when there was none; else the
  // database's failure.
  Status EndSession(std::string_view token);

  // An account link that `session_token`'s session started, kept in the
  // database (so that any host sharing it can finish the link) under the
  // hash of its state, for `lifetime`; a user has at most kMaxPendingLinks,
  // a further one drops the oldest. NotFound when the session is not live
  // (or is another user's); else the database's failure.
  static constexpr int kMaxPendingLinks = 8;
  Status BeginLink(std::string_view session_token, std::string_view state_hash,
                   const LinkStateRow& link, std::chrono::seconds lifetime);
  // Spends the pending link of `state_hash` for `social_type` when the
  // browser shows its binding (`binding_hash`), then checks that the caller
  // (`caller_token`, "" when the request names no session) is the session
  // that started it and that this session is still live. The link, or:
  //   NotFound         no such link pending for that network (unknown, used,
  //                    expired);
  //   Conflict         pending under another binding: refused, and still
  //                    pending;
  //   InvalidArgument  spent, but the caller names another session or the
  //                    link's has ended;
  //   Unavailable      the database failed.
  // Whenever the link was spent (also when then refused), `started_by`, if
  // given, is set to the user who started it, with the name when that
  // session is still live ("" otherwise).
  Result<LinkStateRow> FinishLink(std::string_view state_hash, std::string_view social_type,
                                  std::string_view binding_hash, std::string_view caller_token,
                                  User* started_by = nullptr);

 private:
  // What Open makes before the store exists.
  struct Opened {
    std::unique_ptr<UserRows> rows;
    std::string dummy_hash;
  };
  struct Cached {
    Session session;
    std::chrono::steady_clock::time_point recheck_at;
    uint64_t epoch;  // watch_epoch_ when it was read
  };

  // Hears of sessions ended on other hosts.
  class Watcher final : public SessionEvents {
   public:
    explicit Watcher(UserStore* store) : store_(store) {}
    void SessionEnded(std::string_view token_hash) override;
    void WatchChanged(bool watching) override;

   private:
    UserStore* store_;
  };

  static std::string HashToken(std::string_view token);
  int64_t Now() const { return clock_.Now(); }

  const HashCost cost_;
  const Clock& clock_;
  std::string dummy_hash_;
  std::counting_semaphore<64> hashing_slots_{4};

  std::shared_mutex cache_mutex_;
  std::unordered_map<std::string, Cached> cache_;
  // Shared rows: whether the watch holds, a count of its starts and losses
  // (an entry from another epoch is not trusted), and a count of ended
  // sessions heard of (a lookup that saw it move caches nothing).
  std::atomic<bool> watching_{false};
  std::atomic<uint64_t> watch_epoch_{0};
  std::atomic<uint64_t> ended_count_{0};
  Watcher watcher_{this};

  // Last: destroyed first, so that its watch stops before the cache goes.
  std::unique_ptr<UserRows> rows_;
  std::chrono::seconds recheck_;
};

}  // namespace tarn::host

#endif  // TARN_HOST_AUTH_USERS_H_
