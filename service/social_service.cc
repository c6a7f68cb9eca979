// The reference social-account service: service requests in, token store
// and network drivers behind.
#include "service/social_service.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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
#include "service/events/signing.h"
#include "service/networks/network_registry.h"
#include "service/store/cached_engine.h"
#include "service/store/error_codes.h"
#include "service/store/event_payloads.h"
#include "service/store/event_rows.h"
#include "service/store/outbox.h"
#include "service/store/page_tokens.h"
#include "service/store/rows_engine.h"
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

// The events a purge of `uid`'s records writes: each network's unlink (its
// tokens not revoked), and the user's removal when `whole_user` and `cause`
// says so.
std::function<std::vector<EventRow>(const std::string&)> PurgeEvents(unsigned int uid,
                                                                     UnlinkCause cause,
                                                                     bool whole_user) {
  return [uid, cause, whole_user](const std::string& network) {
    std::vector<EventRow> out;
    if (!network.empty()) {
      out.push_back(UnlinkedEvent(uid, network, cause, Revocation::kFailed));
    } else if (whole_user && cause == UnlinkCause::kUserRemoved) {
      out.push_back(UserRemovedEvent(uid));
    }
    return out;
  };
}

// Why the network refused the last token offered by a user for a network,
// until the host asks. Bounded: the oldest entries go first. Thread-safe.
// A write of a background step (a revocation note, the pruning of old
// notes) that failed: the step is taken again on the next round, so it is
// said on standard error and passed.
void WarnMaintenance(const char* what, const Status& status) {
  if (status.ok()) return;
  std::fprintf(stderr, "tarn-host: warning: %s: %s\n", what, status.ToString().c_str());
}

// The platform calls the backend from a module's handler, across which no
// exception may pass: `body`'s, if it throws, is said on standard error with
// the call it stopped, and the call answers `failed()`. The one place the
// service catches.
template <typename Body, typename Failed>
auto AtBoundary(const char* call, Body&& body, Failed&& failed) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarn-host: error: the social-account service's %s stopped: %s\n", call,
                 e.what());
  }
  return failed();
}

using CheckRefusals = BoundedNotes<std::pair<unsigned int, std::string>, Attention>;

