// Renewing a stored token on both engines, with several token stores on one
// database standing for several hosts: one token request per expired token
// whoever asks, failures the network gave shared by everyone who waited (a
// refusal on the caller's own host never), a refusal remembered and marked
// the same whoever ran first, and a lease left by a dead holder that delays
// only its own record.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "service/store/error_codes.h"
#include "service/store/store_engine.h"
#include "service/store/token_cipher.h"
#include "service/store/token_refresh.h"
#include "service/store/token_store.h"
#include "tests/pg/engine_fixture.h"

namespace tarn::pg_test {
namespace {

using service::IssuedTokens;
using service::RefreshPolicy;
using service::Renewal;
using service::TokenRecord;
using service::TokenRefresher;
namespace error = service::error;

// One host's view of the shared database: its own engine (and connections)
// and its own refresher.
struct Host {
  std::shared_ptr<service::TokenStore> store;
  std::unique_ptr<TokenRefresher> refresher;
};

// A token endpoint whose refresh tokens are single use: "rt-N" gives
// "at-N+1"/"rt-N+1" once.
class Endpoint {
 public:
  service::RefreshAnswer Refresh(const std::string& refresh_token) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    if (not_sent.exchange(false)) {
      // Refused on the caller's host before it left.
      service::RefreshAnswer local(
          Status::Unavailable("out of time").WithNumber(error::kNetworkTimeout));
      local.sent = false;
      return local;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    ++requests;
    if (fail_with != 0) {
      service::RefreshAnswer failed(
          Status::Unavailable("the endpoint fails").WithNumber(fail_with));
      if (fail_with == error::kTokenRejected) failed.cause = {fail_with, 400, "invalid_grant"};
      return failed;
    }
    if (!spent_.insert(refresh_token).second) {
      ++reuses;
      return Result<IssuedTokens>(
          Status::InvalidArgument("the refresh token was spent").WithNumber(error::kTokenRejected));
    }
    const int n = std::stoi(refresh_token.substr(3)) + 1;
    IssuedTokens issued;
    issued.access_token = "at-" + std::to_string(n);
    issued.refresh_token = "rt-" + std::to_string(n);
    return Result<IssuedTokens>(std::move(issued));
  }
  service::RefreshCall Call() {
    return [this](const std::string& token) { return Refresh(token); };
  }

  std::atomic<int> requests{0};
  std::atomic<int> reuses{0};
  std::atomic<int> fail_with{0};
  // The next token request is refused before it leaves the host.
  std::atomic<bool> not_sent{false};
  int delay_ms = 30;

 private:
  std::mutex mutex_;
  std::set<std::string> spent_;
};

class TokenRefreshEngines : public EngineTest {
 protected:
  // `count` hosts on one new database; the last seals with the key in
  // `last_key`, the others with the one in "token.key".
  std::vector<Host> Hosts(int count, const char* last_key = "token.key") {
    const std::string database = NewDatabase();
    std::vector<Host> hosts;
    for (int i = 0; i < count; ++i) {
      const char* key_file = i + 1 == count ? last_key : "token.key";
      auto keys = service::KeyRing::Load(Path(key_file).string(), "TARN_TEST_UNSET_KEY").value();
      Host host;
      host.store = std::make_shared<service::TokenStore>(
          service::OpenStoreEngine(database, true, {}).value(), keys);
      host.refresher = std::make_unique<TokenRefresher>(host.store);
      hosts.push_back(std::move(host));
    }
    return hosts;
  }

  static void Link(Host& host, unsigned int uid, int n, const std::string& id = "acct-1") {
    TokenRecord record;
    record.social_type = "net";
    record.social_id = id;
    record.access_token = "at-" + std::to_string(n);
    record.refresh_token = "rt-" + std::to_string(n);
    ASSERT_TRUE(host.store->Save(uid, record).ok());
  }

  // `threads` concurrent renewals on every host of a token seen as
  // `seen`; their outcomes.
  static std::vector<Renewal> RenewEverywhere(std::vector<Host>& hosts, unsigned int uid,
                                              const std::string& seen, Endpoint& endpoint,
                                              const RefreshPolicy& policy, int threads,
                                              const service::Attention& refused = {}) {
    std::vector<Renewal> outcomes(hosts.size() * threads);
    std::vector<std::thread> callers;
    for (size_t h = 0; h < hosts.size(); ++h) {
      for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, h, t] {
          outcomes[h * threads + t] = hosts[h].refresher->Renew(uid, "net", "acct-1", seen,
                                                                endpoint.Call(), policy, refused);
        });
      }
    }
    for (std::thread& c : callers) c.join();
    return outcomes;
  }
};

