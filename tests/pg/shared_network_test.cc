// Several real hosts on one PostgreSQL database in front of a network whose
// refresh tokens are single use and whose replayed refresh token revokes
// the grant: every expiry met by concurrent calls on every host costs one
// token request, no refresh token is presented twice and every call
// succeeds, also in bursts on small hosts with the default settings; a host
// killed while it renews delays the others but does not break the account. A link started on one
// host finishes on another, and its refusals hold across hosts.
#include <gtest/gtest.h>
#include <json/writer.h>
#include <sched.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/host/host_process.h"
#include "tests/pg/pg_server.h"
#include "tests/service/stand_in_network.h"
#include "tests/support/eventually.h"

namespace tarn::pg_test {
namespace {

using host_test::HostProcess;
using host_test::TempDir;
using testing::StandInNetwork;

constexpr const char* kNet = "stand-in";
constexpr int kTimeoutMs = 5000;  // the network's total timeout

class SharedNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    PgServer& server = SharedServer(&error);
    PG_REQUIRE(server);
    ASSERT_EQ(error, "");
    uri_ = FreshDatabase(server, "refresh");
    host_test::AddUser(dir_.path() + "/cli", "alice", "alice-pw", {"--host-db", uri_});
    std::ofstream(dir_.path() + "/client.secret") << StandInNetwork::kClientSecret << "\n";
    Json::Value root(Json::objectValue);
    Json::Value block = network_.NetworkBlock(kNet, "client.secret", kTimeoutMs);
    // Many connections open at once: a connection the stand-in's short
    // listen queue dropped is retried by the kernel after a second.
    block["connect_timeout_ms"] = kTimeoutMs;
    root["networks"].append(block);
    std::ofstream(dir_.path() + "/networks.json")
        << Json::writeString(Json::StreamWriterBuilder(), root);
  }

  // The arguments of one more host on the shared stores, key and networks
  // file. With `defaults`, nothing sizes its pools or shares: it picks them
  // as an operator's host would.
  std::vector<std::string> HostArgs(bool defaults, const std::vector<std::string>& extra = {}) {
    const std::string data = dir_.path() + "/host" + std::to_string(hosts_.size());
    std::vector<std::string> args =
        defaults
            ? std::vector<std::string>{"--data-dir",       data, "--password-hash-cost", "minimum",
                                       "--login-delay-ms", "0"}
            : host_test::TestHostArgs(data);
    args.insert(args.end(), extra.begin(), extra.end());
    for (const std::string& arg :
         {std::string("--host-db"), uri_, std::string("--token-db"), uri_,
          std::string("--token-key-file"), dir_.path() + "/token.key",
          std::string("--networks-file"), dir_.path() + "/networks.json"}) {
      args.push_back(arg);
    }
    if (!defaults) args.insert(args.end(), {"--db-pool-size", "4"});
    return args;
  }

  // Starts `count` more hosts (with `extra` arguments) and links alice's
  // account afresh.
  void StartHosts(int count, const std::vector<std::string>& extra = {}) {
    for (int i = 0; i < count; ++i) {
      hosts_.push_back(std::make_unique<HostProcess>(HostArgs(false, extra)));
      ASSERT_TRUE(hosts_.back()->running()) << hosts_.back()->log();
    }
    LinkAlice();
  }

  // Logs alice in on the first host and links her account with a fresh
  // access and refresh token.
  void LinkAlice() {
    session_ = hosts_[0]->Login("alice", "alice-pw");
    ASSERT_FALSE(session_.empty());
    Json::Value params(Json::objectValue), reply;
    params["social_type"] = kNet;
    params["social_id"] = "1001";
    params["access_token"] = network_.IssueAccessToken("alice");
    params["refresh_token"] = network_.IssueRefreshToken("alice");
    ASSERT_EQ(hosts_[0]->Call(session_, "TARN.SocialAccount.Token", 1, "set", params, &reply), 200);
    ASSERT_TRUE(reply["success"].asBool()) << reply;
  }

  enum class Method { kFriendList, kStatus };