class SocialService final : public TARN::SocialAccountBackend,
                            public AccountDirectory,
                            public ServiceMaintenance {
 public:
  SocialService(std::shared_ptr<TokenStore> tokens, std::shared_ptr<StoreEngine> engine,
                std::shared_ptr<const NetworkRegistry> networks, const ServiceOptions& options)
      : tokens_(std::move(tokens)),
        engine_(std::move(engine)),
        networks_(std::move(networks)),
        write_events_(!options.webhooks.empty()),
        retry_seconds_(options.revocation_retry_seconds),
        give_up_seconds_(options.revocation_give_up_seconds),
        on_revocation_(options.on_revocation),
        actor_(options.actor) {}

  int RetryRevocations(int64_t now) override {
    constexpr int kBatch = 100;
    int tried = 0;
    Result<std::vector<PendingRevocation>> due = tokens_->DueRevocations(now, kBatch);
    if (!due.ok()) {
      WarnMaintenance("cannot read the revocations due", due.status());
      return 0;
    }
    for (PendingRevocation& pending : *due) {
      UnlinkRow& row = pending.row;
      const Network* network = networks_->Find(row.social_type);
      if (network == nullptr) {
        row.revocation = Revocation::kNotSupported;  // the network is no longer served
        WarnMaintenance("cannot settle a revocation",
                        tokens_->UpdateUnlink(row, RevocationRecords(row)));
      } else if (now - row.at > give_up_seconds_) {
        row.revocation = Revocation::kFailed;
        WarnMaintenance("cannot settle a revocation",
                        tokens_->UpdateUnlink(row, RevocationRecords(row)));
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
    WarnMaintenance("cannot prune settled unlinks",
                    tokens_->PruneUnlinks(now - kKeepSettledSeconds));
    // The operator's view shows a day of renewals; two are kept.
    WarnMaintenance("cannot prune the renewal counts",
                    tokens_->PruneRefreshCounts(now / 3600 - 48));
    return tried;
  }

  int RenewExpiring(int64_t now) override {
    constexpr int kBatch = 500;
    int tried = 0;
    const int64_t longest = networks_->LongestRefreshMargin();
    if (longest <= 0) return 0;
    // A token expired already is renewed by the next call that meets it.
    Result<std::vector<SealedToken>> expiring = tokens_->Expiring(now, now + longest, kBatch);
    if (!expiring.ok()) {
      WarnMaintenance("cannot read the tokens about to expire", expiring.status());
      return 0;
    }
    for (const SealedToken& token : *expiring) {
      const Network* network = networks_->Find(token.social_type);
      if (network == nullptr) continue;
      const int64_t margin = network->RefreshMargin();
      if (margin <= 0 || now < RenewalMoment(token, margin)) continue;
      network->RenewAhead(token.uid, token.social_type, now + margin);
      ++tried;
    }
    return tried;
  }

  Result<std::vector<AccountSummary>> Accounts(unsigned int uid) override {
    return tokens_->List(uid);
  }

  std::optional<Attention> TakeCheckRefusal(unsigned int uid,
                                            const std::string& social_type) override {
    return refusals_.Take({uid, social_type});
  }

  Result<std::vector<UnlinkSummary>> RecentUnlinks(unsigned int uid, int64_t since) override {
    Result<std::vector<UnlinkRow>> rows = tokens_->Unlinks(uid, since);
    if (!rows.ok()) return rows.status();
    std::vector<UnlinkSummary> newest;
    std::set<std::string> seen;
    for (UnlinkRow& row : *rows) {  // newest first
      if (!seen.insert(row.social_type).second) continue;
      newest.push_back(UnlinkSummary{std::move(row.social_type), row.at, row.revocation});
    }
    return newest;
  }

  std::unique_ptr<TARN::SocialAccount> CreateAccount(Json::Value& request, int* error) override {
    return AtBoundary(
        "CreateAccount",
        [&] {
          Result<std::unique_ptr<TARN::SocialAccount>> account = Create(request);
          if (!account.ok()) {
            *error = account.status().number();
            return std::unique_ptr<TARN::SocialAccount>();
          }
          return std::move(account).value();
        },
        [error] {
          *error = error::kStoreFailure;
          return std::unique_ptr<TARN::SocialAccount>();
        });
  }

  bool GetToken(const Json::Value& request, Json::Value& token) override {
    return AtBoundary(
        "GetToken",
        [&] {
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
        },
        [] { return false; });
  }

  bool CheckTokenValid(const Json::Value& request) override {
    return AtBoundary(
        "CheckTokenValid",
        [&] {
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
        },
        [] { return false; });
  }

  bool SaveToken(const Json::Value& request) override {
    return AtBoundary(
        "SaveToken",
        [&] {
          std::optional<Target> target = ParseTarget(request);
          if (!target) return false;
          TokenRecord record;
          record.social_type = target->social_type;
          std::optional<std::string> social_id = StringMember(request, "social_id");
          std::optional<std::string> access_token = StringMember(request, "access_token");
          if (!social_id || !access_token || social_id->empty() || access_token->empty())
            return false;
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
          ChangeRecords with{{Row(target->uid, target->social_type, kSaveAction)}, {}};
          if (write_events_) LinkEvents(target->uid, record, &with.events);
          return tokens_->Save(target->uid, record, with).ok();
        },
        [] { return false; });
  }

  // The record goes first, in one step with a note of the unlink that keeps
  // the tokens sealed for revocation; then the network is asked to revoke
  // them. The delete so never depends on the network, and a revocation that
  // does not land now is tried again from the note, also after a restart.
  bool DeleteToken(const Json::Value& request) override {
    return AtBoundary(
        "DeleteToken",
        [&] {
          std::optional<Target> target = ParseTarget(request);
          if (!target) return false;
          Result<TokenRecord> read = tokens_->Get(target->uid, target->social_type);
          if (!read.ok() && !Unreadable(read.status())) return false;
          TokenRecord record = read.ok() ? std::move(read).value() : TokenRecord{};
          record.social_type = target->social_type;
          return Unlink(target->uid, record, /*only_unchanged=*/false, "token_delete",
                        UnlinkCause::kUser)
              .ok();
        },
        [] { return false; });
  }

  UnlinkReport UnlinkUser(unsigned int uid, const std::string& social_type,
                          UnlinkCause cause) override {
    UnlinkReport report;
    Result<std::vector<AccountSummary>> accounts = tokens_->List(uid);
    if (!accounts.ok()) return StoreFailed(std::move(report));
    for (const AccountSummary& account : *accounts) {
      if (!social_type.empty() && account.social_type != social_type) continue;
      Result<TokenRecord> read = tokens_->Get(uid, account.social_type);
      if (read.status().IsNotFound()) continue;
      if (!read.ok() && !Unreadable(read.status())) return StoreFailed(std::move(report));
      TokenRecord record = read.ok() ? std::move(read).value() : TokenRecord{};
      record.social_type = account.social_type;
      const Status status = Unlink(uid, record, /*only_unchanged=*/false, "token_purge", cause);
      if (!status.ok() && !status.IsNotFound()) return StoreFailed(std::move(report));
      if (status.ok()) report.unlinked.emplace_back(uid, account.social_type);
    }
    if (write_events_ && cause == UnlinkCause::kUserRemoved && social_type.empty()) {
      // What was linked since the list goes unrevoked, with the user's own
      // event, in one transaction.
      Result<std::vector<std::string>> rest = engine_->PurgeTokens(
          uid, "", Row(uid, "", "token_purge"), PurgeEvents(uid, cause, /*whole_user=*/true));
      if (!rest.ok()) return StoreFailed(std::move(report));
      for (std::string& type : *rest) report.unlinked.emplace_back(uid, std::move(type));
    }
    return report;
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
    Result<std::vector<std::pair<unsigned int, TokenRecord>>> idle = tokens_->Idle(now - shortest);
    if (!idle.ok()) return StoreFailed(std::move(report));
    for (auto& [uid, record] : *idle) {
      const int64_t keep = keep_seconds(record.social_type);
      if (keep <= 0 || std::max(record.stored_at, record.used_at) > now - keep) continue;
      const Status status =
          Unlink(uid, record, /*only_unchanged=*/true, "token_purge", UnlinkCause::kRetention);
      if (!status.ok() && !status.IsNotFound()) return StoreFailed(std::move(report));
      if (status.ok()) report.unlinked.emplace_back(uid, record.social_type);
    }
    return report;
  }

 private:
  // `report` as far as it came, stopped by the store.
  static UnlinkReport StoreFailed(UnlinkReport report) {
    report.status = Status::Unavailable("the token database failed");
    return report;
  }

  // No account, for the service's `code`.
  static Status Refused(int code) { return Status::Failed("no account").WithNumber(code); }

  // The account of the request, or the service's code (in the status's
  // number) saying why there is none.
  Result<std::unique_ptr<TARN::SocialAccount>> Create(const Json::Value& request) {
    std::optional<Target> target = ParseTarget(request);
    const Json::Value& next_token = target ? request["next_token"] : Json::Value::nullSingleton();
    if (!target || !(next_token.isNull() || next_token.isString())) {
      return Refused(error::kMalformedRequest);
    }
    const Network* network = networks_->Find(target->social_type);
    if (network == nullptr) {
      return Refused(error::kUnknownNetwork);
    }
    Result<TokenRecord> found = FindForRequest(target->uid, target->social_type);
    if (!found.ok()) {
      return Refused(StoreErrorCode(found.status()));
    }
    TokenRecord& record = *found;
    // A record the network refused waits for its user to link again.
    if (record.attention.needed()) {
      return Refused(record.attention.code);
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
    ChangeRecords with{{RevocationRow(unlink)}, {}};
    if (write_events_ && unlink.revocation != Revocation::kPending) {
      with.events.push_back(RevocationOutcomeEvent(unlink.uid, unlink.social_type,
                                                   unlink.revocation, unlink.attempts));
    }
    return with;
  }

  // The events of a save of `record` for `uid`: linked or relinked, and
  // recovered when the record it replaces needed its user; the engine
  // writes those that apply to what it found (EventWhen).
  static void LinkEvents(unsigned int uid, const TokenRecord& record, std::vector<EventRow>* out) {
    out->push_back(LinkedEvent(uid, record.social_type, record.social_id, false));
    out->back().when = EventWhen::kIfNew;
    out->push_back(LinkedEvent(uid, record.social_type, record.social_id, true));
    out->back().when = EventWhen::kIfReplaced;
    out->push_back(RecoveredEvent(uid, record.social_type));
    out->back().when = EventWhen::kIfWasMarked;
  }
  AccountAuditRow RevocationRow(const UnlinkRow& unlink) const {
    return Row(unlink.uid, unlink.social_type, "token_revoke", RevocationName(unlink.revocation));
  }

  // Removes `record` of `uid` (its tokens empty when they do not open) and
  // notes the unlink with its `action` row in one step, then revokes its
  // tokens at the network. With `only_unchanged`, a record saved or used
  // since it was read stays (NotFound).
  Status Unlink(unsigned int uid, const TokenRecord& record, bool only_unchanged,
                const char* action, UnlinkCause cause) {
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
    ChangeRecords with = RevocationRecords(row);
    with.audit.insert(with.audit.begin(), Row(uid, record.social_type, action));
    if (row.revocation == Revocation::kPending) with.audit.pop_back();
    if (write_events_) {
      with.events.insert(with.events.begin(),
                         UnlinkedEvent(uid, record.social_type, cause, row.revocation));
    }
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
    WarnMaintenance("cannot note a revocation attempt",
                    tokens_->UpdateUnlink(row, RevocationRecords(row)));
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
  // request it belongs to succeeds whether or not the store takes it. A
  // failure is said on standard error at most once a minute (every request
  // notes one).
  void NoteUse(unsigned int uid, const TokenRecord& record) {
    const Status noted = tokens_->NoteUse(uid, record);
    if (noted.ok()) return;
    const int64_t now_ms = NowMs();
    int64_t last_ms = use_warned_ms_.load(std::memory_order_relaxed);
    if (last_ms != 0 && now_ms - last_ms < 60'000) return;
    if (!use_warned_ms_.compare_exchange_strong(last_ms, now_ms)) return;
    std::fprintf(stderr, "tarn-host: warning: cannot note a use of a token: %s\n",
                 noted.ToString().c_str());
  }

  std::shared_ptr<TokenStore> tokens_;
  const std::shared_ptr<StoreEngine> engine_;
  std::shared_ptr<const NetworkRegistry> networks_;
  const bool write_events_;
  CheckedNames names_;
  CheckRefusals refusals_{kMaxCheckNotes};
  std::atomic<int64_t> use_warned_ms_{0};  // when a failed NoteUse was last said
  const int64_t retry_seconds_;
  const int64_t give_up_seconds_;
  const std::function<void(const RevocationEvent&)> on_revocation_;
  const std::function<AuditActor()> actor_;
};

// The store operations on an engine of the service's store and its events.
class EngineOperations final : public StoreOperations {
 public:
  EngineOperations(std::shared_ptr<StoreEngine> engine, std::shared_ptr<EventQueue> events,
                   bool write_events)
      : engine_(std::move(engine)), events_(std::move(events)), write_events_(write_events) {}

  Status Probe() override { return engine_->Probe(); }

  Result<std::vector<std::string>> PurgeUser(unsigned int uid, const std::string& social_type,
                                             const std::optional<AccountAuditRow>& each,
                                             UnlinkCause cause) override {
    if (!write_events_) return engine_->PurgeTokens(uid, social_type, each);
    return engine_->PurgeTokens(uid, social_type, each,
                                PurgeEvents(uid, cause, social_type.empty()));
  }

  Result<std::vector<QueuedEvent>> ListEvents(const EventQuery& query) override {
    return events_->List(query);
  }
  Result<int64_t> ReplayEvents(const std::vector<std::string>& event_ids) override {
    return events_->Replay(event_ids);
  }
  Result<EventCounts> CountEvents() override { return events_->Counts(); }

  Result<std::vector<AccountAuditRow>> ListAudit(const AccountAuditQuery& query) override {
    return engine_->ListAudit(query);
  }

  bool WhenReadsCurrent(std::chrono::steady_clock::time_point began,
                        std::function<void()> then) override {
    return service::WhenReadsCurrent(engine_, began, std::move(then));
  }

 private:
  const std::shared_ptr<StoreEngine> engine_;
  const std::shared_ptr<EventQueue> events_;
  const bool write_events_;
};

// The queue of the events in the store `engine` keeps.
Result<std::shared_ptr<EventQueue>> EventsOf(const std::shared_ptr<StoreEngine>& engine) {
  auto rows = std::dynamic_pointer_cast<RowsEngine>(UncachedEngine(engine));
  if (!rows) return Status::Failed("the token store keeps no events");
  return std::make_shared<EventQueue>(rows->rows());
}

storage::DatabaseSettings StoreSettingsOf(const ServiceOptions& options) {
  storage::DatabaseSettings settings;
  settings.pool_size = options.database_pool_size;
  settings.statement_timeout_ms = options.statement_timeout_ms;
  settings.transaction_pooler = options.database_transaction_pooler;
  settings.listen_uri = options.database_listen_uri;
  return settings;
}

}  // namespace

Result<events::Endpoint> WebhookEndpoint(const std::string& url,
                                         const std::vector<std::string>& secrets,
                                         std::vector<std::string> patterns, bool allow_private) {
  events::Endpoint endpoint;
  endpoint.url = url;
  endpoint.events = std::move(patterns);
  endpoint.allow_private = allow_private;
  for (const std::string& secret : secrets) {
    Result<std::string> key = events::DecodeSecret(secret);
    if (!key.ok()) return key.status();
    endpoint.keys.push_back(std::move(key).value());
  }
  if (Status checked = events::CheckEndpoint(endpoint); !checked.ok()) return checked;
  return endpoint;
}

Result<SocialServiceParts> OpenSocialService(const ServiceOptions& options) {
  Result<KeyRing> keys = KeyRing::Load(options.key_file, options.key_env);
  if (!keys.ok()) return keys.status();
  Result<std::shared_ptr<StoreEngine>> opened =
      options.keep_reads.count() > 0
          ? OpenKeptStoreEngine(options.database_path, StoreSettingsOf(options), options.keep_reads)
          : OpenStoreEngine(options.database_path, true, StoreSettingsOf(options));
  if (!opened.ok()) return opened.status();
  std::shared_ptr<StoreEngine> database = std::move(opened).value();
  Result<std::shared_ptr<EventQueue>> events = EventsOf(database);
  if (!events.ok()) return events.status();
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
      tokens, networks, std::make_shared<const PageTokens>(keys->newest().Derive(3, "tarnadmn")),
      *events);
  auto service =
      std::make_shared<SocialService>(std::move(tokens), database, std::move(networks), options);
  std::shared_ptr<events::Deliverer> deliverer;
  if (!options.webhooks.empty()) {
    deliverer = std::make_shared<events::Deliverer>(*events, options.webhooks, options.delivery);
  }
  return SocialServiceParts{
      service,
      service,
      service,
      std::make_shared<EngineOperations>(std::move(database), *events, !options.webhooks.empty()),
      std::move(catalogue),
      std::move(deliverer),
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
  // Opens without creating: creating opens and closes a descriptor of the
  // file, which would drop the locks of a serving host's connections to it.
  Result<std::shared_ptr<StoreEngine>> engine =
      OpenStoreEngine(options.database_path, false, StoreSettingsOf(options));
  if (!engine.ok()) return Status::Unavailable(engine.status().message());
  Result<std::shared_ptr<EventQueue>> events = EventsOf(*engine);
  if (!events.ok()) return Status::Unavailable(events.status().message());
  std::shared_ptr<StoreOperations> store = std::make_shared<EngineOperations>(
      std::move(engine).value(), std::move(events).value(), !options.webhooks.empty());
  return store;
}

}  // namespace tarn::service
