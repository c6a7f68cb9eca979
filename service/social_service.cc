// The reference social-account service: service requests in, token store
// and network drivers behind.
#include "service/social_service.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include "base/clock.h"
#include "platform/social_account/backend.h"
#include "service/account_admin.h"
#include "service/bounded_notes.h"
#include "service/networks/network_registry.h"
#include "service/store/error_codes.h"
#include "service/store/outbox.h"
#include "service/store/page_tokens.h"
#include "service/store/store_engine.h"
#include "service/store/token_cipher.h"
#include "service/store/token_refresh.h"
#include "service/store/token_store.h"
#include "storage/engine.h"

namespace tarn::service {
namespace {

// Longest `social_type` the service accepts; names are short identifiers.
constexpr size_t kMaxSocialTypeLength = 64;
// Checked names and check refusals kept at once, each.
constexpr size_t kMaxCheckNotes = 1024;

// Who and which network a service request is about. Taken from `uid` and
// `social_type` only.
struct Target {
  unsigned int uid;
  std::string social_type;
};

std::optional<Target> ParseTarget(const Json::Value& request) {
  if (!request.isObject()) return std::nullopt;
  const Json::Value& uid = request["uid"];
  const Json::Value& social_type = request["social_type"];
  if (!uid.isIntegral() || !uid.isUInt()) return std::nullopt;
  if (!social_type.isString()) return std::nullopt;
  std::string type = social_type.asString();
  if (type.empty() || type.size() > kMaxSocialTypeLength) return std::nullopt;
  return Target{uid.asUInt(), std::move(type)};
}

// A string member, or nullopt when absent or of another type.
std::optional<std::string> StringMember(const Json::Value& request, const char* name) {
  const Json::Value& value = request[name];
  if (!value.isString()) return std::nullopt;
  return value.asString();
}

// Account names the network reported when it checked an offered token, kept
// until the token is saved (the check and the save are two calls). Keyed by
// user and network; an entry is used only for the same account and token.
// Bounded: the oldest entries go first. Thread-safe.
class CheckedNames {
 public:
  void Put(unsigned int uid, const std::string& social_type, const std::string& social_id,
           const std::string& access_token, std::string name) {
    entries_.Put({uid, social_type}, Entry{Digest(social_id, access_token), std::move(name)});
  }

  // The name noted for exactly this account and token, taken out; "" when none.
  std::string Take(unsigned int uid, const std::string& social_type, const std::string& social_id,
                   const std::string& access_token) {
    std::optional<Entry> found = entries_.Take({uid, social_type});
    if (!found || found->digest != Digest(social_id, access_token)) return {};
    return std::move(found->name);
  }

 private:
  struct Entry {
    std::string digest;
    std::string name;
  };
  // The token is not kept, only a digest that tells it again.
  static std::string Digest(const std::string& social_id, const std::string& access_token) {
    std::string input = social_id + '\0' + access_token;
    unsigned char out[crypto_generichash_BYTES];
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size(), nullptr, 0);
    sodium_memzero(input.data(), input.size());
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
  }

