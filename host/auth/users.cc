/*
 * Turns passwords and session tokens into hashes before they reach the rows, and answers session
 * lookups from memory where that is allowed. A login goes through CheckPassword and then
 * StartSession, which hands out the only copy of the token; later requests bring it to
 * FindSession. The cache is guarded by cache_mutex_, while ended_count_ and watch_epoch_ let a
 * lookup notice that sessions ended or the watch changed while it was waiting for the database.
 * With a shared database the cache is used only while the watch holds. Account links are tied to
 * the session that began them, and FinishLink spends them once.
 */
#include "host/auth/users.h"

#include <sodium.h>

#include <climits>
#include <cstdio>

#include "base/encoding.h"

namespace tarn::host {
namespace {

// How long a session found in memory is trusted before the database is asked
// again (a user removed from the command line loses access within this).
constexpr std::chrono::seconds kSessionRecheck{5};
// The same with a shared database that tells of every ended session: a
// session is dropped the moment it ends, so the recheck only bounds drift.
constexpr std::chrono::seconds kWatchedSessionRecheck{60};
// On reaching this size the cache is emptied whole rather than trimmed. That costs extra database
// lookups but ends no session.
constexpr size_t kMaxCachedSessions = 100000;
// Sent as hex, so a token is 64 characters long; FindSession and EndSession check for exactly
// that.
constexpr size_t kTokenBytes = 32;
constexpr size_t kMaxPasswordBytes = 4096;

// libsodium writes the limits into the hash string itself, so verifying needs no cost argument and
// hashes made at another cost still verify.
unsigned long long OpsLimit(HashCost cost) {
  return cost == HashCost::kMinimum ? crypto_pwhash_OPSLIMIT_MIN
                                    : crypto_pwhash_OPSLIMIT_INTERACTIVE;
}
size_t MemLimit(HashCost cost) {
  return cost == HashCost::kMinimum ? crypto_pwhash_MEMLIMIT_MIN
                                    : crypto_pwhash_MEMLIMIT_INTERACTIVE;
}

// An Argon2id hash of `password`, or empty when out of memory.
std::string HashPassword(std::string_view password, HashCost cost) {
  // libsodium fills this with a zero-terminated string holding the algorithm, salt and limits
  // along with the hash, so it converts directly to a std::string and is all that needs storing.
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), OpsLimit(cost), MemLimit(cost),
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return {};
  }
  return out;
}

// Accepts lower case only, and answers true for empty text, so callers check the length first.
bool IsHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Status NoSession() { return Status::NotFound("no such session"); }
Status OtherSession() {
  return Status::InvalidArgument("the link is another session's, or its session has ended");
}

}  // namespace

Result<std::unique_ptr<UserStore>> UserStore::Open(const std::string& database, HashCost cost,
                                                   const storage::DatabaseSettings& settings,
                                                   const Clock& clock) {
  Result<std::unique_ptr<UserRows>> rows = OpenUserRows(database, settings);
  if (!rows.ok()) return rows.status();
  // Must come before the random bytes and the hashing below. It returns 1 when the library was
  // already initialised, so only a negative value is a failure.
  if (sodium_init() < 0) return Status::Failed("cannot initialise libsodium");
  // The dummy stands in for unknown users at login; its password is random
  // and forgotten at once.
  unsigned char random[16];
  randombytes_buf(random, sizeof random);
  // Made at the same cost as new users' hashes, so that a login with an unknown name takes about
  // as long as one with a wrong password.
  std::string dummy_hash =
      HashPassword(std::string_view(reinterpret_cast<char*>(random), sizeof random), cost);
  sodium_memzero(random, sizeof random);
  if (dummy_hash.empty()) return Status::Failed("cannot hash passwords: out of memory");
  return std::make_unique<UserStore>(Opened{std::move(rows).value(), std::move(dummy_hash)}, cost,
                                     clock);
}

UserStore::UserStore(Opened opened, HashCost cost, const Clock& clock)
    : cost_(cost),
      clock_(clock),
      dummy_hash_(std::move(opened.dummy_hash)),
      rows_(std::move(opened.rows)),
      recheck_(kSessionRecheck) {
  // A shared database is trusted from memory only while it tells of ended
  // sessions.
  if (rows_->shared()) {
    // A recheck of zero tells FindSession to keep nothing, so a shared database that cannot report
    // ended sessions is asked on every lookup.
    recheck_ = rows_->WatchSessions(&watcher_) ? kWatchedSessionRecheck : std::chrono::seconds(0);
  }
}

UserStore::~UserStore() = default;

bool UserStore::ValidName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Unkeyed and unsalted, so the same token gives the same raw bytes each time and the result can
// serve as a lookup key. A fast hash is enough because a token is 32 random bytes; a password,
// which can be guessed, goes through the slow HashPassword.
std::string UserStore::HashToken(std::string_view token) {
  std::string out(crypto_generichash_BYTES, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(out.data()), out.size(),
                     reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr,
                     0);
  return out;
}

