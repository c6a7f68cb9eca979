// Linking an account on an OAuth 2.0 network through the real host, module
// and service, against the stand-in network: the authorization-code flow,
// the linked account in use (renewal included), unlinking; callbacks that
// must store nothing; network faults as error codes while the host keeps
// serving; and no secret in the host's log or replies.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/host_process.h"
#include "tests/service/stand_in_network.h"
#include "tests/support/url_cases.h"

namespace tarn::host_test {
namespace {

using testing::StandInNetwork;

constexpr const char* kNet = "stand-in";
constexpr const char* kToken = "TARN.SocialAccount.Token";
constexpr int kTimeoutMs = 1000;  // the network's total timeout

std::string Text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// The path and query of an absolute http URL.
std::string PathOf(const std::string& url) {
  size_t scheme = url.find("://");
  size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return path == std::string::npos ? "/" : url.substr(path);
}

std::string QueryValue(const std::string& url, const std::string& name) {
  size_t at = url.find("?" + name + "=");
  if (at == std::string::npos) at = url.find("&" + name + "=");
  if (at == std::string::npos) return "";
  size_t start = at + name.size() + 2;
  return url.substr(start, url.find('&', start) - start);
}

class LinkFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddUser(data_.path(), "alice", "alice-link-password");
    AddUser(data_.path(), "bob", "bob-link-password");
    std::ofstream(data_.path() + "/client.secret") << StandInNetwork::kClientSecret << "\n";
    ASSERT_NO_FATAL_FAILURE(StartHost(network_.NetworkBlock(kNet, "client.secret", kTimeoutMs)));
  }

  // (Re)starts the host serving `block` as its one network, alice and bob
  // logged in.
  void StartHost(const Json::Value& block) {
    if (host_) {
      EXPECT_EQ(host_->Stop(), 0);
    }
    Json::Value root(Json::objectValue);
    root["networks"].append(block);
    std::ofstream(data_.path() + "/networks.json") << Text(root);
    std::vector<std::string> args = TestHostArgs(data_.path());
    args.insert(args.end(),
                {"--networks-file", data_.path() + "/networks.json", "--metrics", "on"});
    host_ = std::make_unique<HostProcess>(args);
    ASSERT_TRUE(host_->running()) << host_->log();
    Json::Value login;
    alice_ = host_->Login("alice", "alice-link-password", &login);
    alice_uid_ = login["data"]["uid"].asUInt();
    bob_ = host_->Login("bob", "bob-link-password", &login);
    bob_uid_ = login["data"]["uid"].asUInt();
    ASSERT_FALSE(alice_.empty());
    ASSERT_FALSE(bob_.empty());
  }

  void TearDown() override {
    if (!host_) return;
    const std::string log = host_->log();
    EXPECT_EQ(host_->Stop(), 0) << log;
    secrets_.push_back(StandInNetwork::kClientSecret);
    secrets_.push_back(network_.last_code_verifier());
    for (const std::string& secret : secrets_) {
      if (secret.empty()) continue;
      EXPECT_EQ(log.find(secret), std::string::npos) << "the log shows a secret";
      for (const std::string& reply : replies_) {
        EXPECT_EQ(reply.find(secret), std::string::npos) << "a reply shows a secret: " << reply;
      }
    }
  }

