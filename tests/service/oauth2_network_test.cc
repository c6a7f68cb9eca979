// The OAuth 2.0 driver against the stand-in network, through the module's
// handlers and the service: linking by token, status, friends page by page,
// messages, each network fault as its error code, and token renewal.
#include <gtest/gtest.h>
#include <json/writer.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/store/error_codes.h"
#include "tests/service/service_fixture.h"
#include "tests/service/stand_in_network.h"
#include "tests/support/eventually.h"
#include "tests/support/module_under_test.h"

namespace tarn::testing {
namespace {

namespace error = service::error;
using Fault = StandInNetwork::Fault;

constexpr unsigned int kUser = 1000;
constexpr const char* kNet = "stand-in";
constexpr const char* kTwin = "stand-in-twin";
constexpr const char* kAliceId = "1001";
constexpr int kTimeoutMs = 400;

// The code inside a failed friend-list reply (its data is the failure
// output as JSON text).
int FailureCode(const Reply& reply) {
  // A reply that succeeded, or whose data is not text, gives -1 and is not parsed. The service's
  // code sits one level deeper than Reply::code, which for these failures holds the module's own
  // number.
  if (reply.success || !reply.data.isString()) return -1;
  return ParseJson(reply.data.asString())["error"].asInt();
}

class OAuth2NetworkTest : public ServiceTest {
 protected:
  // The base SetUp goes first because Path() needs its temporary folder. It also starts a service,
  // which Start() at the end replaces with one that has read networks.json.
  void SetUp() override {
    ServiceTest::SetUp();
    std::ofstream(Path("client.secret")) << StandInNetwork::kClientSecret << "\n";
    Json::Value root(Json::objectValue);
    root["networks"].append(network_.NetworkBlock(kNet, "client.secret", kTimeoutMs));
    // A network nothing listens for.
    Json::Value gone = network_.NetworkBlock("gone", "client.secret", kTimeoutMs);
    gone["user"]["url"] = "http://127.0.0.1:9/me?size={pic_size}";
    gone["friends"]["url"] = "http://127.0.0.1:9/friends";
    gone["send"]["url"] = "http://127.0.0.1:9/messages";
    root["networks"].append(gone);
    // The same network under a second name.
    root["networks"].append(network_.NetworkBlock(kTwin, "client.secret", kTimeoutMs));
    std::ofstream(Path("networks.json")) << root.toStyledString();
    options_.networks_file = Path("networks.json").string();
    Start();
  }

  // Links alice's stand-in account with a fresh token pair.
  void LinkAlice(const std::string& social_type = kNet, unsigned int uid = kUser) {
    Json::Value params(Json::objectValue);
    params["social_type"] = social_type;
    params["social_id"] = kAliceId;
    params["access_token"] = network_.IssueAccessToken("alice");
    params["refresh_token"] = network_.IssueRefreshToken("alice");
    // ASSERT_TRUE inside a helper leaves only the helper. The test itself is marked failed but
    // carries on.
    Reply linked = Call("TARN.SocialAccount.Token", 1, "set", params, uid);
    ASSERT_TRUE(linked.success) << linked.code;
  }

  // Sends one element and returns its entry. The request as a whole has to succeed, which Status()
  // checks, even when the account cannot be served: such a failure stands in the entry's "error".
  Json::Value StatusOf(const char* pic_size, const std::string& social_type = kNet) {
    Json::Value elements(Json::arrayValue);
    elements[0]["social_type"] = social_type;
    elements[0]["pic_size"] = pic_size;
    return Status(kUser, elements)[0];
  }

  // An empty token is left out of the request, which then asks for the first page. The loop that
  // pages through the list relies on this for its first round.
  Reply FriendsPage(const std::string& next_token, const std::string& social_type = kNet,
                    unsigned int uid = kUser) {
    Json::Value params(Json::objectValue);
    params["social_type"] = social_type;
    if (!next_token.empty()) params["next_token"] = next_token;
    return Call("TARN.SocialAccount.Friend", 1, "list", params, uid);
  }

  Reply SendTo(const std::string& to, const std::string& text,
               const std::string& social_type = kNet) {
    Json::Value params(Json::objectValue);
    params["social_type"] = social_type;
    params["to"] = to;
    params["message"] = text;
    // The "&" and "=" would show in the inbox check if the link were escaped for a query on its
    // way into the JSON body.
    params["links"] = "https://example.invalid/x?a=1&b=2";
    return Call("TARN.SocialAccount.Message", 1, "send", params, kUser);
  }