TEST_P(TokenRefreshEngines, ConcurrentRenewalsOnEveryHostMakeOneTokenRequestPerExpiry) {
  for (int host_count : {2, 3}) {
    SCOPED_TRACE(std::to_string(host_count) + " hosts");
    std::vector<Host> hosts = Hosts(host_count);
    Endpoint endpoint;
    Link(hosts[0], 7, 0);
    for (int round = 0; round < 8; ++round) {
      const std::string seen = "at-" + std::to_string(round);
      std::vector<Renewal> outcomes = RenewEverywhere(hosts, 7, seen, endpoint, {}, 4);
      for (const Renewal& r : outcomes) {
        ASSERT_EQ(r.error, 0);
        EXPECT_EQ(r.record.access_token, "at-" + std::to_string(round + 1));
      }
      EXPECT_EQ(endpoint.requests.load(), round + 1);
    }
    EXPECT_EQ(endpoint.reuses.load(), 0);
    Result<TokenRecord> stored = hosts[1].store->Get(7, "net");
    ASSERT_TRUE(stored.ok()) << stored.status().ToString();
    EXPECT_EQ(stored->access_token, "at-8");
    EXPECT_EQ(stored->refresh_token, "rt-8");
  }
}

TEST_P(TokenRefreshEngines, WaitersShareAFailureAndARefusalIsRemembered) {
  std::vector<Host> hosts = Hosts(2);
  Endpoint endpoint;
  endpoint.delay_ms = 100;
  endpoint.fail_with = error::kNetworkTimeout;
  Link(hosts[0], 7, 0);
  for (const Renewal& r : RenewEverywhere(hosts, 7, "at-0", endpoint, {}, 3)) {
    EXPECT_EQ(r.error, error::kNetworkTimeout);
  }
  EXPECT_EQ(endpoint.requests.load(), 1);

  // A refused refresh token: the calls that follow, on either host, are
  // answered from what the first learnt.
  Link(hosts[0], 7, 10);
  endpoint.fail_with = error::kTokenRejected;
  endpoint.delay_ms = 0;
  for (int i = 0; i < 6; ++i) {
    Renewal r = hosts[i % 2].refresher->Renew(7, "net", "acct-1", "at-10", endpoint.Call(), {});
    EXPECT_EQ(r.error, error::kTokenRejected) << i;
  }
  EXPECT_EQ(endpoint.requests.load(), 2);

  // Linking again starts afresh.
  Link(hosts[1], 7, 20);
  endpoint.fail_with = 0;
  Renewal r = hosts[0].refresher->Renew(7, "net", "acct-1", "at-20", endpoint.Call(), {});
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.record.access_token, "at-21");
}