  // A GET without following redirects; the Location header, or "" (with the
  // body kept as a reply).
  std::string Location(int port, const std::string& path, const std::string& session,
                       int* status = nullptr, const std::string& request_id = "") {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10, 0);
    httplib::Headers headers;
    if (!session.empty()) headers = Bearer(session);
    if (!request_id.empty()) headers.emplace("X-Request-Id", request_id);
    if (port == host_->port() && !link_cookie_.empty()) {
      headers.emplace("Cookie", "tarn_link=" + link_cookie_);
    }
    auto result = client.Get(path.c_str(), headers);
    if (!result) return "";
    if (status != nullptr) *status = result->status;
    if (port == host_->port()) {
      Keep(result->get_header_value("Location") + " " + result->body);
      // The browser's cookie jar, as far as the binding cookie goes.
      for (const auto& [name, value] : result->headers) {
        if (name != "Set-Cookie" || value.rfind("tarn_link=", 0) != 0) continue;
        link_cookie_ = value.substr(10, value.find(';') - 10);
        secrets_.push_back(link_cookie_);
      }
    }
    return result->get_header_value("Location");
  }

  // Starts a link as `session` and consents at the stand-in: the callback
  // path the network sends the browser to.
  std::string Consent(const std::string& session) {
    std::string authorize = Location(host_->port(), "/webapi/link/stand-in/start", session);
    EXPECT_EQ(authorize.rfind(network_.base_url() + "/oauth/authorize?", 0), 0u) << authorize;
    std::map<std::string, std::string> asked;
    std::string callback =
        Location(std::stoi(network_.base_url().substr(17)), PathOf(authorize), "");
    asked = network_.last_authorization();
    EXPECT_EQ(asked["response_type"], "code");
    EXPECT_EQ(asked["client_id"], StandInNetwork::kClientId);
    EXPECT_EQ(asked["code_challenge_method"], "S256");
    EXPECT_EQ(asked["code_challenge"].size(), 43u);
    EXPECT_EQ(asked["state"].size(), 43u);
    EXPECT_EQ(asked["scope"], "profile friends");
    secrets_.push_back(QueryValue(callback, "code"));
    return PathOf(callback);
  }

  Json::Value Call(const std::string& session, const std::string& api, int version,
                   const std::string& method, const Json::Value& params) {
    Json::Value reply;
    EXPECT_EQ(host_->Call(session, api, version, method, params, &reply), 200);
    if (api != kToken || method != "get") Keep(Text(reply));
    return reply;
  }

  Json::Value Params(const char* name, const Json::Value& value) {
    Json::Value params(Json::objectValue);
    params["social_type"] = kNet;
    params[name] = value;
    return params;
  }

  Json::Value StoredToken(const std::string& session) {
    return Call(session, kToken, 1, "get", Params("social_type", kNet));
  }

  Json::Value Status(const std::string& session) {
    Json::Value element(Json::objectValue);
    element["social_type"] = kNet;
    element["pic_size"] = "50";
    Json::Value params(Json::objectValue);
    params["data"].append(element);
    return Call(session, "TARN.SocialAccount", 2, "status", params)["data"]["result"][0];
  }

  // The access line of the request `rid`, once written (after the reply
  // went out); "" when none came within 10 s.
  std::string AccessLine(const std::string& rid) const {
    const std::string field = " rid=" + rid;
    for (int tries = 0; tries < 1000; ++tries) {
      const std::string log = host_->log();
      for (size_t at = log.find(field); at != std::string::npos; at = log.find(field, at + 1)) {
        const size_t end = log.find('\n', at);
        const char next = end == at + field.size() ? '\n' : log[at + field.size()];
        if (end == std::string::npos || (next != ' ' && next != '\n')) continue;
        const size_t begin = log.rfind('\n', at);
        return log.substr(begin == std::string::npos ? 0 : begin + 1,
                          end - (begin == std::string::npos ? 0 : begin + 1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }

  // Replies are kept from several threads.
  void Keep(std::string reply) {
    std::lock_guard<std::mutex> guard(replies_mutex_);
    replies_.push_back(std::move(reply));
  }

  StandInNetwork network_;
  TempDir data_;
  std::unique_ptr<HostProcess> host_;
  std::string alice_, bob_;
  unsigned int alice_uid_ = 0, bob_uid_ = 0;
  std::vector<std::string> secrets_;  // must appear in no log and no reply
  std::string link_cookie_;           // the flow binding cookie the host last set
  std::mutex replies_mutex_;
  std::vector<std::string> replies_;  // every reply but Token get
};

TEST_F(LinkFlowTest, LinkedAccountWorksEndToEnd) {
  // Clients learn which networks link by this flow.
  Json::Value networks;
  ASSERT_EQ(host_->Get("/webapi/networks", {}, &networks), 200);
  ASSERT_EQ(networks["data"]["networks"].size(), 1u);
  EXPECT_EQ(networks["data"]["networks"][0]["social_type"], kNet);
  EXPECT_EQ(networks["data"]["networks"][0]["link"], "authorization_code");
  EXPECT_EQ(networks["data"]["networks"][0]["revocation"], true);

  int status = 0;
  std::string done = Location(host_->port(), Consent(alice_), alice_, &status);
  EXPECT_EQ(status, 302);
  EXPECT_EQ(done, "/?linked=stand-in");

  Json::Value token = StoredToken(alice_);
  ASSERT_EQ(token["success"], true) << Text(token);
  EXPECT_EQ(token["data"]["social_id"], "1001");
  secrets_.push_back(token["data"]["access_token"].asString());
  secrets_.push_back(token["data"]["refresh_token"].asString());

  Json::Value info = Status(alice_);
  EXPECT_EQ(info["name"], "Alice Stand-In") << Text(info);
  EXPECT_EQ(info["picture"], "https://pictures.stand-in.test/1001/50.jpg");

  std::vector<std::string> names;
  std::string next;
  for (int page = 0; page < 4; ++page) {
    Json::Value params(Json::objectValue);
    params["social_type"] = kNet;
    if (!next.empty()) params["next_token"] = next;
    Json::Value reply = Call(alice_, "TARN.SocialAccount.Friend", 1, "list", params);
    ASSERT_EQ(reply["success"], true) << Text(reply);
    for (const Json::Value& entry : reply["data"]["friends"]) {
      names.push_back(entry["name"].asString());
    }
    next = reply["data"]["next_token"].asString();
    if (next.empty()) break;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Bob Stand-In", "Carol Stand-In", "Dave Stand-In"}));

  Json::Value message = Params("to", "1002");
  message["message"] = "hello Bob";
  message["links"] = "";
  EXPECT_EQ(Call(alice_, "TARN.SocialAccount.Message", 1, "send", message)["success"], true);
  ASSERT_EQ(network_.inbox().size(), 1u);
  EXPECT_EQ(network_.inbox()[0].to, "1002");

  // An expired token is renewed once and the call succeeds.
  network_.ExpireTokens("alice");
  const int requests = network_.token_requests();
  EXPECT_EQ(Status(alice_)["name"], "Alice Stand-In");
  EXPECT_EQ(network_.token_requests(), requests + 1);
  Json::Value renewed = StoredToken(alice_);
  EXPECT_NE(renewed["data"]["access_token"], token["data"]["access_token"]);
  secrets_.push_back(renewed["data"]["access_token"].asString());
  secrets_.push_back(renewed["data"]["refresh_token"].asString());

  EXPECT_EQ(Call(alice_, kToken, 1, "delete", Params("social_type", kNet))["success"], true);
  EXPECT_EQ(Status(alice_)["error"], 6102);
}

TEST_F(LinkFlowTest, CallbacksThatMustStoreNothing) {
  // Another session's state, then the same state again (used once).
  std::string callback = Consent(alice_);
  EXPECT_EQ(Location(host_->port(), callback, bob_), "/?link_error=session&social_type=stand-in");
  EXPECT_EQ(Location(host_->port(), callback, alice_), "/?link_error=state&social_type=stand-in");

  // A state handed to another browser: the right session, no binding cookie.
  // It is not spent: the browser that started the flow still finishes it.
  callback = Consent(alice_);
  const std::string binding = link_cookie_;
  link_cookie_.clear();
  EXPECT_EQ(Location(host_->port(), callback, alice_), "/?link_error=session&social_type=stand-in");
  link_cookie_ = binding;
  EXPECT_EQ(Location(host_->port(), callback, alice_), "/?linked=stand-in");
  EXPECT_EQ(Call(alice_, kToken, 1, "delete", Params("social_type", kNet))["success"], true);
  // Nor does the callback carry the session cookie; the binding cookie alone
  // finishes a flow whose session is live.
  callback = Consent(alice_);
  EXPECT_EQ(Location(host_->port(), callback, ""), "/?linked=stand-in");
  EXPECT_EQ(Call(alice_, kToken, 1, "delete", Params("social_type", kNet))["success"], true);

  // No state, an unknown one, a refused code, a denied consent.
  const std::string code = QueryValue(Consent(alice_), "code");
  EXPECT_EQ(Location(host_->port(), "/webapi/link/stand-in/callback?code=" + code, alice_),
            "/?link_error=state&social_type=stand-in");
  EXPECT_EQ(Location(host_->port(),
                     "/webapi/link/stand-in/callback?code=" + code +
                         "&state=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
                     alice_),
            "/?link_error=state&social_type=stand-in");
  std::string refused = Consent(alice_);
  refused.replace(refused.find("code=") + 5, code.size(), "not-a-code");
  EXPECT_EQ(Location(host_->port(), refused, alice_),
            "/?link_error=exchange&social_type=stand-in&code=6113");
  network_.ConsentAs("");
  EXPECT_EQ(Location(host_->port(), Consent(alice_), alice_),
            "/?link_error=denied&social_type=stand-in");

  EXPECT_EQ(StoredToken(alice_)["error"]["code"], 7003);
  EXPECT_EQ(StoredToken(bob_)["error"]["code"], 7003);

  // Starting needs a session; an unknown network has no link routes.
  int status = 0;
  EXPECT_EQ(Location(host_->port(), "/webapi/link/stand-in/start", "", &status), "");
  EXPECT_EQ(status, 401);
  Location(host_->port(), "/webapi/link/sandbox/start", alice_, &status);
  EXPECT_EQ(status, 404);
}

// How every callback ended is left on its access line (with the user of its
// session), counted by network and outcome, and written to the audit trail
// under the user whose link it was: the one who started the flow once its
// state is spent, else the caller's session's user. Never the code or the
// state (TearDown looks for them in the log, the replies and the audit).
TEST_F(LinkFlowTest, EveryCallbackEndIsLoggedCountedAndAudited) {
  using Iss = StandInNetwork::Iss;
  // The network names its issuer, so that a mix-up shows too.
  Json::Value block = network_.NetworkBlock(kNet, "client.secret", kTimeoutMs);
  block["issuer"] = network_.base_url();
  network_.SetMetadata("", false);
  ASSERT_NO_FATAL_FAILURE(StartHost(block));
  const std::string callback_path = "/webapi/link/stand-in/callback";
  std::string spent;  // a callback already used once
  std::string ended;  // a session of alice's that ends before its callback

  const std::optional<unsigned int> alice = alice_uid_, bob = bob_uid_, nobody;
  struct Case {
    const char* outcome;
    std::function<std::string()> callback;  // sets the case up; the callback's path
    const std::string& caller;              // the session the callback names
    std::optional<unsigned int> audit_uid;  // whose link the audit row names
    const char* audit_name;
    std::optional<unsigned int> session_uid;  // the access line's uid
    int code;                                 // the access line's code
    std::function<void()> after = [] {};
  };
  const std::string none;
  const Case cases[] = {
      {"linked", [&] { return spent = Consent(alice_); }, alice_, alice, "alice", alice, 0},
      // Without session credentials the flow's own live session is the
      // request's.
      {"linked", [&] { return Consent(alice_); }, none, alice, "alice", alice, 0},
      {"state_missing", [&] { return callback_path + "?code=c"; }, alice_, alice, "alice", alice,
       0},
      {"state_unknown",
       [&] { return callback_path + "?code=c&state=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"; },
       bob_, bob, "bob", bob, 0},
      // A used state is no longer known at all.
      {"state_unknown", [&] { return spent; }, alice_, alice, "alice", alice, 0},
      {"state_unknown", [&] { return spent; }, none, nobody, "", nobody, 0},
      // Bob calls back with alice's flow: hers is the link, his the session.
      {"wrong_session", [&] { return Consent(alice_); }, bob_, alice, "alice", bob, 0},
      {"wrong_session",
       [&] {
         ended = host_->Login("alice", "alice-link-password");
         secrets_.push_back(ended);
         const std::string callback = Consent(ended);
         Json::Value reply;
         EXPECT_EQ(host_->Post("/webapi/auth/logout", "", Bearer(ended), &reply), 200);
         return callback;
       },
       none, alice, "", nobody, 0},
      {"wrong_browser",
       [&] {
         const std::string callback = Consent(alice_);
         link_cookie_.clear();
         return callback;
       },
       alice_, alice, "alice", alice, 0},
      {"iss_mismatch",
       [&] {
         network_.SendIss(Iss::kOther);
         return Consent(alice_);
       },
       alice_, alice, "alice", alice, 0, [&] { network_.SendIss(Iss::kNone); }},
      {"denied",
       [&] {
         network_.ConsentAs("");
         return Consent(alice_);
       },
       alice_, alice, "alice", alice, 0, [&] { network_.ConsentAs("alice"); }},
      {"exchange_refused",
       [&] {
         std::string callback = Consent(alice_);
         const size_t code = callback.find("code=") + 5;
         return callback.replace(code, callback.find('&', code) - code, "not-a-code");
       },
       alice_, alice, "alice", alice, 6113},
      {"network_error",
       [&] {
         const std::string callback = Consent(alice_);
         network_.Stop();
         return callback;
       },
       alice_, alice, "alice", alice, 6108, [&] { network_.Start(); }},
      {"account_failed",
       [&] {
         const std::string callback = Consent(alice_);
         network_.SetFault(StandInNetwork::Fault::kStatus500);
         return callback;
       },
       alice_, alice, "alice", alice, 6110,
       [&] { network_.SetFault(StandInNetwork::Fault::kNone); }},
  };

  std::map<std::string, int> counts;
  std::vector<std::string> states;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string rid = "link-case-" + std::to_string(i);
    SCOPED_TRACE(rid + " " + c.outcome);
    const std::string callback = c.callback();
    states.push_back(QueryValue(callback, "state"));
    int status = 0;
    const std::string location = Location(host_->port(), callback, c.caller, &status, rid);
    c.after();
    EXPECT_EQ(status, 302);
    EXPECT_EQ(location.rfind(std::string(c.outcome) == "linked" ? "/?linked=" : "/?link_error=", 0),
              0u)
        << location;
    ++counts[c.outcome];

    const std::string line = AccessLine(rid);
    ASSERT_FALSE(line.empty()) << host_->log();
    EXPECT_NE(line.find("GET " + callback_path + " "), std::string::npos) << line;
    EXPECT_NE(line.find(" link=" + std::string(c.outcome)), std::string::npos) << line;
    const std::string uid = c.session_uid ? std::to_string(*c.session_uid) : "-";
    EXPECT_NE(line.find(" uid=" + uid + " status=302 code=" + std::to_string(c.code) + " "),
              std::string::npos)
        << line;
  }

  // One audit row per callback, found by its request id.
  RunResult audit = RunHost({"user", "audit", "--json", "--data-dir", data_.path()});
  ASSERT_EQ(audit.exit_code, 0) << audit.err;
  Keep(audit.out);
  const std::string log = host_->log();
  for (const std::string& state : states) {
    if (state.empty()) continue;
    EXPECT_EQ(log.find(state), std::string::npos) << "the log shows a state";
    EXPECT_EQ(audit.out.find(state), std::string::npos) << "the audit shows a state";
  }
  std::map<std::string, std::vector<Json::Value>> rows;
  std::istringstream lines(audit.out);
  Json::CharReaderBuilder reader;
  for (std::string text; std::getline(lines, text);) {
    Json::Value row;
    std::istringstream in(text);
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(reader, in, &row, &errors)) << text;
    rows[row["request_id"].asString()].push_back(row);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string rid = "link-case-" + std::to_string(i);
    SCOPED_TRACE(rid + " " + c.outcome);
    std::vector<Json::Value> links, saves;
    for (const Json::Value& row : rows[rid]) {
      (row["action"] == "link" ? links : saves).push_back(row);
    }
    ASSERT_EQ(links.size(), 1u) << audit.out;
    EXPECT_EQ(links[0]["outcome"], c.outcome);
    EXPECT_EQ(links[0]["network"], kNet);
    EXPECT_EQ(links[0]["uid"].isNull() ? "-" : links[0]["uid"].asString(),
              c.audit_uid ? std::to_string(*c.audit_uid) : "-");
    EXPECT_EQ(links[0]["user"], c.audit_name);
    // What a link saved is audited under its user's name too, whether the
    // callback named her session or not.
    const bool linked = std::string(c.outcome) == "linked";
    ASSERT_EQ(saves.size(), linked ? 1u : 0u) << audit.out;
    if (linked) {
      EXPECT_EQ(saves[0]["user"], "alice");
    }
  }

  const std::string metrics = host_->MetricsText();
  for (const auto& [outcome, count] : counts) {
    EXPECT_NE(metrics.find("tarn_link_outcomes_total{network=\"stand-in\",outcome=\"" + outcome +
                           "\"} " + std::to_string(count) + "\n"),
              std::string::npos)
        << outcome << "\n"
        << metrics;
  }
}

// A network set up from its issuer: the `iss` of each answer is checked
// (RFC 9207), required once the metadata says it is always sent, and an
// answer that fails the check stores nothing. Extra authorize parameters
// reach the network.
TEST_F(LinkFlowTest, IssuerOfTheAnswerIsChecked) {
  using Iss = StandInNetwork::Iss;
  Json::Value block = network_.IssuerBlock(kNet, "client.secret");
  block["authorize_params"]["prompt"] = "consent";
  block["authorize_params"]["access_type"] = "offline";
  const struct {
    bool always_sent;  // what the metadata says
    Iss sent;
    const char* outcome;
  } cases[] = {
      {false, Iss::kNone, "/?linked=stand-in"},
      {false, Iss::kOwn, "/?linked=stand-in"},
      {false, Iss::kOther, "/?link_error=issuer&social_type=stand-in"},
      {true, Iss::kNone, "/?link_error=issuer&social_type=stand-in"},
      {true, Iss::kOther, "/?link_error=issuer&social_type=stand-in"},
      {true, Iss::kOwn, "/?linked=stand-in"},
  };
  bool always_sent = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.outcome) + (c.always_sent ? ", always sent" : ""));
    if (c.always_sent != always_sent) {
      always_sent = c.always_sent;
      network_.SetMetadata("", always_sent);
      const int reads = network_.metadata_requests();
      ASSERT_NO_FATAL_FAILURE(StartHost(block));
      EXPECT_EQ(network_.metadata_requests(), reads + 1) << "the issuer's document is read once";
    }
    network_.SendIss(c.sent);
    const int exchanges = network_.token_requests();
    const std::string callback = Consent(alice_);
    EXPECT_EQ(network_.last_authorization()["prompt"], "consent");
    EXPECT_EQ(network_.last_authorization()["access_type"], "offline");
    EXPECT_EQ(Location(host_->port(), callback, alice_), c.outcome);
    const bool linked = std::string(c.outcome) == "/?linked=stand-in";
    EXPECT_EQ(network_.token_requests(), exchanges + (linked ? 1 : 0)) << "a code was spent";
    Json::Value stored = StoredToken(alice_);
    EXPECT_EQ(stored["success"].asBool(), linked) << Text(stored);
    if (linked) {
      secrets_.push_back(stored["data"]["access_token"].asString());
      secrets_.push_back(stored["data"]["refresh_token"].asString());
      EXPECT_EQ(Call(alice_, kToken, 1, "delete", Params("social_type", kNet))["success"], true);
    }
  }
}