  BoundedNotes<std::pair<unsigned int, std::string>, Entry> entries_{kMaxCheckNotes};
};

// Why the network refused the last token offered by a user for a network,
// until the host asks. Bounded: the oldest entries go first. Thread-safe.
using CheckRefusals = BoundedNotes<std::pair<unsigned int, std::string>, Attention>;

class SocialService final : public TARN::SocialAccountBackend,
                            public AccountDirectory,
                            public ServiceMaintenance {
 public:
  SocialService(std::shared_ptr<TokenStore> tokens, std::shared_ptr<const NetworkRegistry> networks,
                const ServiceOptions& options)
      : tokens_(std::move(tokens)),
        networks_(std::move(networks)),
        retry_seconds_(options.revocation_retry_seconds),
        give_up_seconds_(options.revocation_give_up_seconds),
        on_revocation_(options.on_revocation),
        actor_(options.actor) {}

  int RetryRevocations(int64_t now) override {
    constexpr int kBatch = 100;
    int tried = 0;
    try {
      Result<std::vector<PendingRevocation>> due = tokens_->DueRevocations(now, kBatch);
      if (!due.ok()) return 0;
      for (PendingRevocation& pending : *due) {
        UnlinkRow& row = pending.row;
        const Network* network = networks_->Find(row.social_type);
        if (network == nullptr) {
          row.revocation = Revocation::kNotSupported;  // the network is no longer served
          tokens_->UpdateUnlink(row, RevocationRecords(row));
        } else if (now - row.at > give_up_seconds_) {
          row.revocation = Revocation::kFailed;
          tokens_->UpdateUnlink(row, RevocationRecords(row));
        } else {
          TokenRecord tokens;
          tokens.access_token = std::move(pending.access_token);
          tokens.refresh_token = std::move(pending.refresh_token);
          TryRevocation(*network, row, tokens, now, /*retry=*/true);
          ++tried;
          continue;
        }
        Notify(row, /*retry=*/true);
      }
      // Settled notes are shown for a day; after a week they go (the audit
      // trail keeps every outcome).
      tokens_->PruneUnlinks(now - kKeepSettledSeconds);
      // The operator's view shows a day of renewals; two are kept.
      tokens_->PruneRefreshCounts(now / 3600 - 48);
    } catch (const std::exception&) {
    }
    return tried;
  }

  int RenewExpiring(int64_t now) override {
    constexpr int kBatch = 500;
    int tried = 0;
    try {
      const int64_t longest = networks_->LongestRefreshMargin();
      if (longest <= 0) return 0;
      // A token expired already is renewed by the next call that meets it.
      Result<std::vector<SealedToken>> expiring = tokens_->Expiring(now, now + longest, kBatch);
      if (!expiring.ok()) return 0;
      for (const SealedToken& token : *expiring) {
        const Network* network = networks_->Find(token.social_type);
        if (network == nullptr) continue;
        const int64_t margin = network->RefreshMargin();
        if (margin <= 0 || now < RenewalMoment(token, margin)) continue;
        network->RenewAhead(token.uid, token.social_type, now + margin);
        ++tried;
      }
    } catch (const std::exception&) {
    }
    return tried;
  }

  bool Accounts(unsigned int uid, std::vector<AccountSummary>* out) override {
    try {
      Result<std::vector<AccountSummary>> accounts = tokens_->List(uid);
      if (!accounts.ok()) return false;
      out->insert(out->end(), std::make_move_iterator(accounts->begin()),
                  std::make_move_iterator(accounts->end()));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  std::optional<Attention> TakeCheckRefusal(unsigned int uid,
                                            const std::string& social_type) override {
    return refusals_.Take({uid, social_type});
  }

  bool RecentUnlinks(unsigned int uid, int64_t since, std::vector<UnlinkSummary>* out) override {
    try {
      Result<std::vector<UnlinkRow>> rows = tokens_->Unlinks(uid, since);
      if (!rows.ok()) return false;
      std::set<std::string> seen;
      for (UnlinkRow& row : *rows) {  // newest first
        if (!seen.insert(row.social_type).second) continue;
        out->push_back(UnlinkSummary{std::move(row.social_type), row.at, row.revocation});
      }
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  std::unique_ptr<TARN::SocialAccount> CreateAccount(Json::Value& request, int* error) override {
    try {
      return Create(request, error);
    } catch (const std::exception&) {
      *error = error::kStoreFailure;
      return nullptr;
    }
  }

  bool GetToken(const Json::Value& request, Json::Value& token) override {
    try {
      std::optional<Target> target = ParseTarget(request);
      if (!target) return false;
      Result<TokenRecord> found = tokens_->Get(target->uid, target->social_type);
      if (!found.ok()) return false;
      const TokenRecord& record = *found;
      NoteUse(target->uid, record);
      token = Json::Value(Json::objectValue);
      token[Json::StaticString("social_type")] = record.social_type;
      token[Json::StaticString("social_id")] = record.social_id;
      token[Json::StaticString("access_token")] = record.access_token;
      token[Json::StaticString("refresh_token")] = record.refresh_token;
      token[Json::StaticString("stored_at")] = Json::Int64(record.stored_at);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  bool CheckTokenValid(const Json::Value& request) override {
    try {
      std::optional<Target> target = ParseTarget(request);
      if (!target) return false;
      std::optional<std::string> social_id = StringMember(request, "social_id");
      std::optional<std::string> access_token = StringMember(request, "access_token");
      if (!social_id || !access_token) return false;
      const Network* network = networks_->Find(target->social_type);
      if (network == nullptr) return false;
      NetworkResult<std::string> checked = network->CheckToken(*social_id, *access_token);
      if (!checked.result.ok()) {
        if (checked.cause.status != 0)
          refusals_.Put({target->uid, target->social_type}, checked.cause);
        return false;
      }
      names_.Put(target->uid, target->social_type, *social_id, *access_token,
                 std::move(checked.result).value());
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  bool SaveToken(const Json::Value& request) override {
    try {
      std::optional<Target> target = ParseTarget(request);
      if (!target) return false;
      TokenRecord record;
      record.social_type = target->social_type;
      std::optional<std::string> social_id = StringMember(request, "social_id");
      std::optional<std::string> access_token = StringMember(request, "access_token");
      if (!social_id || !access_token || social_id->empty() || access_token->empty()) return false;
      // The refresh token is optional; when present it must be text.
      if (request.isMember("refresh_token")) {
        std::optional<std::string> refresh_token = StringMember(request, "refresh_token");
        if (!refresh_token) return false;
        record.refresh_token = std::move(*refresh_token);
      }
      record.name = names_.Take(target->uid, target->social_type, *social_id, *access_token);
      // The host's link flow knows the token's lifetime; a module's set does not.
      const Json::Value& expires_in = request["expires_in"];
      if (expires_in.isIntegral() && expires_in.asInt64() > 0 &&
          expires_in.asInt64() < (int64_t{1} << 40)) {
        record.expires_at = NowSeconds() + expires_in.asInt64();
      }
      record.social_id = std::move(*social_id);
      record.access_token = std::move(*access_token);
      // The engine writes a replacement's row as token_replace.
      return tokens_
          ->Save(target->uid, record,
                 ChangeRecords{{Row(target->uid, target->social_type, kSaveAction)}})
          .ok();
    } catch (const std::exception&) {
      return false;
    }
  }

  // The record goes first, in one step with a note of the unlink that keeps
  // the tokens sealed for revocation; then the network is asked to revoke
  // them. The delete so never depends on the network, and a revocation that
  // does not land now is tried again from the note, also after a restart.
  bool DeleteToken(const Json::Value& request) override {
    try {
      std::optional<Target> target = ParseTarget(request);
      if (!target) return false;
      Result<TokenRecord> read = tokens_->Get(target->uid, target->social_type);
      if (!read.ok() && !Unreadable(read.status())) return false;
      TokenRecord record = read.ok() ? std::move(read).value() : TokenRecord{};
      record.social_type = target->social_type;
      return Unlink(target->uid, record, /*only_unchanged=*/false, "token_delete").ok();
    } catch (const std::exception&) {
      return false;
    }
  }

  UnlinkReport UnlinkUser(unsigned int uid, const std::string& social_type) override {
    UnlinkReport report;
    try {
      Result<std::vector<AccountSummary>> accounts = tokens_->List(uid);
      if (!accounts.ok()) return StoreFailed(std::move(report));
      for (const AccountSummary& account : *accounts) {
        if (!social_type.empty() && account.social_type != social_type) continue;
        Result<TokenRecord> read = tokens_->Get(uid, account.social_type);
        if (read.status().IsNotFound()) continue;
        if (!read.ok() && !Unreadable(read.status())) return StoreFailed(std::move(report));
        TokenRecord record = read.ok() ? std::move(read).value() : TokenRecord{};
        record.social_type = account.social_type;
        const Status status = Unlink(uid, record, /*only_unchanged=*/false, "token_purge");
        if (!status.ok() && !status.IsNotFound()) return StoreFailed(std::move(report));
        if (status.ok()) report.unlinked.emplace_back(uid, account.social_type);
      }
      return report;
    } catch (const std::exception&) {
      return StoreFailed(std::move(report));
    }
  }

  Result<Revocation> RetryRevocation(int64_t id, int64_t now) override {
    try {
      Result<PendingRevocation> pending = tokens_->FindRevocation(id);
      if (!pending.ok()) return pending.status();
      const Network* network = networks_->Find(pending->row.social_type);
      if (network == nullptr) return Status::Conflict("the network is no longer served");
      TokenRecord tokens;
      tokens.access_token = std::move(pending->access_token);
      tokens.refresh_token = std::move(pending->refresh_token);
      TryRevocation(*network, pending->row, tokens, now, /*retry=*/true);
      return pending->row.revocation;
    } catch (const std::exception&) {
      return Status::Unavailable("the token store failed");
    }
  }

  UnlinkReport UnlinkIdle(const std::function<int64_t(const std::string&)>& keep_seconds,
                          int64_t now) override {
    UnlinkReport report;
    try {
      int64_t shortest = 0;
      // The candidates of the shortest retention; each is checked against
      // its own network's.
      for (const std::string& type : networks_->Names()) {
        const int64_t keep = keep_seconds(type);
        if (keep > 0 && (shortest == 0 || keep < shortest)) shortest = keep;
      }
      const int64_t fallback = keep_seconds(std::string());
      if (fallback > 0 && (shortest == 0 || fallback < shortest)) shortest = fallback;
      if (shortest == 0) return report;
      Result<std::vector<std::pair<unsigned int, TokenRecord>>> idle =
          tokens_->Idle(now - shortest);
      if (!idle.ok()) return StoreFailed(std::move(report));
      for (auto& [uid, record] : *idle) {
        const int64_t keep = keep_seconds(record.social_type);
        if (keep <= 0 || std::max(record.stored_at, record.used_at) > now - keep) continue;
        const Status status = Unlink(uid, record, /*only_unchanged=*/true, "token_purge");
        if (!status.ok() && !status.IsNotFound()) return StoreFailed(std::move(report));
        if (status.ok()) report.unlinked.emplace_back(uid, record.social_type);
      }
      return report;
    } catch (const std::exception&) {
      return StoreFailed(std::move(report));
    }
  }

 private:
  // `report` as far as it came, stopped by the store.
  static UnlinkReport StoreFailed(UnlinkReport report) {
    report.status = Status::Unavailable("the token database failed");
    return report;
  }

  std::unique_ptr<TARN::SocialAccount> Create(const Json::Value& request, int* error) {
    std::optional<Target> target = ParseTarget(request);
    const Json::Value& next_token = target ? request["next_token"] : Json::Value::nullSingleton();
    if (!target || !(next_token.isNull() || next_token.isString())) {
      *error = error::kMalformedRequest;
      return nullptr;
    }
    const Network* network = networks_->Find(target->social_type);
    if (network == nullptr) {
      *error = error::kUnknownNetwork;
      return nullptr;
    }
    Result<TokenRecord> found = FindForRequest(target->uid, target->social_type);
    if (!found.ok()) {
      *error = StoreErrorCode(found.status());
      return nullptr;
    }
    TokenRecord& record = *found;
    // A record the network refused waits for its user to link again.
    if (record.attention.needed()) {
      *error = record.attention.code;
      return nullptr;
    }
    LinkedAccount linked;
    linked.uid = target->uid;
    linked.social_type = target->social_type;
    linked.social_id = std::move(record.social_id);
    linked.access_token = std::move(record.access_token);
    std::unique_ptr<TARN::SocialAccount> account = network->OpenAccount(
        std::move(linked), next_token.isString() ? next_token.asString() : std::string());
    if (account) NoteUse(target->uid, record);
    return account;
  }

  // The account-trail row of a change to `uid`'s account on `network`, by
  // whoever acts on this thread.
  AccountAuditRow Row(unsigned int uid, const std::string& network, const char* action,
                      const char* outcome = "success") const {
    AccountAuditRow row;
    row.time_us = NowUs();
    row.uid = uid;
    row.network = network;
    row.action = action;
    row.outcome = outcome;
    if (actor_) {
      AuditActor actor = actor_();
      row.user_name = std::move(actor.user_name);
      row.request_id = std::move(actor.request_id);
      row.client = std::move(actor.client);
    }
    return row;
  }

  // The row of an attempt at an unlink's revocation, or of its outcome
  // settled without one.
  ChangeRecords RevocationRecords(const UnlinkRow& unlink) const {
    return ChangeRecords{{RevocationRow(unlink)}};
  }
  AccountAuditRow RevocationRow(const UnlinkRow& unlink) const {
    return Row(unlink.uid, unlink.social_type, "token_revoke", RevocationName(unlink.revocation));
  }

  // Removes `record` of `uid` (its tokens empty when they do not open) and
  // notes the unlink with its `action` row in one step, then revokes its
  // tokens at the network. With `only_unchanged`, a record saved or used
  // since it was read stays (NotFound).
  Status Unlink(unsigned int uid, const TokenRecord& record, bool only_unchanged,
                const char* action) {
    const Network* network = networks_->Find(record.social_type);
    UnlinkRow row;
    row.uid = uid;
    row.social_type = record.social_type;
    row.at = NowSeconds();
    // A record that does not open has no tokens to revoke.
    row.revocation = record.access_token.empty() ? Revocation::kFailed
                     : network == nullptr        ? Revocation::kNotSupported
                                                 : Revocation::kPending;
    row.next_attempt_at = row.at;
    if (only_unchanged) {
      row.only_stored_at = record.stored_at;
      row.only_used_at = record.used_at;
    }
    // A revocation settled already (nothing to revoke) is recorded with it.
    ChangeRecords with{{Row(uid, record.social_type, action)}};
    if (row.revocation != Revocation::kPending) with.audit.push_back(RevocationRow(row));
    if (Status status = tokens_->Unlink(row, record, with); !status.ok()) return status;
    if (row.revocation == Revocation::kPending) {
      TryRevocation(*network, row, record, NowSeconds(), /*retry=*/false);
    } else {
      Notify(row, /*retry=*/false);
    }
    return Status::Ok();
  }

  // One attempt at a pending revocation; the outcome is written to `row`'s
  // note. Best effort: the note stays pending when it cannot be written.
  void TryRevocation(const Network& network, UnlinkRow& row, const TokenRecord& tokens, int64_t now,
                     bool retry) {
    row.revocation = network.Revoke(tokens.access_token, tokens.refresh_token);
    ++row.attempts;
    row.next_attempt_at = now + RetryDelay(row.attempts);
    tokens_->UpdateUnlink(row, RevocationRecords(row));
    Notify(row, retry);
  }

  void Notify(const UnlinkRow& row, bool retry) {
    if (!on_revocation_) return;
    on_revocation_(RevocationEvent{row.uid, row.social_type, row.revocation, retry});
  }

  // Seconds before attempt `attempts` + 1: doubling from the retry setting,
  // at most an hour.
  static constexpr int64_t kKeepSettledSeconds = 7 * 24 * 60 * 60;

  int64_t RetryDelay(int attempts) const {
    constexpr int64_t kLongest = 3600;
    int64_t delay = retry_seconds_;
    for (int i = 1; i < attempts && delay < kLongest; ++i) delay *= 2;
    return delay < kLongest ? delay : kLongest;
  }

  // When `token` is renewed: a moment in the first half of its margin, the
  // same for every host (so that they meet on the same renewal rather than
  // each making one), different from token to token; never before half its
  // lifetime has passed, so that a token that lives shorter than the margin
  // is not renewed over and over.
  static int64_t RenewalMoment(const SealedToken& token, int64_t margin) {
    const std::string key = std::to_string(token.uid) + '\0' + token.social_type + '\0' +
                            std::to_string(token.expires_at);
    uint64_t hash = 0;
    crypto_generichash(reinterpret_cast<unsigned char*>(&hash), sizeof hash,
                       reinterpret_cast<const unsigned char*>(key.data()), key.size(), nullptr, 0);
    const int64_t moment = token.expires_at - margin +
                           static_cast<int64_t>(hash % static_cast<uint64_t>(margin / 2 + 1));
    return std::max(moment, token.stored_at + (token.expires_at - token.stored_at) / 2);
  }

  // The record of (uid, social_type) for an account of the request under
  // way: the user's records are read once per request scope, so a `status`
  // naming several networks asks the store once. An account object acts
  // with the access token only: the refresh token stays sealed (a renewal
  // reads it again under its lease).
  Result<TokenRecord> FindForRequest(unsigned int uid, const std::string& social_type) {
    TARN::SocialAccountRequestScope* scope = TARN::CurrentRequestScope();
    if (scope == nullptr) return tokens_->Get(uid, social_type, OpenedTokens::kAccessOnly);
    auto kept = std::static_pointer_cast<UserTokens>(scope->Kept(this));
    if (!kept || kept->uid != uid) {
      Result<UserTokens> read = tokens_->ReadUser(uid);
      if (!read.ok()) return read.status();
      kept = std::make_shared<UserTokens>(std::move(read).value());
      scope->Keep(this, kept);
    }
    return tokens_->Pick(*kept, social_type, OpenedTokens::kAccessOnly);
  }

  // A use keeps the record from expiring. Noting it is best effort: the
  // request it belongs to succeeds whether or not the store takes it.
  void NoteUse(unsigned int uid, const TokenRecord& record) noexcept {
    try {
      tokens_->NoteUse(uid, record);
    } catch (const std::exception&) {
    }
  }

  std::shared_ptr<TokenStore> tokens_;
  std::shared_ptr<const NetworkRegistry> networks_;
  CheckedNames names_;
  CheckRefusals refusals_{kMaxCheckNotes};
  const int64_t retry_seconds_;
  const int64_t give_up_seconds_;
  const std::function<void(const RevocationEvent&)> on_revocation_;
  const std::function<AuditActor()> actor_;
};

// The store operations on an engine of the service's store.
class EngineOperations final : public StoreOperations {
 public:
  explicit EngineOperations(std::shared_ptr<StoreEngine> engine) : engine_(std::move(engine)) {}

  Status Probe() override { return engine_->Probe(); }

  Result<std::vector<std::string>> PurgeUser(unsigned int uid, const std::string& social_type,
                                             const std::optional<AccountAuditRow>& each) override {
    return engine_->PurgeTokens(uid, social_type, each);
  }

  Result<std::vector<AccountAuditRow>> ListAudit(const AccountAuditQuery& query) override {
    return engine_->ListAudit(query);
  }

 private:
  const std::shared_ptr<StoreEngine> engine_;
};

storage::DatabaseSettings StoreSettingsOf(const ServiceOptions& options) {
  storage::DatabaseSettings settings;
  settings.pool_size = options.database_pool_size;
  settings.statement_timeout_ms = options.statement_timeout_ms;
  settings.transaction_pooler = options.database_transaction_pooler;
  settings.listen_uri = options.database_listen_uri;
  return settings;
}

}  // namespace

Result<SocialServiceParts> OpenSocialService(const ServiceOptions& options) {
  // The key ring and the store engine say what stops them by throwing.
  std::optional<KeyRing> keys;
  std::shared_ptr<StoreEngine> database;
  try {
    keys.emplace(KeyRing::Load(options.key_file, options.key_env));
    database = options.keep_reads.count() > 0
                   ? OpenKeptStoreEngine(options.database_path, StoreSettingsOf(options),
                                         options.keep_reads)
                   : OpenStoreEngine(options.database_path, true, StoreSettingsOf(options));
  } catch (const std::exception& e) {
    return Status::Failed(e.what());
  }
  auto page_tokens = std::make_shared<const PageTokens>(keys->newest().Derive(2, "tarnpage"));
  auto tokens = std::make_shared<TokenStore>(database, *keys);
  // A key may leave the configuration only once no record needs it.
  if (std::string missing = tokens->MissingKeys(); !missing.empty()) {
    return Status::Failed(missing);
  }
  NetworkRegistry::Dependencies dependencies;
  dependencies.outbox = std::make_shared<Outbox>(database);
  dependencies.page_tokens = std::move(page_tokens);
  dependencies.refresher = std::make_shared<TokenRefresher>(tokens);
  dependencies.shares = options.network_shares;
  dependencies.tokens = tokens;
  // Each renewal's outcome is counted by network and hour for the
  // operator's view, then told to the host.
  dependencies.on_refresh = [tokens, told = options.on_refresh](const RefreshEvent& event) {
    (void)tokens->CountRefresh(event.social_type, NowSeconds() / 3600, event.code == 0);
    if (told) told(event);
  };
  dependencies.require_redirect_uri = options.require_redirect_uri;
  dependencies.sandbox_data_file =
      options.sandbox_data_file.empty() ? TARN_SANDBOX_DATA_FILE : options.sandbox_data_file;
  Result<std::unique_ptr<NetworkRegistry>> loaded =
      NetworkRegistry::Load(options.networks_file, dependencies);
  if (!loaded.ok()) return loaded.status();
  std::shared_ptr<const NetworkRegistry> networks = std::move(*loaded);
  auto catalogue = MakeNetworkCatalogue(networks);
  // The operator's list cursors are sealed by a key of their own.
  std::shared_ptr<AccountAdmin> admin = MakeAccountAdmin(
      tokens, networks, std::make_shared<const PageTokens>(keys->newest().Derive(3, "tarnadmn")));
  auto service = std::make_shared<SocialService>(std::move(tokens), std::move(networks), options);
  return SocialServiceParts{service,
                            service,
                            service,
                            std::make_shared<EngineOperations>(std::move(database)),
                            std::move(catalogue),
                            std::move(admin)};
}

Result<std::shared_ptr<TARN::SocialAccountBackend>> CreateSocialService(
    const ServiceOptions& options) {
  Result<SocialServiceParts> parts = OpenSocialService(options);
  if (!parts.ok()) return parts.status();
  return std::move(parts->backend);
}

Result<std::shared_ptr<StoreOperations>> OpenStoreOperations(const ServiceOptions& options) {
  std::error_code ec;
  if (!storage::IsPostgresUri(options.database_path) &&
      !std::filesystem::exists(options.database_path, ec)) {
    return Status::NotFound("no token is stored yet");
  }
  try {
    // Opens without creating: creating opens and closes a descriptor of the
    // file, which would drop the locks of a serving host's connections to it.
    std::shared_ptr<StoreOperations> store = std::make_shared<EngineOperations>(
        OpenStoreEngine(options.database_path, false, StoreSettingsOf(options)));
    return store;
  } catch (const std::exception& e) {
    return Status::Unavailable(e.what());
  }
}

}  // namespace tarn::service
