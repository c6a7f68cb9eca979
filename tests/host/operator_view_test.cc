// The operator's view through the real host, module and service against the
// stand-in network: refused to everyone but operators, a user's accounts as
// the user sees them, an operator's unlink revoked at the network and
// audited on both trails, and a dead event counted and sent again.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/host_process.h"
#include "tests/service/stand_in_network.h"
#include "tests/support/eventually.h"

namespace tarn::host_test {
namespace {

using testing::StandInNetwork;

constexpr const char* kNet = "stand-in";
constexpr const char* kAlicePassword = "alice-operator-view-password";
constexpr const char* kOlgaPassword = "olga-operator-view-password";

class OperatorViewTest : public ::testing::Test {
 protected:
  // The order matters: the users, the secret and the networks file have to be in the data
  // directory before the host starts, and the host has to be up before anyone can log in.
  void SetUp() override {
    AddUser(data_.path(), "alice", kAlicePassword);
    AddUser(data_.path(), "olga", kOlgaPassword, {"--operator"});
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file, so the host started below finds it whole. The same holds for networks.json.
    std::ofstream(data_.path() + "/client.secret") << StandInNetwork::kClientSecret << "\n";
    Json::Value root(Json::objectValue);
    root["networks"].append(network_.NetworkBlock(kNet, "client.secret", 1000));
    std::ofstream(data_.path() + "/networks.json") << root.toStyledString();
    std::vector<std::string> args = TestHostArgs(data_.path());
    args.insert(args.end(), {"--networks-file", data_.path() + "/networks.json"});
    host_ = std::make_unique<HostProcess>(args);
    ASSERT_TRUE(host_->running()) << host_->log();
    alice_ = host_->Login("alice", kAlicePassword);
    olga_ = host_->Login("olga", kOlgaPassword);
    // An empty token would make later calls fail as 401, as if nobody had logged in, so the test
    // stops here instead.
    ASSERT_FALSE(alice_.empty());
    ASSERT_FALSE(olga_.empty());
    // This token stays valid at the network until it is revoked or expired, so the tests ask
    // network_.Accepts(access_) to learn whether an unlink really reached the network.
    access_ = network_.IssueAccessToken("alice");
    Json::Value params(Json::objectValue);
    params["social_type"] = kNet;
    params["social_id"] = "1001";
    // Only an access token is linked, with no refresh token. The summary test depends on this:
    // once the token expires, alice's account cannot be renewed.
    params["access_token"] = access_;
    Json::Value reply;
    ASSERT_EQ(host_->Call(alice_, "TARN.SocialAccount.Token", 1, "set", params, &reply), 200);
    ASSERT_EQ(reply["success"], true) << reply;
  }

  // GoogleTest runs this even when SetUp stopped early, so host_ may still be null. A host that
  // does not exit with 0 fails the test, whatever its body found.
  void TearDown() override {
    if (host_) {
      EXPECT_EQ(host_->Stop(), 0) << host_->log();
    }
  }

  // The HTTP status of `method` on `path` as `token`'s user; the reply in
  // `*reply`.
  int Ask(const std::string& method, const std::string& path, const std::string& token,
          const std::string& body, Json::Value* reply) const {
    // The body is dropped for a GET. An empty token is passed on like any other; the refusal test
    // uses it to stand for a caller who has not logged in.
    return method == "GET" ? host_->Get(path, Bearer(token), reply)
                           : host_->Post(path, body, Bearer(token), reply);
  }

  // Runs the audit command as a separate process on the data directory, while the host may still
  // be running, and returns one JSON text for each line of output.
  std::vector<std::string> AuditRows() const {
    RunResult audit = RunHost({"user", "audit", "--json", "--data-dir", data_.path()});
    // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
    // function that returns one. After a failure the caller gets whatever rows were printed.
    EXPECT_EQ(audit.exit_code, 0) << audit.err;
    std::vector<std::string> rows;
    std::istringstream lines(audit.out);
    for (std::string row; std::getline(lines, row);) rows.push_back(row);
    return rows;
  }