Status UserStore::AddUser(std::string_view name, std::string_view password, bool is_operator) {
  if (!ValidName(name)) {
    return Status::InvalidArgument("a user name is 1 to 64 letters, digits, '.', '_' or '-'");
  }
  if (password.empty()) return Status::InvalidArgument("the password must not be empty");
  if (password.size() > kMaxPasswordBytes) {
    return Status::InvalidArgument("the password is too long");
  }
  std::string hash = HashPassword(password, cost_);
  if (hash.empty()) return Status::Failed("cannot hash the password: out of memory");
  // A taken name is learned from the insert itself and not from a lookup beforehand, so two
  // simultaneous adds of one name cannot both succeed.
  Status added = rows_->AddUser(name, hash, Now(), is_operator);
  if (added.IsConflict()) return Status::Conflict("user " + std::string(name) + " already exists");
  return added;
}

Status UserStore::RemoveUser(std::string_view name) {
  Status removed = rows_->RemoveUser(name);
  if (removed.IsNotFound()) return Status::NotFound("no user " + std::string(name));
  return removed;
}

Result<std::vector<User>> UserStore::ListUsers() { return rows_->ListUsers(); }

Result<unsigned int> UserStore::UidOf(std::string_view name) {
  // One indexed lookup (the name is unique), not a list of every user.
  Result<StoredUser> found = rows_->FindUser(name);
  if (found.status().IsNotFound()) return Status::NotFound("no user " + std::string(name));
  if (!found.ok()) return found.status();
  return found->uid;
}

Status UserStore::SetOperator(std::string_view name, bool is_operator) {
  Status set = rows_->SetOperator(name, is_operator);
  if (set.IsNotFound()) return Status::NotFound("no user " + std::string(name));
  return set;
}

Result<bool> UserStore::IsOperator(unsigned int uid) { return rows_->IsOperator(uid); }

Result<std::map<unsigned int, std::string>> UserStore::NamesOf(
    const std::vector<unsigned int>& uids) {
  return rows_->NamesOf(uids);
}

// A failed count also answers false, so false does not prove that the table is empty.
bool UserStore::HasUsers() {
  Result<int64_t> count = rows_->CountUsers();
  return count.ok() && *count > 0;
}

// Runs one password verification whether or not the name exists, and gives one message for both
// kinds of refusal, so neither the answer nor the time taken tells which names exist. Only a
// database failure returns before the hashing.
Result<User> UserStore::CheckPassword(std::string_view name, std::string_view password) {
  std::optional<User> user;
  std::string hash = dummy_hash_;
  if (ValidName(name)) {
    Result<StoredUser> stored = rows_->FindUser(name);
    if (stored.ok()) {
      // is_operator keeps its default of false here, whatever the stored role; IsOperator reads
      // the role.
      user = User{stored->uid, std::string(name)};
      hash = std::move(stored->password_hash);
    } else if (!stored.status().IsNotFound()) {
      return stored.status();
    }
  }
  if (password.size() > kMaxPasswordBytes) {
    // No stored password is this long: fail, at the usual cost.
    user.reset();
    // AddUser accepts up to 4096 bytes, so a 4097-byte password cut to 4096 could match a stored
    // one. Clearing the user makes the check fail even then.
    hash = dummy_hash_;
    password = password.substr(0, kMaxPasswordBytes);
  }
  // Argon2 takes a sizeable block of memory for each verification, so the slots bound how many run
  // at once and further logins wait here. Nothing between acquire and release may return early, or
  // the slot would be lost.
  hashing_slots_.acquire();
  bool match = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
  hashing_slots_.release();
  if (!match || !user) return Status::NotFound("no such user, or another password");
  return std::move(*user);
}

// The clear token exists only in the value returned; the rows receive its hash. The session is not
// cached here, so the first FindSession reads it from the database.
Result<NewSession> UserStore::StartSession(const User& user, std::chrono::seconds ttl) {
  unsigned char raw[kTokenBytes];
  randombytes_buf(raw, sizeof raw);
  NewSession created;
  created.token = Hex(raw, sizeof raw);
  sodium_memzero(raw, sizeof raw);
  // One reading of the clock serves both the expiry and the purge of old sessions: at 1000 with a
  // ttl of 3600 the session expires at 4600, and rows expired by 1000 are dropped.
  const int64_t now = Now();
  created.session = Session{user.uid, user.name, now + ttl.count()};
  Status stored =
      rows_->InsertSession(HashToken(created.token), user.uid, created.session.expires_at, now);
  if (!stored.ok()) {
    std::fprintf(stderr, "tarn-host: user database: %s\n", stored.message().c_str());
    return stored;
  }
  return created;
}