  // Reads through the backend instead of the "get" handler, so that tests can compare the whole
  // record, refresh token included, before and after a renewal.
  Json::Value StoredToken() {
    Json::Value token;
    EXPECT_TRUE(backend_->GetToken(ServiceRequest(kUser, kNet), token));
    return token;
  }

  // As a member it is already listening when SetUp writes its port into the blocks, and it
  // outlives the service, which TearDown drops before the fixture is destroyed.
  StandInNetwork network_;
};

TEST_F(OAuth2NetworkTest, LinkedAccountServesProfileFriendsAndMessages) {
  // The token must be the offered account's.
  Json::Value params(Json::objectValue);
  params["social_type"] = kNet;
  params["social_id"] = "1002";
  params["access_token"] = network_.IssueAccessToken("alice");
  Reply refused = Call("TARN.SocialAccount.Token", 1, "set", params, kUser);
  EXPECT_EQ(refused.code, 7001);
  params["access_token"] = "not-a-token";
  EXPECT_EQ(Call("TARN.SocialAccount.Token", 1, "set", params, kUser).code, 7001);

  LinkAlice();
  Json::Value info = StatusOf("96");
  EXPECT_EQ(info["social_id"], kAliceId);
  EXPECT_EQ(info["name"], "Alice Stand-In");
  EXPECT_EQ(info["picture"], "https://pictures.stand-in.test/1001/96.jpg");

  std::vector<std::string> names;
  std::string next;
  // Alice's three friends take two pages: Bob and Carol, then Dave with an empty next_token, which
  // ends the loop. The bound of 5 stops a service that hands out tokens without end. Comparing the
  // full list also catches a repeated, skipped or reordered friend.
  for (int page = 0; page < 5; ++page) {
    Reply reply = FriendsPage(next);
    ASSERT_TRUE(reply.success) << reply.data.toStyledString();
    for (const Json::Value& entry : reply.data["friends"])
      names.push_back(entry["name"].asString());
    next = reply.data["next_token"].asString();
    if (next.empty()) break;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Bob Stand-In", "Carol Stand-In", "Dave Stand-In"}));

  // The quotes and the ampersand check that the text is escaped as JSON when it is put into the
  // body template, and arrives as it was typed.
  ASSERT_TRUE(SendTo("1003", "hello \"Carol\" & all").success);
  std::vector<StandInNetwork::Message> inbox = network_.inbox();
  // Has to be an ASSERT: the lines below index the first message.
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].from, kAliceId);
  EXPECT_EQ(inbox[0].to, "1003");
  EXPECT_EQ(inbox[0].text, "hello \"Carol\" & all");
  EXPECT_EQ(inbox[0].link, "https://example.invalid/x?a=1&b=2");

