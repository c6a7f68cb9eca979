// A linked account over its whole life against the stand-in network: its
// tokens revoked at the network on unlink (also when the network is down
// then), renewed ahead of expiry with no call from the user, marked when the
// network refuses it, and the network's reasons kept.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "service/store/error_codes.h"
#include "tests/service/service_fixture.h"
#include "tests/service/stand_in_network.h"

namespace tarn::testing {
namespace {

namespace error = service::error;
using service::Revocation;

constexpr unsigned int kUser = 1000;
constexpr const char* kNet = "stand-in";
constexpr const char* kAliceId = "1001";

class AccountLifeTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    std::ofstream(Path("client.secret")) << StandInNetwork::kClientSecret << "\n";
    Json::Value block = network_.NetworkBlock(kNet, "client.secret", 400);
    block["refresh_ahead_seconds"] = 3600;
    Json::Value root(Json::objectValue);
    root["networks"].append(block);
    std::ofstream(Path("networks.json")) << root.toStyledString();
    options_.networks_file = Path("networks.json").string();
    options_.on_revocation = [this](const service::RevocationEvent& event) {
      revocations_.push_back(event.outcome);
    };
    options_.on_refresh = [this](const service::RefreshEvent& event) {
      refreshes_.push_back(event);
    };
    Start();
  }

  // Links alice's account with a fresh token pair, as Token set does.
  void LinkAlice() {
    access_ = network_.IssueAccessToken("alice");
    refresh_ = network_.IssueRefreshToken("alice");
    Json::Value params(Json::objectValue);
    params["social_type"] = kNet;
    params["social_id"] = kAliceId;
    params["access_token"] = access_;
    params["refresh_token"] = refresh_;
    Reply linked = Call("TARN.SocialAccount.Token", 1, "set", params, kUser);
    ASSERT_TRUE(linked.success) << linked.code;
  }

  Reply Unlink() { return DeleteToken(kUser, kNet); }

  Json::Value StatusEntry() {
    Json::Value elements(Json::arrayValue);
    elements[0]["social_type"] = kNet;
    return Status(kUser, elements)[0];
  }

  std::vector<service::AccountSummary> Accounts() {
    Result<std::vector<service::AccountSummary>> out = accounts_->Accounts(kUser);
    EXPECT_TRUE(out.ok());
    return out.ok() ? std::move(out).value() : std::vector<service::AccountSummary>{};
  }

  std::vector<service::UnlinkSummary> Unlinks() {
    Result<std::vector<service::UnlinkSummary>> out = accounts_->RecentUnlinks(kUser, 0);
    EXPECT_TRUE(out.ok());
    return out.ok() ? std::move(out).value() : std::vector<service::UnlinkSummary>{};
  }

  std::string StoredAccessToken() {
    Json::Value token;
    EXPECT_TRUE(backend_->GetToken(ServiceRequest(kUser, kNet), token));
    return token["access_token"].asString();
  }