// Tries the cache, then the database, and keeps a found session only if nothing changed meanwhile.
// NotFound means that the session is not live; any other database failure becomes Unavailable, so
// a caller need not take an outage for a logout.
Result<Session> UserStore::FindSession(std::string_view token) {
  if (token.size() != kTokenBytes * 2 || !IsHex(token)) return NoSession();
  const std::string key = HashToken(token);
  // The steady clock times the recheck, so setting the system clock cannot stretch the trust in a
  // cached entry. Expiry uses Now(), because expires_at is stored as seconds since the epoch.
  const auto steady_now = std::chrono::steady_clock::now();
  const int64_t now = Now();
  const uint64_t epoch = watch_epoch_.load();
  const bool trusted = !rows_->shared() || watching_.load();
  if (trusted) {
    std::shared_lock lock(cache_mutex_);
    auto it = cache_.find(key);
    // An entry counts only while its recheck time is ahead and the watch has not changed since it
    // was stored. Otherwise the database is asked again.
    if (it != cache_.end() && it->second.recheck_at > steady_now && it->second.epoch == epoch) {
      if (it->second.session.expires_at > now) return it->second.session;
      return NoSession();
    }
  }
  // Read before the query and compared after it. If the count goes from 7 to 8 in between, some
  // session ended, perhaps this one after its row was read, and caching it would bring it back.
  const uint64_t ended = ended_count_.load();
  Result<Session> looked = rows_->FindSession(key, now);
  if (!looked.ok() && !looked.status().IsNotFound()) {
    // Whatever went wrong, the session may well be live.
    looked = Status::Unavailable(looked.status().message());
  }
  if (recheck_.count() == 0 || !trusted) return looked;
  std::unique_lock lock(cache_mutex_);
  if (!looked.ok()) {
    cache_.erase(key);
    return looked;
  }
  const Session& found = *looked;
  // A session that ended, or a watch that moved, while the database was
  // asked may be this one: the answer stands, but is not kept.
  if (ended_count_.load() != ended || watch_epoch_.load() != epoch) return looked;
  if (cache_.size() >= kMaxCachedSessions) cache_.clear();
  // The recheck runs from the time taken before the query, so a slow database does not lengthen
  // the trust. At the cap the whole cache has just been cleared, so this insert stays within it.
  cache_[key] = Cached{found, steady_now + recheck_, epoch};
  return looked;
}

Status UserStore::BeginLink(std::string_view session_token, std::string_view state_hash,
                            const LinkStateRow& link, std::chrono::seconds lifetime) {
  Result<Session> session = FindSession(session_token);
  if (!session.ok()) return session.status();
  // The link must be for the user who owns the session, or one user could start a link on
  // another's account.
  if (session->uid != link.uid) return NoSession();
  // The session hash and expiry in the caller's link are overwritten in this copy: at 1000 with a
  // lifetime of 600 the row expires at 1600.
  LinkStateRow row = link;
  row.session_hash = HashToken(session_token);
  const int64_t now = Now();
  row.expires_at = now + lifetime.count();
  return rows_->InsertLinkState(state_hash, row, now, kMaxPendingLinks);
}

Result<LinkStateRow> UserStore::FinishLink(std::string_view state_hash,
                                           std::string_view social_type,
                                           std::string_view binding_hash,
                                           std::string_view caller_token, User* started_by) {
  const int64_t now = Now();
  // Taking the link spends it before the session checks below, so a finish refused by them cannot
  // be tried again with the same state.
  Result<LinkStateRow> taken = rows_->TakeLinkState(state_hash, social_type, binding_hash, now);
  if (taken.status().IsNotFound()) return Status::NotFound("no such link pending");
  if (taken.status().IsConflict()) return Status::Conflict("the link is another browser's");
  if (!taken.ok()) return Status::Unavailable(taken.status().message());
  const LinkStateRow& link = *taken;
  // Only the session's hash is stored with the link, so this asks the rows directly; the result
  // also reflects the database now and not a cached entry.
  Result<Session> session = rows_->FindSession(link.session_hash, now);
  const bool live = session.ok() && session->uid == link.uid;
  // Filled in as soon as the link is taken, even if the finish is then refused; the name is empty
  // when the starting session is not live. The earlier returns leave it untouched.
  if (started_by != nullptr) *started_by = User{link.uid, live ? session->username : ""};
  if (!caller_token.empty() && HashToken(caller_token) != link.session_hash) {
    return OtherSession();
  }
  if (!live) return OtherSession();
  return taken;
}

void UserStore::Watcher::SessionEnded(std::string_view token_hash) {
  std::unique_lock lock(store_->cache_mutex_);
  // Counted even when the session is not cached, because a FindSession under way may be about to
  // store it. Holding the lock places this either before that lookup's check, which then keeps
  // nothing, or after its insert, which the erase then removes.
  ++store_->ended_count_;
  store_->cache_.erase(std::string(token_hash));
}

void UserStore::Watcher::WatchChanged(bool watching) {
  std::unique_lock lock(store_->cache_mutex_);
  // Moves on loss and on return alike. A lookup that began at epoch 4 and spans both sees 6 and
  // keeps nothing, though watching_ reads true at either end.
  ++store_->watch_epoch_;
  store_->watching_ = watching;
  store_->cache_.clear();
}

// A malformed token gets the same answer as an unknown one, without reaching the database. The
// token's hash is the key in both the cache and the sessions table.
Status UserStore::EndSession(std::string_view token) {
  if (token.size() != kTokenBytes * 2 || !IsHex(token)) return NoSession();
  const std::string key = HashToken(token);
  {
    std::unique_lock lock(cache_mutex_);
    cache_.erase(key);
  }
  return rows_->DeleteSession(key);
}

}  // namespace tarn::host