  // `per_host` concurrent calls of `method` on each of `hosts`; the number
  // that succeeded (the others are described in failures_). A `status`
  // succeeds when its entry names the account.
  int CallEverywhere(const std::vector<int>& hosts, int per_host,
                     Method method = Method::kFriendList) {
    std::atomic<int> served{0};
    std::vector<std::thread> callers;
    for (int h : hosts) {
      for (int i = 0; i < per_host; ++i) {
        callers.emplace_back([&, h] {
          Json::Value params(Json::objectValue), reply;
          Json::Value target(Json::objectValue);
          target["social_type"] = kNet;
          int status = 0;
          bool ok = false;
          if (method == Method::kStatus) {
            params["data"].append(target);
            status = hosts_[h]->Call(session_, "TARN.SocialAccount", 1, "status", params, &reply);
            ok = reply["data"]["result"][0]["name"] == "Alice Stand-In";
          } else {
            status =
                hosts_[h]->Call(session_, "TARN.SocialAccount.Friend", 1, "list", target, &reply);
            ok = reply["success"].asBool();
          }
          if (status == 200 && ok) {
            ++served;
          } else {
            std::lock_guard<std::mutex> guard(failures_mutex_);
            failures_ += "host " + std::to_string(h) + ": HTTP " + std::to_string(status) + " " +
                         reply.toStyledString();
          }
        });
      }
    }
    for (std::thread& c : callers) c.join();
    return served.load();
  }

  TempDir dir_;
  std::string uri_;
  StandInNetwork network_;
  std::vector<std::unique_ptr<HostProcess>> hosts_;
  std::string session_;
  std::mutex failures_mutex_;
  std::string failures_;
};

TEST_F(SharedNetwork, EveryExpiryMetOnEveryHostIsRenewedOnce) {
  for (int count : {2, 3}) {
    SCOPED_TRACE(std::to_string(count) + " hosts");
    StartHosts(count - static_cast<int>(hosts_.size()));
    std::vector<int> all;
    for (int h = 0; h < count; ++h) all.push_back(h);
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      network_.ExpireTokens("alice");
      const int before = network_.token_requests();
      EXPECT_EQ(CallEverywhere(all, 3), 3 * count) << failures_;
      EXPECT_EQ(network_.token_requests(), before + 1);
      ASSERT_EQ(network_.refresh_reuses(), 0) << "a refresh token was presented twice";
    }
  }
}

TEST_F(SharedNetwork, AHostKilledWhileRenewingDelaysTheOthersButBreaksNothing) {
  StartHosts(3);
  network_.ExpireTokens("alice");
  network_.HoldTokenRequests(true);
  std::thread doomed([&] { CallEverywhere({0}, 1); });
  test_support::Eventually([&] { return network_.held_token_requests() != 0; },
                           std::chrono::seconds(2));
  ASSERT_EQ(network_.held_token_requests(), 1);
  hosts_[0]->Kill();  // holding the lease, its token request unanswered
  network_.HoldTokenRequests(false);
  doomed.join();
  const int before = network_.token_requests();
  failures_.clear();
  EXPECT_EQ(CallEverywhere({1, 2}, 3), 6) << failures_;
  EXPECT_EQ(network_.token_requests(), before + 1);
  EXPECT_EQ(network_.refresh_reuses(), 0);
}

// The cores this process may run on.
std::vector<int> AllowedCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> cores;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return cores;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (CPU_ISSET(core, &allowed)) cores.push_back(core);
  }
  return cores;
}

// Starts a host with `args` on `cores` only (all when empty), as taskset
// would: the child inherits the spawning thread's affinity.
std::unique_ptr<HostProcess> PinnedHost(const std::vector<std::string>& args,
                                        const std::vector<int>& cores) {
  cpu_set_t before, pinned;
  CPU_ZERO(&pinned);
  for (int core : cores) CPU_SET(core, &pinned);
  const bool pin = !cores.empty() && sched_getaffinity(0, sizeof before, &before) == 0 &&
                   sched_setaffinity(0, sizeof pinned, &pinned) == 0;
  auto host = std::make_unique<HostProcess>(args);
  if (pin) sched_setaffinity(0, sizeof before, &before);
  return host;
}