  // Every byte of the service database, for looking for a token in clear.
  std::string DatabaseBytes() {
    std::ifstream in(Path("service.db"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ifstream wal(Path("service.db-wal"), std::ios::binary);
    bytes.append((std::istreambuf_iterator<char>(wal)), std::istreambuf_iterator<char>());
    return bytes;
  }

  StandInNetwork network_;
  std::string access_, refresh_;
  std::vector<Revocation> revocations_;
  std::vector<service::RefreshEvent> refreshes_;
};

TEST_F(AccountLifeTest, UnlinkRevokesBothTokensAtTheNetwork) {
  LinkAlice();
  ASSERT_TRUE(network_.Accepts(access_) && network_.Accepts(refresh_));
  Reply removed = Unlink();
  EXPECT_EQ(removed.data, "delete success");
  EXPECT_FALSE(network_.Accepts(access_));
  EXPECT_FALSE(network_.Accepts(refresh_));
  EXPECT_TRUE(Accounts().empty());
  ASSERT_EQ(Unlinks().size(), 1u);
  EXPECT_EQ(Unlinks()[0].revocation, Revocation::kRevoked);
  EXPECT_EQ(revocations_, std::vector<Revocation>{Revocation::kRevoked});
  // Nothing is left to try again.
  EXPECT_EQ(maintenance_->RetryRevocations(NowSeconds() + 86400), 0);
}

// A retry round whose store does not answer says so on standard error,
// rather than passing for a round with nothing due.
TEST_F(AccountLifeTest, ARetryRoundThatCannotReadTheStoreSaysSo) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(options_.database_path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE unlinks", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(maintenance_->RetryRevocations(NowSeconds()), 0);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("cannot read the revocations due"), std::string::npos) << said;
}

TEST_F(AccountLifeTest, UnlinkWhileTheNetworkIsDownRevokesOnceItIsBack) {
  LinkAlice();
  network_.Stop();
  Reply removed = Unlink();
  EXPECT_EQ(removed.data, "delete success");  // the local delete does not wait on the network
  EXPECT_TRUE(Accounts().empty());
  EXPECT_EQ(GetToken(kUser, kNet).code, 7003);
  ASSERT_EQ(Unlinks().size(), 1u);
  EXPECT_EQ(Unlinks()[0].revocation, Revocation::kPending);
  // The tokens kept for the revocation are sealed at rest.
  const std::string bytes = DatabaseBytes();
  EXPECT_EQ(bytes.find(access_), std::string::npos);
  EXPECT_EQ(bytes.find(refresh_), std::string::npos);

  // Nothing is due before the retry delay; while the network stays down the
  // revocation stays pending.
  EXPECT_EQ(maintenance_->RetryRevocations(NowSeconds()), 0);
  EXPECT_EQ(maintenance_->RetryRevocations(NowSeconds() + 3600), 1);
  EXPECT_EQ(Unlinks()[0].revocation, Revocation::kPending);

  // A restart of the service keeps it; the network comes back and it lands.
  Start();
  network_.Start();
  EXPECT_TRUE(network_.Accepts(access_) && network_.Accepts(refresh_));
  EXPECT_EQ(maintenance_->RetryRevocations(NowSeconds() + 7200), 1);
  EXPECT_FALSE(network_.Accepts(access_));
  EXPECT_FALSE(network_.Accepts(refresh_));
  EXPECT_EQ(Unlinks()[0].revocation, Revocation::kRevoked);
  EXPECT_EQ(revocations_, (std::vector<Revocation>{Revocation::kPending, Revocation::kPending,
                                                   Revocation::kRevoked}));
  EXPECT_EQ(maintenance_->RetryRevocations(NowSeconds() + 86400), 0);
}

TEST_F(AccountLifeTest, ARevocationThatNeverLandsIsGivenUpAfterADay) {
  LinkAlice();
  network_.Stop();
  Unlink();
  network_.Start();
  EXPECT_EQ(maintenance_->RetryRevocations(NowSeconds() + 2 * 86400), 0);
  EXPECT_EQ(Unlinks()[0].revocation, Revocation::kFailed);
  EXPECT_EQ(revocations_.back(), Revocation::kFailed);
  // A later link and unlink is shown by itself, the newest per network.
  LinkAlice();
  Unlink();
  ASSERT_EQ(Unlinks().size(), 1u);
  EXPECT_EQ(Unlinks()[0].revocation, Revocation::kRevoked);
}

TEST_F(AccountLifeTest, ATokenAboutToExpireIsRenewedWithNoCallFromTheUser) {
  network_.SetTokenLifetime(120);
  LinkAlice();
  // A renewal at call time learns the token's lifetime.
  network_.ExpireTokens("alice");
  ASSERT_EQ(StatusEntry()["social_id"], kAliceId);
  const std::string first = StoredAccessToken();
  const int token_requests = network_.token_requests();

  // Not before half the token's life has passed.
  EXPECT_EQ(maintenance_->RenewExpiring(NowSeconds()), 0);
  EXPECT_EQ(maintenance_->RenewExpiring(NowSeconds() + 61), 1);
  EXPECT_EQ(network_.token_requests(), token_requests + 1);
  const std::string renewed = StoredAccessToken();
  EXPECT_NE(renewed, first);
  ASSERT_FALSE(refreshes_.empty());
  EXPECT_TRUE(refreshes_.back().ahead);
  EXPECT_EQ(refreshes_.back().code, 0);
  // Renewed once: the new token is not due yet.
  EXPECT_EQ(maintenance_->RenewExpiring(NowSeconds() + 30), 0);

  // The user's next call finds a fresh token: it waits on no renewal.
  const int before_call = network_.token_requests();
  EXPECT_EQ(StatusEntry()["social_id"], kAliceId);
  EXPECT_EQ(network_.token_requests(), before_call);
}

TEST_F(AccountLifeTest, ARefusedRefreshMarksTheAccountUntilItIsLinkedAgain) {
  LinkAlice();
  network_.ExpireTokens("alice");
  network_.RevokeRefreshTokens("alice");
  EXPECT_EQ(StatusEntry()["error"], error::kTokenRejected);

  std::vector<service::AccountSummary> marked = Accounts();
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0].social_id, kAliceId);
  EXPECT_EQ(marked[0].name, "Alice Stand-In");
  EXPECT_EQ(marked[0].attention.code, error::kTokenRejected);
  EXPECT_EQ(marked[0].attention.status, 400);
  EXPECT_EQ(marked[0].attention.detail, "invalid_grant");
  // Its owner still reads the record; calls answer at once, without asking
  // the network again.
  EXPECT_EQ(GetToken(kUser, kNet).data["social_id"], kAliceId);
  const int token_requests = network_.token_requests();
  EXPECT_EQ(StatusEntry()["error"], error::kTokenRejected);
  EXPECT_EQ(network_.token_requests(), token_requests);
  ASSERT_FALSE(refreshes_.empty());
  EXPECT_EQ(refreshes_.back().code, error::kTokenRejected);
  EXPECT_EQ(refreshes_.back().status, 400);