  // Members are destroyed in reverse order, so the host goes first, then its data directory, then
  // the network it talks to. Keep host_ below the other two.
  StandInNetwork network_;
  TempDir data_;
  std::unique_ptr<HostProcess> host_;
  std::string alice_;
  std::string olga_;
  std::string access_;
};

// Plain string pointers keep this a literal type, so the table below can be constexpr. The body is
// empty for a GET.
struct Endpoint {
  const char* method;
  const char* path;
  const char* body;
};

// Every operator route, and paths under /webapi/admin/ that no route serves:
// none tells a user who is not an operator what is there.
constexpr Endpoint kOperatorEndpoints[] = {
    {"GET", "/webapi/admin/summary", ""},
    {"GET", "/webapi/admin/attention", ""},
    {"GET", "/webapi/admin/revocations", ""},
    {"GET", "/webapi/admin/users/alice/accounts", ""},
    {"GET", "/webapi/admin/users/olga/accounts", ""},
    {"POST", "/webapi/admin/unlink", R"({"user":"alice","social_type":"stand-in"})"},
    {"POST", "/webapi/admin/retry", R"({"unlink":1})"},
    {"POST", "/webapi/admin/retry", R"({"event_id":"msg_0"})"},
    {"GET", "/webapi/admin/no-such-screen", ""},
};

// Each endpoint is asked twice: by alice, logged in but no operator (403, code 8017), and with an
// empty token (401, code 8005). The path that no route serves has to give the same answers; a 404
// there would tell the two kinds of path apart.
TEST_F(OperatorViewTest, EveryOperatorEndpointRefusesOthers) {
  for (const Endpoint& endpoint : kOperatorEndpoints) {
    SCOPED_TRACE(std::string(endpoint.method) + " " + endpoint.path);
    Json::Value reply;
    EXPECT_EQ(Ask(endpoint.method, endpoint.path, alice_, endpoint.body, &reply), 403);
    EXPECT_EQ(reply["error"]["code"], 8017) << reply;
    EXPECT_EQ(Ask(endpoint.method, endpoint.path, "", endpoint.body, &reply), 401);
    EXPECT_EQ(reply["error"]["code"], 8005) << reply;
  }
  // The refused unlink changed nothing.
  EXPECT_TRUE(network_.Accepts(access_));

  // The role is read on each call: taken away, it holds no longer, also for
  // a session started while it held.
  Json::Value reply;
  // Shows that olga's session works before the role goes, so the 403 below can only come from the
  // revoke.
  ASSERT_EQ(Ask("GET", "/webapi/admin/users/alice/accounts", olga_, "", &reply), 200) << reply;
  // The role is taken away by another process while the host keeps running. A host that had stored
  // the role with the session would still answer 200 to the same token below.
  ASSERT_EQ(RunHost({"user", "revoke", "olga", "operator", "--data-dir", data_.path()}).exit_code,
            0);
  EXPECT_EQ(Ask("GET", "/webapi/admin/users/alice/accounts", olga_, "", &reply), 403);
  EXPECT_EQ(reply["error"]["code"], 8017) << reply;
}

TEST_F(OperatorViewTest, AnOperatorSeesTheSummaryAndTheLists) {
  Json::Value reply;
  ASSERT_EQ(Ask("GET", "/webapi/admin/summary", olga_, "", &reply), 200) << reply;
  // This refers into reply, so it must not be used once a later call fills reply again.
  const Json::Value& networks = reply["data"]["networks"];
  ASSERT_EQ(networks.size(), 1u) << reply;  // the one configured
  EXPECT_EQ(networks[0]["social_type"], kNet);
  EXPECT_EQ(networks[0]["linked"], 1) << reply;
  EXPECT_EQ(networks[0]["deliveries"]["dead"], 0) << reply;
  // Olga's own account is renewed when its token expires, and counted; the
  // network refuses alice's, which has no refresh token: she needs
  // attention, by name.
  Json::Value link(Json::objectValue);
  link["social_type"] = kNet;
  link["social_id"] = "1002";
  // Olga's link belongs to the network's user bob and has a refresh token as well, unlike alice's.
  // That difference decides which of the two recovers after both expire.
  link["access_token"] = network_.IssueAccessToken("bob");  // the network's user
  link["refresh_token"] = network_.IssueRefreshToken("bob");
  ASSERT_EQ(host_->Call(olga_, "TARN.SocialAccount.Token", 1, "set", link, &reply), 200);
  network_.ExpireTokens("bob");
  network_.ExpireTokens("alice");
  Json::Value params(Json::objectValue);
  // Indexing a null Json::Value creates what is missing, so this line makes the array, its first
  // object and the field.
  params["data"][0]["social_type"] = kNet;
  // The status call is what makes the host use the expired token. Olga's is renewed on the way, so
  // her result has no error; the same call for alice below leaves her account needing attention.
  ASSERT_EQ(host_->Call(olga_, "TARN.SocialAccount", 1, "status", params, &reply), 200);
  EXPECT_FALSE(reply["data"]["result"][0].isMember("error")) << reply;
  ASSERT_EQ(host_->Call(alice_, "TARN.SocialAccount", 1, "status", params, &reply), 200);
  ASSERT_EQ(Ask("GET", "/webapi/admin/summary", olga_, "", &reply), 200) << reply;
  const Json::Value& counted = reply["data"]["networks"][0];
  // Two links, alice's from SetUp and olga's. One needs attention (alice's) and one refresh went
  // well (olga's).
  EXPECT_EQ(counted["linked"], 2) << reply;
  EXPECT_EQ(counted["needs_attention"], 1) << reply;
  EXPECT_EQ(counted["refreshes"]["hour"]["ok"], 1) << reply;
  EXPECT_EQ(counted["refreshes"]["day"]["ok"], 1) << reply;
  ASSERT_EQ(counted["refreshes"]["hours"].size(), 24u) << reply;
  // The renewal happened moments ago, so it counts in the hour, in the day and in the last of the
  // 24 hourly entries, index 23.
  EXPECT_EQ(counted["refreshes"]["hours"][23]["ok"], 1) << reply;
  ASSERT_EQ(Ask("GET", "/webapi/admin/attention?user=alice&limit=1", olga_, "", &reply), 200);
  ASSERT_EQ(reply["data"]["entries"].size(), 1u) << reply;
  EXPECT_EQ(reply["data"]["entries"][0]["user"], "alice");
  EXPECT_EQ(reply["data"]["entries"][0]["social_type"], kNet);
  EXPECT_EQ(reply["data"]["entries"][0]["reason"]["code"], 6105) << reply;
  // An empty cursor means no further page, even though the page was filled to its limit of 1.
  EXPECT_EQ(reply["data"]["next"], "");

  // What the lists refuse.
  for (const char* path :
       {"/webapi/admin/attention?cursor=c.forged", "/webapi/admin/revocations?limit=0",
        "/webapi/admin/attention?limit=x"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Ask("GET", path, olga_, "", &reply), 400);
    EXPECT_EQ(reply["error"]["code"], 8000) << reply;
  }
  // An unknown user is an error of its own and not an empty list.
  EXPECT_EQ(Ask("GET", "/webapi/admin/revocations?user=nobody", olga_, "", &reply), 404);
}

TEST_F(OperatorViewTest, AnOperatorSeesAUsersAccountsAsTheUserDoes) {
  Json::Value own;
  ASSERT_EQ(host_->Get("/webapi/accounts", Bearer(alice_), &own), 200);
  Json::Value seen;
  ASSERT_EQ(Ask("GET", "/webapi/admin/users/alice/accounts", olga_, "", &seen), 200) << seen;
  // The whole replies are compared, so a field added to or left out of only one of the two routes
  // fails here.
  EXPECT_EQ(seen, own);
  // Without this, two equally empty lists would pass the comparison above.
  ASSERT_EQ(seen["data"]["accounts"].size(), 1u) << seen;
  EXPECT_EQ(Ask("GET", "/webapi/admin/users/nobody/accounts", olga_, "", &seen), 404);
}

TEST_F(OperatorViewTest, AnOperatorsUnlinkIsRevokedAtTheNetworkAndAudited) {
  Json::Value reply;
  ASSERT_EQ(Ask("POST", "/webapi/admin/unlink", olga_,
                R"({"user":"alice","social_type":"stand-in"})", &reply),
            200)
      << reply;
  // Checked at once, without waiting: the revocation has to be done by the time the unlink is
  // answered.
  EXPECT_FALSE(network_.Accepts(access_));
  Json::Value view;
  ASSERT_EQ(host_->Get("/webapi/accounts", Bearer(alice_), &view), 200);
  // The account moves from one list to the other: gone from the linked ones, and kept among the
  // unlinked ones with the outcome of its revocation.
  EXPECT_EQ(view["data"]["accounts"].size(), 0u) << view;
  ASSERT_EQ(view["data"]["unlinked"].size(), 1u) << view;
  EXPECT_EQ(view["data"]["unlinked"][0]["revocation"], "revoked");

  // Nothing left to unlink; a body of the wrong shape.
  EXPECT_EQ(Ask("POST", "/webapi/admin/unlink", olga_,
                R"({"user":"alice","social_type":"stand-in"})", &reply),
            404);
  EXPECT_EQ(Ask("POST", "/webapi/admin/unlink", olga_, R"({"user":"alice"})", &reply), 400);

  // The account trail names alice, changed by an operator; the host's row
  // names olga; both carry the request's id.
  std::string removed_id;
  std::string operator_id;
  for (const std::string& row : AuditRows()) {
    Json::Value parsed;
    std::istringstream(row) >> parsed;
    // Asking for success keeps out rows from the two refused requests above, whose ids would not
    // match.
    if (parsed["action"] == "token_purge" && parsed["user"] == "alice" &&
        parsed["client"] == "operator" && parsed["outcome"] == "success") {
      removed_id = parsed["request_id"].asString();
    }
    if (parsed["action"] == "operator_unlink" && parsed["user"] == "olga" &&
        parsed["network"] == kNet && parsed["outcome"] == "success") {
      operator_id = parsed["request_id"].asString();
    }
  }
  // If neither row were found, both ids would be empty and the comparison below would pass, so
  // this check has to stay.
  EXPECT_FALSE(removed_id.empty());
  EXPECT_EQ(removed_id, operator_id);
}

// With webhooks on, the operator's unlink writes its events with it: the
// account's unlink and the network's answer to the revocation. The endpoint
// (port 1 of loopback) refuses every attempt, so they stay pending.
TEST_F(OperatorViewTest, AnOperatorsUnlinkWritesItsEvents) {
  // The new host is constructed before the assignment destroys the old one. Without this stop, two
  // hosts would run on one data directory for a while.
  ASSERT_EQ(host_->Stop(), 0) << host_->log();
  std::ofstream(data_.path() + "/hook.secret")
      << "whsec_MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\n";
  std::vector<std::string> args = TestHostArgs(data_.path());
  args.insert(args.end(), {"--networks-file", data_.path() + "/networks.json", "--webhook-url",
                           "http://127.0.0.1:1/hook", "--webhook-secret-file",
                           data_.path() + "/hook.secret", "--webhook-allow-private", "on"});
  host_ = std::make_unique<HostProcess>(args);
  ASSERT_TRUE(host_->running()) << host_->log();
  // A fresh login on the new host; this token is used below in place of olga_ from SetUp.
  const std::string olga = host_->Login("olga", kOlgaPassword);
  Json::Value reply;
  ASSERT_EQ(Ask("POST", "/webapi/admin/unlink", olga,
                R"({"user":"alice","social_type":"stand-in"})", &reply),
            200)
      << reply;
  EXPECT_FALSE(network_.Accepts(access_));
  RunResult listed = RunHost({"events", "list", "--data-dir", data_.path()});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  std::vector<std::string> types;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    // id, state, attempts, type, uid, network, ...
    std::vector<std::string> fields;
    std::istringstream row(line);
    for (std::string field; std::getline(row, field, '\t');) fields.push_back(field);
    // Guards fields[3] and fields[5], which would otherwise read past the end of a short line.
    ASSERT_GE(fields.size(), 6u) << line;
    EXPECT_EQ(fields[5], kNet) << line;
    types.push_back(fields[3]);
  }
  // Compares number and order as well: the unlink comes before its revocation. The link made in
  // SetUp adds no event here, since that host ran without webhooks.
  EXPECT_EQ(types, (std::vector<std::string>{"account.unlinked", "account.revocation"}))
      << listed.out;
}

TEST_F(OperatorViewTest, AnOperatorRetriesAPendingRevocation) {
  // With the network down the unlink still answers 200; the account is unlinked for the user and
  // only the revocation is left pending.
  network_.Stop();
  Json::Value reply;
  ASSERT_EQ(Ask("POST", "/webapi/admin/unlink", olga_,
                R"({"user":"alice","social_type":"stand-in"})", &reply),
            200)
      << reply;
  ASSERT_EQ(Ask("GET", "/webapi/admin/revocations?user=alice", olga_, "", &reply), 200);
  ASSERT_EQ(reply["data"]["entries"].size(), 1u) << reply;
  EXPECT_EQ(reply["data"]["entries"][0]["revocation"], "pending") << reply;
  const std::string id = reply["data"]["entries"][0]["id"].asString();
  network_.Start();
  // The token survived the unlink, so its refusal further down is the work of the retry.
  EXPECT_TRUE(network_.Accepts(access_));

  // The id is put in without quotes, so it goes out as a number: an id of 7 gives {"unlink":7}.
  // The same field as a string is refused with 400 at the end of this test.
  const std::string body = R"({"unlink":)" + id + "}";
  ASSERT_EQ(Ask("POST", "/webapi/admin/retry", olga_, body, &reply), 200) << reply;
  EXPECT_EQ(reply["data"]["revocation"], "revoked") << reply;
  EXPECT_FALSE(network_.Accepts(access_));
  ASSERT_EQ(Ask("GET", "/webapi/admin/revocations", olga_, "", &reply), 200);
  // A settled revocation leaves the list, which holds only those still open.
  EXPECT_EQ(reply["data"]["entries"].size(), 0u) << reply;
  // Settled, it is not sent again; an unknown unlink; a body of another shape.
  EXPECT_EQ(Ask("POST", "/webapi/admin/retry", olga_, body, &reply), 400);
  EXPECT_EQ(Ask("POST", "/webapi/admin/retry", olga_, R"({"unlink":999999})", &reply), 404);
  EXPECT_EQ(Ask("POST", "/webapi/admin/retry", olga_, R"({"unlink":"1"})", &reply), 400);
}

// A change's event, written by a host whose endpoint never answers and
// given up a second after; then, on a host without webhooks (so nothing
// delivers it meanwhile), counted on its network and sent again.
TEST_F(OperatorViewTest, AnOperatorSendsADeadEventAgain) {
  ASSERT_EQ(host_->Stop(), 0) << host_->log();
  std::ofstream(data_.path() + "/hook.secret")
      << "whsec_MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=\n";
  std::vector<std::string> args = TestHostArgs(data_.path());
  // Kept apart so that both hosts get the same networks: hooked adds the webhook options to them,
  // while args stays without and starts the second host.
  const std::vector<std::string> networks{"--networks-file", data_.path() + "/networks.json"};
  args.insert(args.end(), networks.begin(), networks.end());
  std::vector<std::string> hooked = args;
  // Port 1 of loopback: every attempt is refused.
  hooked.insert(hooked.end(), {"--webhook-url", "http://127.0.0.1:1/hook", "--webhook-secret-file",
                               data_.path() + "/hook.secret", "--webhook-allow-private", "on",
                               "--webhook-retry-period", "1", "--webhook-first-retry-ms", "10"});
  host_ = std::make_unique<HostProcess>(hooked);
  ASSERT_TRUE(host_->running()) << host_->log();
  const std::string alice = host_->Login("alice", kAlicePassword);
  Json::Value params(Json::objectValue);
  params["social_type"] = kNet;
  params["social_id"] = "1001";
  params["access_token"] = access_;
  Json::Value reply;
  // The same link as in SetUp, set again because this host has webhooks on and so writes an event
  // for the change.
  ASSERT_EQ(host_->Call(alice, "TARN.SocialAccount.Token", 1, "set", params, &reply), 200);
  ASSERT_EQ(reply["success"], true) << reply;
  std::string dead;
  // Polls until the event is given up. The id is the text before the first tab; with no output,
  // find gives npos, the id stays empty and the polling goes on.
  ASSERT_TRUE(test_support::Eventually([&] {
    RunResult listed = RunHost({"events", "list", "--dead", "--data-dir", data_.path()});
    dead = listed.out.substr(0, listed.out.find('\t'));
    return listed.exit_code == 0 && !dead.empty();
  })) << host_->log();
  ASSERT_EQ(host_->Stop(), 0) << host_->log();
  host_ = std::make_unique<HostProcess>(args);
  ASSERT_TRUE(host_->running()) << host_->log();
  const std::string olga = host_->Login("olga", kOlgaPassword);

  ASSERT_EQ(Ask("GET", "/webapi/admin/summary", olga, "", &reply), 200) << reply;
  // The starting point for the retry: 0 pending and 1 dead here, 1 pending and 0 dead after it.
  EXPECT_EQ(reply["data"]["networks"][0]["deliveries"]["pending"], 0) << reply;
  EXPECT_EQ(reply["data"]["networks"][0]["deliveries"]["dead"], 1) << reply;
  const std::string body = R"({"event_id":")" + dead + R"("})";
  ASSERT_EQ(Ask("POST", "/webapi/admin/retry", olga, body, &reply), 200) << reply;
  EXPECT_EQ(reply["data"]["event_id"], dead) << reply;
  EXPECT_EQ(reply["data"]["state"], "pending") << reply;
  ASSERT_EQ(Ask("GET", "/webapi/admin/summary", olga, "", &reply), 200) << reply;
  EXPECT_EQ(reply["data"]["networks"][0]["deliveries"]["pending"], 1) << reply;
  EXPECT_EQ(reply["data"]["networks"][0]["deliveries"]["dead"], 0) << reply;
  RunResult pending = RunHost({"events", "list", "--pending", "--data-dir", data_.path()});
  // The id is the same as before, so the retry revives the event itself and does not write a copy
  // under a new id.
  EXPECT_EQ(pending.out.substr(0, pending.out.find('\t')), dead) << pending.out;

  // Pending now, it is not sent again this way; nor an id no event has.
  struct Refused {
    std::string body;
    int status;
  };
  // The first body is the one that just succeeded; its event is no longer dead, so it gets the
  // same 404 as an unknown id. The rest are malformed and get 400: a number for the id, an empty
  // id, and both keys at once.
  for (const Refused& refused :
       {Refused{body, 404}, Refused{R"({"event_id":"msg_unknown"})", 404},
        Refused{R"({"event_id":7})", 400}, Refused{R"({"event_id":""})", 400},
        Refused{R"({"event_id":"x","unlink":1})", 400}}) {
    SCOPED_TRACE(refused.body);
    EXPECT_EQ(Ask("POST", "/webapi/admin/retry", olga, refused.body, &reply), refused.status)
        << reply;
  }
  // One number holds two tallies: a success on this network adds 1, a failure adds 100. The
  // expected 201 is 1 + 2 * 100, so of the five refusals above only two leave a failure row.
  int audited = 0;
  for (const std::string& row : AuditRows()) {
    Json::Value parsed;
    std::istringstream(row) >> parsed;
    if (parsed["action"] == "operator_retry" && parsed["user"] == "olga") {
      audited += parsed["network"] == kNet && parsed["outcome"] == "success" ? 1 : 0;
      audited += parsed["outcome"] == "failure" ? 100 : 0;
    }
  }
  EXPECT_EQ(audited, 201) << "one success on the network, two events refused";
}

}  // namespace
}  // namespace tarn::host_test