// A token request refused on its host before it left is that caller's
// failure alone: the callers waiting on it, on its host and on the other,
// are not given it, and the next attempt makes the one token request.
TEST_P(TokenRefreshEngines, ARequestThatNeverLeftTheHostIsNeitherSharedNorRecorded) {
  std::vector<Host> hosts = Hosts(2);
  Endpoint endpoint;
  endpoint.delay_ms = 50;  // the others wait on it
  endpoint.not_sent = true;
  Link(hosts[0], 7, 0);
  int failed = 0;
  for (const Renewal& r : RenewEverywhere(hosts, 7, "at-0", endpoint, {}, 3)) {
    if (r.error == 0) {
      EXPECT_EQ(r.record.access_token, "at-1");
    } else {
      ++failed;
      EXPECT_EQ(r.error, error::kNetworkTimeout);
      EXPECT_TRUE(r.not_sent);
    }
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(endpoint.requests.load(), 1);
  EXPECT_EQ(endpoint.reuses.load(), 0);
  Result<TokenRecord> stored = hosts[1].store->Get(7, "net");
  ASSERT_TRUE(stored.ok()) << stored.status().ToString();
  EXPECT_EQ(stored->refresh_token, "rt-1");
  EXPECT_FALSE(stored->attention.needed());
}

// A refused refresh marks the record with the token endpoint's answer, or,
// when there was no refresh token to send, with the refusal the callers met:
// the same whichever caller on whichever host ran first.
TEST_P(TokenRefreshEngines, ARefusalIsMarkedWithTheAnswerThatEndedIt) {
  const service::Attention call_refused{error::kTokenRejected, 401, "invalid_token"};
  struct Case {
    const char* what;
    bool refresh_token;
    int status;
    const char* detail;
  } cases[] = {
      {"the refresh token refused", true, 400, "invalid_grant"},
      {"no refresh token stored", false, 401, "invalid_token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Host> hosts = Hosts(2);
    Endpoint endpoint;
    endpoint.fail_with = error::kTokenRejected;
    Link(hosts[0], 7, 0);
    if (!c.refresh_token) {
      Result<TokenRecord> linked = hosts[0].store->Get(7, "net");
      ASSERT_TRUE(linked.ok());
      linked->refresh_token.clear();
      ASSERT_TRUE(hosts[0].store->Save(7, *linked).ok());
    }
    for (const Renewal& r : RenewEverywhere(hosts, 7, "at-0", endpoint, {}, 3, call_refused)) {
      EXPECT_EQ(r.error, error::kTokenRejected);
    }
    EXPECT_EQ(endpoint.requests.load(), c.refresh_token ? 1 : 0);
    Result<TokenRecord> stored = hosts[1].store->Get(7, "net");
    ASSERT_TRUE(stored.ok()) << stored.status().ToString();
    EXPECT_EQ(stored->attention.code, error::kTokenRejected);
    EXPECT_EQ(stored->attention.status, c.status);
    EXPECT_EQ(stored->attention.detail, c.detail);
  }
}

TEST_P(TokenRefreshEngines, ALeaseLeftByADeadHolderDelaysOnlyItsOwnRecord) {
  std::vector<Host> hosts = Hosts(2);
  Endpoint endpoint;
  Link(hosts[0], 7, 0);
  Link(hosts[0], 8, 100);
  RefreshPolicy policy;
  policy.lease_ms = 1000;  // long enough for a loaded machine: waiters give up at twice this
  // A host takes the lease of user 7 and dies with it.
  Result<service::ClaimedToken> dead =
      hosts[0].store->ClaimRefresh(7, "net", "dead-host", policy.lease_ms);
  ASSERT_TRUE(dead.ok()) << dead.status().ToString();
  ASSERT_TRUE(dead->claim.taken);

  // Another user's record is renewed while that lease still holds.
  Renewal other = hosts[1].refresher->Renew(8, "net", "acct-1", "at-100", endpoint.Call(), policy);
  ASSERT_EQ(other.error, 0);
  Result<service::ClaimedToken> probe =
      hosts[1].store->ClaimRefresh(7, "net", "probe", policy.lease_ms);
  ASSERT_TRUE(probe.ok()) << probe.status().ToString();
  EXPECT_FALSE(probe->claim.taken) << "the dead holder's lease ended before its bound";

  // Callers for user 7 proceed once it runs out: one token request.
  for (const Renewal& r : RenewEverywhere(hosts, 7, "at-0", endpoint, policy, 3)) {
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.record.access_token, "at-1");
  }
  EXPECT_EQ(endpoint.requests.load(), 2);
  EXPECT_EQ(endpoint.reuses.load(), 0);
}

TEST_P(TokenRefreshEngines, AnswersWithoutATokenRequestWhenTheStoredRecordMovedOn) {
  std::vector<Host> hosts = Hosts(1);
  Endpoint endpoint;
  Link(hosts[0], 7, 5);
  struct Case {
    const char* what;
    const char* seen;
    const char* account;
    int error;
  } cases[] = {
      {"renewed since it was read", "at-4", "acct-1", 0},
      {"linked to another account", "at-5", "acct-2", error::kTokenRejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Renewal r = hosts[0].refresher->Renew(7, "net", c.account, c.seen, endpoint.Call(), {});
    EXPECT_EQ(r.error, c.error);
    if (c.error == 0) {
      EXPECT_EQ(r.record.access_token, "at-5");
    }
  }
  Renewal gone = hosts[0].refresher->Renew(9, "net", "acct-1", "at-0", endpoint.Call(), {});
  EXPECT_EQ(gone.error, error::kNotLinked);
  EXPECT_EQ(endpoint.requests.load(), 0);
}

// A record that does not open under the renewing host's keys is answered as
// unreadable without asking the network, and leaves its lease free for a
// host that holds the key.
TEST_P(TokenRefreshEngines, AnUnreadableRecordAsksNothingAndFreesItsLease) {
  std::vector<Host> hosts = Hosts(2, "other.key");
  Endpoint endpoint;
  Link(hosts[0], 7, 0);
  Renewal stranger = hosts[1].refresher->Renew(7, "net", "acct-1", "at-0", endpoint.Call(), {});
  EXPECT_EQ(stranger.error, error::kTokenUnreadable);
  EXPECT_EQ(endpoint.requests.load(), 0);
  Result<service::ClaimedToken> owner = hosts[0].store->ClaimRefresh(7, "net", "owner", 1000);
  ASSERT_TRUE(owner.ok()) << owner.status().ToString();
  EXPECT_TRUE(owner->claim.taken) << "the lease was left held";
  EXPECT_EQ(owner->record.access_token, "at-0");
}

INSTANTIATE_TEST_SUITE_P(Both, TokenRefreshEngines,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgres), EngineName);

}  // namespace
}  // namespace tarn::pg_test