  // Reuses params, whose access_token is still "not-a-token". The delete succeeds all the same, so
  // it does not depend on the token offered.
  EXPECT_TRUE(Call("TARN.SocialAccount.Token", 1, "delete", params, kUser).success);
  EXPECT_EQ(StatusOf("96")["error"], error::kNotLinked);
}

// Runs the same three calls, status, friends and send, under each fault with one linked account.
// The account stays linked throughout, so a fault that harmed the record would show in the rows
// after it or in the last check.
TEST_F(OAuth2NetworkTest, EachNetworkFaultGivesItsCode) {
  LinkAlice();
  // Stored directly: a token cannot be checked with a network that is gone.
  Json::Value request = ServiceRequest(kUser, "gone");
  request["social_id"] = kAliceId;
  request["access_token"] = "at-unchecked";
  ASSERT_TRUE(backend_->SaveToken(request));
  struct Case {
    Fault fault;
    const char* social_type;
    int code;
  };
  // The first row needs no fault, since nothing answers at the addresses of "gone". The redirect
  // row expects a status error: its target is on the same dead port, so a client that followed it
  // would report kNetworkUnreachable instead. For the missing field, /me loses "name" and /friends
  // loses "data".
  const Case cases[] = {
      {Fault::kNone, "gone", error::kNetworkUnreachable},
      {Fault::kSlow, kNet, error::kNetworkTimeout},
      {Fault::kStatus500, kNet, error::kNetworkStatus},
      {Fault::kRedirect, kNet, error::kNetworkStatus},
      {Fault::kMalformed, kNet, error::kNetworkBadAnswer},
      {Fault::kMissingField, kNet, error::kNetworkBadAnswer},
      {Fault::kOversized, kNet, error::kNetworkAnswerTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.social_type) + " fault " +
                 std::to_string(static_cast<int>(c.fault)));
    network_.SetFault(c.fault);
    // With the 400 ms limit the three calls of the slow row take about 1.2 s, well under the 10 s
    // allowed below, while a single call that waited out the 30 s would exceed it. The steady
    // clock is not moved by changes to the system time.
    auto start = std::chrono::steady_clock::now();
    Json::Value entry = StatusOf("64", c.social_type);
    EXPECT_EQ(entry["error"], c.code) << entry.toStyledString();
    Reply friends = FriendsPage("", c.social_type);
    EXPECT_FALSE(friends.success);
    // The friend list must report the same service code as the status entry, although it arrives
    // as JSON text inside a failed reply.
    EXPECT_EQ(FailureCode(friends), c.code) << friends.data;
    Reply sent = SendTo("1002", "hi", c.social_type);
    // A sent message needs no readable answer, only a 2xx status.
    if (c.fault != Fault::kMissingField && c.fault != Fault::kMalformed) {
      // Skipped for two faults. With kMissingField the /messages route works as usual, and
      // kMalformed sends its HTML with a success status, so the message counts as sent in both.
      EXPECT_EQ(sent.code, 7000);
    }
    // Three calls, each bounded by the total timeout: a slow network holds
    // no caller for the network's 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
  // The account linked before the first fault serves again without a new link: none of the
  // failures cost it its tokens.
  network_.SetFault(Fault::kNone);
  EXPECT_EQ(StatusOf("64")["name"], "Alice Stand-In");
}

TEST_F(OAuth2NetworkTest, ExpiredTokenIsRenewedOnceAndStored) {
  LinkAlice();
  Json::Value before = StoredToken();
  network_.ExpireTokens("alice");
  // Checks below count from here, so they hold whatever reached the token endpoint earlier.
  const int requests = network_.token_requests();

  EXPECT_EQ(StatusOf("64")["name"], "Alice Stand-In");
  EXPECT_EQ(network_.token_requests(), requests + 1);
  Json::Value after = StoredToken();
  EXPECT_NE(after["access_token"], before["access_token"]);
  EXPECT_NE(after["refresh_token"], before["refresh_token"]);
  EXPECT_EQ(after["social_id"], kAliceId);
  // The renewed token serves later calls without another renewal.
  EXPECT_TRUE(FriendsPage("").success);
  EXPECT_EQ(network_.token_requests(), requests + 1);
}

// Six requests find the same dead access token at about the same time. One renewal must serve them
// all.
TEST_F(OAuth2NetworkTest, ConcurrentCallsMeetingAnExpiredTokenRenewItOnce) {
  LinkAlice();
  network_.ExpireTokens("alice");
  const int requests = network_.token_requests();
  constexpr int kCallers = 6;
  // Holds int and not bool because std::vector<bool> packs its elements into shared words, and
  // writes from several threads to neighbouring elements would then be a data race.
  std::vector<int> succeeded(kCallers, 0);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      // Does the work of Call() without its gtest checks. Each thread has its own request,
      // response and scope and writes only its own slot; the results are compared after the joins.
      APIHandler handler = Module().Find("TARN.SocialAccount.Friend", 1, "list");
      Json::Value params(Json::objectValue);
      params["social_type"] = kNet;
      FakeRequest request(params, kUser);
      FakeResponse response;
      {
        TARN::SocialAccountRequestScope scope;
        handler(&request, &response);
      }
      succeeded[i] = response.replies.size() == 1 && response.replies[0].success;
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(succeeded, std::vector<int>(kCallers, 1));
  EXPECT_EQ(network_.token_requests(), requests + 1);
}

// The three links below all list alice's friends, so the network's cursor behind each next_token
// is the same "p2". Only the user and the network a token was issued for tell them apart, which is
// what the foreign-token rows check.
TEST_F(OAuth2NetworkTest, ForgedOrForeignNextTokenIsRefusedBeforeAnyNetworkCall) {
  LinkAlice();
  LinkAlice(kTwin);
  LinkAlice(kNet, kUser + 1);
  Reply first = FriendsPage("");
  ASSERT_TRUE(first.success) << first.data;
  const std::string mine = first.data["next_token"].asString();
  ASSERT_FALSE(mine.empty());
  EXPECT_EQ(mine.find("p2"), std::string::npos) << "the network's cursor shows through";
  const std::string other_user = FriendsPage("", kNet, kUser + 1).data["next_token"].asString();
  const std::string other_network = FriendsPage("", kTwin).data["next_token"].asString();
  std::string altered = mine;
  // The last character belongs to the MAC. Swapping between '0' and '1' makes sure that it really
  // changes and is still a hex digit.
  altered.back() = altered.back() == '0' ? '1' : '0';
  std::string recoded = mine;
  // Index 1 is the first character of the encoded cursor, after the leading "c". The MAC is left
  // as it was and no longer fits.
  recoded[1] = recoded[1] == 'A' ? 'B' : 'A';

  // The rows go from text of the wrong shape to tokens that are well formed but wrong. The last
  // has the right shape, with 1 + 5000 + 1 + 32 = 5034 characters, and must be refused as well.
  const struct {
    const char* what;
    std::string token;
  } cases[] = {
      {"made up", "abc"},
      {"negative", "-2"},
      {"the network's own cursor", "p2"},
      {"wrapper without a cursor", "c."},
      {"altered mac", altered},
      {"altered cursor", recoded},
      {"another user's", other_user},
      {"another network's", other_network},
      {"over long", "c" + std::string(5000, 'A') + "." + std::string(32, '0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int calls = network_.friends_requests();
    EXPECT_EQ(FailureCode(FriendsPage(c.token)), error::kBadPageToken);
    EXPECT_EQ(network_.friends_requests(), calls);
  }
  // The token issued for this list still pages on.
  Reply second = FriendsPage(mine);
  ASSERT_TRUE(second.success) << second.data;
  EXPECT_EQ(second.data["friends"][0]["name"], "Dave Stand-In");
  EXPECT_EQ(second.data["next_token"], "");
}

// A network named by its issuer takes its endpoints from the issuer's
// metadata, reads it again on its schedule, and keeps the last good one when
// a read fails; endpoints named in the block win.
TEST_F(OAuth2NetworkTest, NetworkSetUpFromItsIssuer) {
  Json::Value block = network_.IssuerBlock("oidc", "client.secret");
  // One second keeps the waits below short; both depend on the service reading the metadata again
  // by itself.
  block["discovery_refresh_seconds"] = 1;
  Json::Value pinned = network_.IssuerBlock("pinned", "client.secret");
  // Puts a "user" section back into a block that also names its issuer. The picture shows which
  // one was used: /me gives 1001/64.jpg, the userinfo endpoint gives 1001.jpg.
  pinned["user"] = network_.NetworkBlock(kNet, "client.secret")["user"];
  Json::Value root(Json::objectValue);
  root["networks"].append(block);
  root["networks"].append(pinned);
  std::ofstream(Path("issuer.json")) << root.toStyledString();
  options_.networks_file = Path("issuer.json").string();
  Start();
  LinkAlice("oidc");  // checked against the userinfo endpoint's "sub"
  Json::Value info = StatusOf("64", "oidc");
  EXPECT_EQ(info["name"], "Alice Stand-In") << info;
  EXPECT_EQ(info["picture"], "https://pictures.stand-in.test/1001.jpg");
  LinkAlice("pinned");
  EXPECT_EQ(StatusOf("64", "pinned")["picture"], "https://pictures.stand-in.test/1001/64.jpg");
  network_.ExpireTokens("alice");
  EXPECT_EQ(StatusOf("64", "oidc")["name"], "Alice Stand-In");  // renewed at its token endpoint

  // The provider moves its userinfo endpoint: the next read finds it.
  network_.SetMetadata("", false, "/userinfo-moved");
  // Until the next read the status still comes from the old endpoint, which keeps answering, so
  // the first polls may well see the old picture.
  ASSERT_TRUE(test_support::Eventually(
      [&] {
        return StatusOf("64", "oidc")["picture"] == "https://pictures.stand-in.test/1001-moved.jpg";
      },
      std::chrono::seconds(10)));
  // Reads that fail keep the last good document.
  network_.SetMetadata("", false, "/userinfo", false);
  // The document would now name /userinfo again, but reads of it fail. Seeing the "-moved" picture
  // afterwards therefore shows that the last good document is in use.
  const int reads = network_.metadata_requests();
  // One further read would prove little, because the counter rises before the failing reply goes
  // out.
  test_support::Eventually([&] { return network_.metadata_requests() >= reads + 2; },
                           std::chrono::seconds(10));
  ASSERT_GE(network_.metadata_requests(), reads + 2);
  EXPECT_EQ(StatusOf("64", "oidc")["picture"], "https://pictures.stand-in.test/1001-moved.jpg");
  // Unlinking revokes at the issuer's revocation endpoint.
  const int revocations = network_.revocation_requests();
  Json::Value unlink(Json::objectValue);
  unlink["social_type"] = "oidc";
  ASSERT_TRUE(Call("TARN.SocialAccount.Token", 1, "delete", unlink, kUser).success);
  // Asks for more and not for exactly one more: the endpoint takes one token per request, and a
  // link holds two.
  EXPECT_GT(network_.revocation_requests(), revocations);

  // Without a usable document at start the service does not start.
  struct Case {
    const char* what;
    std::string issuer;
    bool available;
    const char* message;
  };
  const Case cases[] = {
      {"another issuer in the document", "https://other.example", true, "\"issuer\" is not"},
      {"no document", "", false, "HTTP 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    network_.SetMetadata(c.issuer, false, "/userinfo", c.available);
    // Called directly because Start() would throw on the failure that is wanted here, and would
    // first drop the running service.
    auto opened = service::CreateSocialService(options_);
    ASSERT_FALSE(opened.ok()) << "started";
    const std::string message = opened.status().message();
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_NE(message.find("from its issuer"), std::string::npos) << message;
  }
}

// The catalogue the host shows: the file's networks in its order, each
// display key only when it is fit to show, and a link provider for the
// networks linked by the authorization-code flow.
TEST_F(OAuth2NetworkTest, CatalogueShowsOnlyFitDisplayKeysInTheFilesOrder) {
  Json::Value root(Json::objectValue);
  Json::Value shown = network_.NetworkBlock(kNet, "client.secret");
  shown["display_name"] = "Stand-In";
  shown["icon"] = "icons/stand-in.svg";
  // NetworkBlock has already listed these two scopes, so the array is started afresh; appending to
  // it would give four entries where two are expected.
  shown["scopes"] = Json::Value(Json::arrayValue);
  for (const char* scope : {"profile", "friends"}) shown["scopes"].append(scope);
  // Only "profile" gets a label. "friends" has none, and the catalogue is expected to show the
  // scope's own name for it.
  shown["scope_labels"]["profile"] = "Your profile";
  root["networks"].append(shown);
  struct Case {
    const char* display_name;
    const char* icon;
  };
  // Each row pairs an unfit name with an unfit icon: a blank name and a quote in the address, a
  // tab and a javascript: address, an empty name and markup. Every one must come out as "" while
  // the network itself stays in the catalogue.
  const Case unfit[] = {
      {" ", "https://icons.example/a\".svg"}, {"tab\there", "javascript:alert('x')"}, {"", "<b>"}};
  for (const Case& c : unfit) {
    Json::Value block(Json::objectValue);
    block["social_type"] = "sandbox-" + std::to_string(root["networks"].size());
    block["driver"] = "sandbox";
    block["display_name"] = c.display_name;
    block["icon"] = c.icon;
    // A label for a scope that the block does not list must not create a scope entry.
    block["scope_labels"]["x"] = "words";
    root["networks"].append(block);
  }
  std::ofstream(Path("shown.json")) << root.toStyledString();
  options_.networks_file = Path("shown.json").string();
  Start();

  const std::vector<service::NetworkEntry>& entries = networks_->Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].social_type, kNet);
  EXPECT_TRUE(entries[0].authorization_code);
  EXPECT_EQ(entries[0].display_name, "Stand-In");
  EXPECT_EQ(entries[0].icon, "icons/stand-in.svg");
  ASSERT_EQ(entries[0].scopes.size(), 2u);
  EXPECT_EQ(entries[0].scopes[0].words, "Your profile");
  EXPECT_EQ(entries[0].scopes[1].words, "friends");
  for (size_t i = 1; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].social_type, "sandbox-" + std::to_string(i));
    EXPECT_FALSE(entries[i].authorization_code);
    EXPECT_EQ(entries[i].display_name, "");
    EXPECT_EQ(entries[i].icon, "");
    EXPECT_TRUE(entries[i].scopes.empty());
    EXPECT_EQ(networks_->FindLinkProvider(entries[i].social_type), nullptr);
  }
  const service::LinkProvider* link = networks_->FindLinkProvider(kNet);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->social_type(), kNet);
  // A refused code comes back with the service's code as its number.
  Result<service::IssuedTokens> refused =
      link->ExchangeCode("not-a-code", "verifier", "http://127.0.0.1/cb");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().number(), error::kGrantRefused);
}