  LinkAlice();
  std::vector<service::AccountSummary> relinked = Accounts();
  ASSERT_EQ(relinked.size(), 1u);
  EXPECT_FALSE(relinked[0].attention.needed());
  EXPECT_EQ(StatusEntry()["social_id"], kAliceId);
}

TEST_F(AccountLifeTest, ANetworkThatCannotBeReachedLeavesTheAccountLinked) {
  LinkAlice();
  network_.Stop();
  EXPECT_EQ(StatusEntry()["error"], error::kNetworkUnreachable);
  std::vector<service::AccountSummary> accounts = Accounts();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_FALSE(accounts[0].attention.needed());
  network_.Start();
  EXPECT_EQ(StatusEntry()["social_id"], kAliceId);
}

TEST_F(AccountLifeTest, ARefusalKeepsTheNetworksStatusAndReason) {
  LinkAlice();
  network_.SetFault(StandInNetwork::Fault::kForbidden);
  Json::Value params(Json::objectValue);
  params["social_type"] = kNet;
  Reply friends = Call("TARN.SocialAccount.Friend", 1, "list", params, kUser);
  ASSERT_FALSE(friends.success);
  Json::Value failure = ParseJson(friends.data.asString());
  EXPECT_EQ(failure["error"], error::kNetworkStatus);
  EXPECT_EQ(failure["status"], 403);
  EXPECT_EQ(failure["detail"], "not_friends");
  // A refusal is not a refused token: the account stays linked.
  EXPECT_FALSE(Accounts()[0].attention.needed());
}

}  // namespace
}  // namespace tarn::testing