// Off loopback the redirect address is a setting: a host that would have to
// derive it from a client's Host header does not start. (192.0.2.1 is a
// documentation address this machine does not have, so nothing listens
// beyond loopback either way.)
TEST_F(LinkFlowTest, RedirectAddressIsRequiredBeyondLoopback) {
  std::vector<std::string> args = TestHostArgs(data_.path());
  args.insert(args.end(),
              {"--networks-file", data_.path() + "/networks.json", "--address", "192.0.2.1"});
  HostProcess refused(args);
  EXPECT_FALSE(refused.running());
  EXPECT_NE(refused.log().find("\"redirect_uri\" is required when the host listens beyond "
                               "loopback"),
            std::string::npos)
      << refused.log();
  EXPECT_NE(refused.log().find("/webapi/link/stand-in/callback"), std::string::npos);
}

TEST_F(LinkFlowTest, NetworkFaultsGiveTheirCodesAndTheHostKeepsServing) {
  ASSERT_EQ(Location(host_->port(), Consent(alice_), alice_), "/?linked=stand-in");
  using Fault = StandInNetwork::Fault;
  const std::pair<Fault, int> cases[] = {{Fault::kStatus500, 6110},
                                         {Fault::kRedirect, 6110},
                                         {Fault::kMalformed, 6111},
                                         {Fault::kMissingField, 6111},
                                         {Fault::kOversized, 6112}};
  Json::Value friends(Json::objectValue);
  friends["social_type"] = kNet;
  for (const auto& [fault, code] : cases) {
    SCOPED_TRACE(code);
    network_.SetFault(fault);
    EXPECT_EQ(Status(alice_)["error"], code);
    Json::Value reply = Call(alice_, "TARN.SocialAccount.Friend", 1, "list", friends);
    EXPECT_EQ(reply["error"]["code"], 7000);
    EXPECT_NE(reply["error"]["data"].asString().find(std::to_string(code)), std::string::npos);
  }

  // Slow answers: every caller is let go at the total timeout, and the host
  // serves others meanwhile.
  network_.SetFault(Fault::kSlow);
  const auto start = std::chrono::steady_clock::now();
  std::vector<Json::Value> results(4);
  std::vector<std::thread> callers;
  for (Json::Value& result : results) {
    callers.emplace_back([&] { result = Status(alice_); });
  }
  Json::Value session;
  EXPECT_EQ(host_->Get("/webapi/auth/session", Bearer(bob_), &session), 200);
  for (std::thread& caller : callers) caller.join();
  for (const Json::Value& result : results) EXPECT_EQ(result["error"], 6109);
  // The stand-in would hold each answer for 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));

  network_.SetFault(Fault::kNone);
  EXPECT_EQ(Status(alice_)["name"], "Alice Stand-In");
}

// The redirect address derived from a Host header, for a network that names
// none: only a loopback host and port of the crafted URLs give one, and the
// address is exactly that host and port.
TEST_F(LinkFlowTest, OnlyALoopbackHostHeaderGivesARedirectAddress) {
  httplib::Client client("127.0.0.1", host_->port());
  client.set_read_timeout(10, 0);
  for (const testing::UrlCase& row : testing::kUrlCases) {
    const std::string host = testing::AuthorityText(row.url);
    SCOPED_TRACE("Host: " + host);
    httplib::Headers headers = Bearer(alice_);
    headers.emplace("Host", host);
    auto result = client.Get("/webapi/link/stand-in/start", headers);
    ASSERT_TRUE(result);
    const std::string location = result->get_header_value("Location");
    if (!row.host_header) {
      EXPECT_NE(result->status, 302);
      EXPECT_EQ(location, "");
      continue;
    }
    EXPECT_EQ(result->status, 302) << result->body;
    EXPECT_EQ(QueryValue(location, "redirect_uri"),
              "http://" + host + "/webapi/link/stand-in/callback");
  }
}

}  // namespace
}  // namespace tarn::host_test