TEST_F(OAuth2NetworkTest, RefusedRefreshTokenLeavesTheRecordAsItWas) {
  LinkAlice();
  Json::Value before = StoredToken();
  network_.ExpireTokens("alice");
  // Revoked tokens are forgotten, not marked as spent, so the renewal meets a plain
  // "invalid_grant" and not the handling of a replayed token.
  network_.RevokeRefreshTokens("alice");
  EXPECT_EQ(StatusOf("64")["error"], error::kTokenRejected);
  // The record, marked, now answers without the network.
  EXPECT_EQ(FriendsPage("").code, error::kTokenRejected);
  // Compares the whole record: the refused tokens are kept, and the mark does not show in what
  // GetToken returns.
  EXPECT_EQ(StoredToken(), before);
}

TEST_F(OAuth2NetworkTest, NetworkBlocksThatCannotServeAreRefusedAtStart) {
  struct Case {
    const char* what;
    // Applied to a fresh block that works, so each row has one thing wrong and the message can be
    // tied to it.
    std::function<void(Json::Value&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"secret in the file", [](Json::Value& b) { b["client_secret"] = "s"; },
       "does not belong in the networks file"},
      {"secret variable unset",
       [](Json::Value& b) {
         // The file entry goes first, which leaves the unset variable as the only source of the
         // secret.
         b.removeMember("client_secret_file");
         b["client_secret_env"] = "TARN_TEST_UNSET_SECRET";
       },
       "TARN_TEST_UNSET_SECRET is not set"},
      {"plain http elsewhere",
       [](Json::Value& b) { b["token_endpoint"] = "http://example.com/token"; }, "must be https"},
      {"placeholder in the path",
       [](Json::Value& b) { b["user"]["url"] = "https://example.com/{social_id}/me"; },
       "only in the query"},
      {"unknown placeholder",
       [](Json::Value& b) { b["user"]["url"] = "https://example.com/me?x={secret}"; },
       "unknown placeholder"},
      {"token place", [](Json::Value& b) { b["friends"]["token_in"] = "cookie"; }, "token_in"},
      {"field not a pointer", [](Json::Value& b) { b["user"]["id"] = "id"; }, "JSON Pointer"},
      {"authorize parameter the flow sets",
       [](Json::Value& b) { b["authorize_params"]["state"] = "x"; }, "may not set \"state\""},
      {"authorize parameter not text", [](Json::Value& b) { b["authorize_params"]["prompt"] = 1; },
       "object of strings"},
      {"issuer over plain http elsewhere",
       [](Json::Value& b) { b["issuer"] = "http://example.com"; }, "must be https"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json::Value block = network_.NetworkBlock(kNet, "client.secret");
    c.change(block);
    Json::Value root(Json::objectValue);
    root["networks"].append(block);
    std::ofstream(Path("bad.json")) << root.toStyledString();
    options_.networks_file = Path("bad.json").string();
    // Opened directly because Start() would turn the refusal into an exception and end the loop at
    // the first row.
    auto opened = service::CreateSocialService(options_);
    ASSERT_FALSE(opened.ok()) << "accepted";
    EXPECT_NE(opened.status().message().find(c.message), std::string::npos)
        << opened.status().message();
  }
  // The secret may come from the environment instead of a file.
  setenv("TARN_TEST_STAND_IN_SECRET", StandInNetwork::kClientSecret, 1);
  Json::Value block = network_.NetworkBlock(kNet, "client.secret");
  block.removeMember("client_secret_file");
  block["client_secret_env"] = "TARN_TEST_STAND_IN_SECRET";
  Json::Value root(Json::objectValue);
  root["networks"].append(block);
  std::ofstream(Path("env.json")) << root.toStyledString();
  options_.networks_file = Path("env.json").string();
  Start();
  // Start() has read the secret by now. The renewal below succeeds with the variable already gone,
  // so the service does not look it up again at that time.
  unsetenv("TARN_TEST_STAND_IN_SECRET");
  LinkAlice();
  network_.ExpireTokens("alice");
  EXPECT_EQ(StatusOf("64")["name"], "Alice Stand-In");  // renewed with that secret
}

}  // namespace
}  // namespace tarn::testing
