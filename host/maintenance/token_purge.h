// Removal of stored social-account tokens by the host's operators: all of a
// user's tokens (token purge, user remove) and the tokens past their
// retention period (the host's periodic purge). Works on the service's token
// database; each removal is reported so that it can be audited.
#ifndef TARN_HOST_TOKEN_PURGE_H_
#define TARN_HOST_TOKEN_PURGE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/sqlite/database.h"

namespace tarn::pg {
class Pool;
}  // namespace tarn::pg

namespace tarn::host {

struct PurgedToken {
  unsigned int uid = 0;
  std::string network;
};

// How long a token is kept after it was last saved or used, whichever came
// later, in seconds; 0 keeps it. A use (an account opened on it, or the token
// read) is noted at most once a minute per token, so a token may go up to a
// minute earlier than its last use plus the period.
struct RetentionPolicy {
  int64_t default_seconds = 0;
  std::map<std::string, int64_t> by_network;

  int64_t For(const std::string& network) const;
  bool Enabled() const;
};

// Thread-safe (the database is). Not copyable.
class TokenPurger {
 public:
  // Opens the existing token database at `path` (never creates one), a
  // file or a postgresql:// URI.
  // Throws std::runtime_error.
  explicit TokenPurger(const std::string& path);
  TokenPurger(const TokenPurger&) = delete;
  TokenPurger& operator=(const TokenPurger&) = delete;

  // Removes `uid`'s tokens, of every network or of `network` only. Fills
  // `*purged` with what went; false with `*error` when the database failed
  // (then nothing was removed).
  bool PurgeUser(unsigned int uid, const std::string& network, std::vector<PurgedToken>* purged,
                 std::string* error);
  // Removes every token last saved or used more than its network's
  // retention before `now` (seconds since the epoch). A token saved or used
  // again meanwhile stays.
  bool PurgeExpired(const RetentionPolicy& policy, int64_t now, std::vector<PurgedToken>* purged,
                    std::string* error);

 private:
  bool PurgeUserPg(unsigned int uid, const std::string& network, std::vector<PurgedToken>* purged,
                   std::string* error);
  bool PurgeExpiredPg(const RetentionPolicy& policy, int64_t cutoff, int64_t now,
                      std::vector<PurgedToken>* purged, std::string* error);

  // One of the two: the SQLite file, or the PostgreSQL database.
  std::shared_ptr<service::Database> database_;
  std::shared_ptr<pg::Pool> pool_;
};

}  // namespace tarn::host

#endif  // TARN_HOST_TOKEN_PURGE_H_