// Two hosts of two cores each with the default settings, whose pools and
// network shares are what an operator's would be: a burst of calls right
// after the access token expired is served in full with one token request,
// and so is a burst with a fresh token, round after round. The share never
// refuses the token request the calls wait on, and a burst of calls to a
// network that answers quickly waits for places rather than being refused.
TEST_F(SharedNetwork, BurstsOnSmallHostsWithDefaultSettingsAreServedWithOneRefreshEach) {
  const std::vector<int> cores = AllowedCores();
  // Two cores apart for each host where there are four, else the same two.
  std::vector<std::vector<int>> pins(2);
  if (cores.size() >= 4) {
    pins = {{cores[0], cores[1]}, {cores[2], cores[3]}};
  } else if (cores.size() >= 2) {
    pins = {{cores[0], cores[1]}, {cores[0], cores[1]}};
  }
  for (const std::vector<int>& pin : pins) {
    hosts_.push_back(PinnedHost(HostArgs(/*defaults=*/true), pin));
    ASSERT_TRUE(hosts_.back()->running()) << hosts_.back()->log();
  }
  LinkAlice();
  constexpr int kPerHost = 10;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    network_.ExpireTokens("alice");
    int before = network_.token_requests();
    failures_.clear();
    EXPECT_EQ(CallEverywhere({0, 1}, kPerHost, Method::kStatus), 2 * kPerHost) << failures_;
    EXPECT_EQ(network_.token_requests(), before + 1);
    ASSERT_EQ(network_.refresh_reuses(), 0) << "a refresh token was presented twice";

    before = network_.token_requests();
    failures_.clear();
    EXPECT_EQ(CallEverywhere({0, 1}, kPerHost, Method::kStatus), 2 * kPerHost) << failures_;
    EXPECT_EQ(network_.token_requests(), before);
  }
}

// The steps of a link flow as a browser takes them, against any host.
class Browser {
 public:
  explicit Browser(std::string session) : session_(std::move(session)) {}

  // A GET without following redirects: the Location, "" when none. Keeps
  // the binding cookie a host sets, and sends it back unless `forget`.
  std::string Get(int port, const std::string& path, bool forget = false) {
    httplib::Client client("127.0.0.1", port);
    httplib::Headers headers = host_test::Bearer(session_);
    if (!cookie_.empty() && !forget) headers.emplace("Cookie", "tarn_link=" + cookie_);
    auto result = client.Get(path.c_str(), headers);
    if (!result) return "";
    for (const auto& [name, value] : result->headers) {
      if (name == "Set-Cookie" && value.rfind("tarn_link=", 0) == 0) {
        cookie_ = value.substr(10, value.find(';') - 10);
      }
    }
    return result->get_header_value("Location");
  }

  // Starts a link on `port` and consents at the network: the callback's
  // path and query, as the network sends the browser back.
  std::string Consent(int port, const StandInNetwork& network) {
    const std::string authorize = Get(port, "/webapi/link/stand-in/start");
    const std::string base = network.base_url();
    if (authorize.rfind(base, 0) != 0) return "";
    const std::string callback =
        Get(std::stoi(base.substr(base.rfind(':') + 1)), authorize.substr(base.size()));
    const size_t path = callback.find("/webapi/");
    return path == std::string::npos ? "" : callback.substr(path);
  }

  void set_session(std::string session) { session_ = std::move(session); }

 private:
  std::string session_;
  std::string cookie_;
};

TEST_F(SharedNetwork, ALinkStartedOnOneHostFinishesOnAnotherAndItsRefusalsHoldAcrossHosts) {
  StartHosts(2);
  host_test::AddUser(dir_.path() + "/cli", "bob", "bob-pw", {"--host-db", uri_});
  const std::string bob = hosts_[1]->Login("bob", "bob-pw");
  ASSERT_FALSE(bob.empty());
  const int a = hosts_[0]->port();
  const int b = hosts_[1]->port();
  const std::string linked = "/?linked=stand-in";
  const std::string state = "/?link_error=state&social_type=stand-in";
  const std::string session = "/?link_error=session&social_type=stand-in";
  Browser browser(session_);

  // Without the binding cookie the state is refused and not spent; the
  // browser that started it finishes on the other host; a second use fails.
  std::string callback = browser.Consent(a, network_);
  ASSERT_FALSE(callback.empty());
  EXPECT_EQ(browser.Get(b, callback, /*forget=*/true), session);
  EXPECT_EQ(browser.Get(b, callback), linked);
  EXPECT_EQ(browser.Get(a, callback), state);
  EXPECT_EQ(browser.Get(b, callback), state);

  // Another session, with the right browser: refused, and spent.
  callback = browser.Consent(a, network_);
  browser.set_session(bob);
  EXPECT_EQ(browser.Get(b, callback), session);
  browser.set_session(session_);
  EXPECT_EQ(browser.Get(a, callback), state);
  // A state past its lifetime is refused on either engine: see
  // UserStoreEngines.LifetimesRunOnTheStoresClock, on a moved clock.
}

}  // namespace
}  // namespace tarn::pg_test
