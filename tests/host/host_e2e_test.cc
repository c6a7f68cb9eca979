// The real host, module and service together: a user logs in, links a
// sandbox account, and uses all seven methods over HTTP.
#include <gtest/gtest.h>
#include <json/writer.h>

#include <ctime>

#include "tests/host/host_process.h"

namespace tarn::host_test {
namespace {

std::string Text(const Json::Value& value) {
  // With empty indentation the writer puts everything on one line without spaces, and JsonCpp
  // keeps object members in key order. That makes the text of two equal values identical, so the
  // tests can compare whole replies as strings.
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

Json::Value Params(std::initializer_list<std::pair<const char*, Json::Value>> members) {
  // Starts as an object, so an empty list gives {} and not null. If a name is repeated, the later
  // value replaces the earlier one.
  Json::Value params(Json::objectValue);
  for (const auto& [name, value] : members) params[name] = value;
  return params;
}

// This is the name of an API, not a token. The token values are kAccessToken and kRefreshToken
// below.
constexpr const char* kToken = "TARN.SocialAccount.Token";
constexpr const char* kAlicePassword = "alice-e2e-password";
constexpr const char* kBobPassword = "bob-e2e-password";
// TearDown looks for this value and the next in the host's log. A test that stores other tokens
// has to add them to that search, or a leak of them would go unnoticed.
constexpr const char* kAccessToken = "sandbox-demo-token-alice";
constexpr const char* kRefreshToken = "alice-refresh-secret-0451";

class HostEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both users are written into the data folder before the host process starts on it, so the
    // logins below can succeed.
    AddUser(data_.path(), "alice", kAlicePassword);
    AddUser(data_.path(), "bob", kBobPassword);
    host_ = std::make_unique<HostProcess>(TestHostArgs(data_.path()));
    ASSERT_TRUE(host_->running()) << host_->log();
    Json::Value login;
    alice_ = host_->Login("alice", kAlicePassword, &login);
    ASSERT_FALSE(alice_.empty()) << Text(login);
    // Kept so that a test can send Alice's uid as a parameter from Bob's session.
    alice_uid_ = login["data"]["uid"].asUInt();
    bob_ = host_->Login("bob", kBobPassword, &login);
    ASSERT_FALSE(bob_.empty()) << Text(login);
  }

  // The log of the whole run holds no password and no token of any kind.
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp stopped at a failed ASSERT, so the process may not
    // have been created.
    if (!host_) return;
    const std::string log = host_->log();
    EXPECT_EQ(host_->Stop(), 0) << log;
    // The two session tokens are searched for as well as the fixed secrets. An empty string is
    // found in every log, so after a failed login this check fails too.
    for (const std::string& secret :
         {std::string(kAlicePassword), std::string(kBobPassword), std::string(kAccessToken),
          std::string(kRefreshToken), alice_, bob_}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "the log shows a secret";
    }
  }

  Json::Value Call(const std::string& session, const std::string& api, int version,
                   const std::string& method, const Json::Value& params, int status = 200) {
    // Checks the HTTP status and leaves the envelope to the caller. The status defaults to 200
    // because an error reported by the module also arrives with 200; a test tells the two apart by
    // "success".
    Json::Value reply;
    EXPECT_EQ(host_->Call(session, api, version, method, params, &reply), status)
        << api << " " << method << ": " << Text(reply);
    return reply;
  }

  void LinkAlice() {
    Json::Value reply = Call(alice_, kToken, 1, "set",
                             Params({{"social_type", "sandbox"},
                                     {"social_id", "sb-alice"},
                                     {"access_token", kAccessToken},
                                     {"refresh_token", kRefreshToken}}));
    // A failed ASSERT returns from this helper alone, so the calling test goes on and may report
    // further failures that stem from the missing link.
    ASSERT_EQ(Text(reply), R"({"data":"save success","success":true})");
  }

  TempDir data_;
  std::unique_ptr<HostProcess> host_;
  std::string alice_, bob_;
  unsigned int alice_uid_ = 0;
};

TEST_F(HostEndToEnd, ServesAllSevenMethods) {
  Json::Value apis;
  // Sent without a session: the list of methods is open to callers who are not logged in. The
  // whole text is compared, which fixes the order of the rows too. The status method fills two of
  // the seven rows, one for each version.
  ASSERT_EQ(host_->Get("/webapi/apis", {}, &apis), 200);
  EXPECT_EQ(Text(apis["data"]["apis"]),
            R"([{"api":"TARN.SocialAccount","method":"status","version":1},)"
            R"({"api":"TARN.SocialAccount","method":"status","version":2},)"
            R"({"api":"TARN.SocialAccount.Friend","method":"list","version":1},)"
            R"({"api":"TARN.SocialAccount.Message","method":"send","version":1},)"
            R"({"api":"TARN.SocialAccount.Token","method":"delete","version":1},)"
            R"({"api":"TARN.SocialAccount.Token","method":"get","version":1},)"
            R"({"api":"TARN.SocialAccount.Token","method":"set","version":1}])");

  // The calls that follow need a linked account, so this comes first and the delete comes last.
  LinkAlice();

  Json::Value token = Call(alice_, kToken, 1, "get", Params({{"social_type", "sandbox"}}));
  ASSERT_TRUE(token["success"].asBool()) << Text(token);
  EXPECT_EQ(token["data"]["social_id"].asString(), "sb-alice");
  EXPECT_EQ(token["data"]["access_token"].asString(), kAccessToken);

  // One request mixes two good entries with one whose type is a number. The bad entry must get its
  // own error 7001 in third place, without failing the call or shifting the other results.
  Json::Value entries(Json::arrayValue);
  entries.append(Params({{"social_type", "sandbox"}}));
  entries.append(Params({{"social_type", "sandbox"}, {"pic_size", "64"}}));
  entries.append(Params({{"social_type", 5}}));
  Json::Value v1 = Call(alice_, "TARN.SocialAccount", 1, "status", Params({{"data", entries}}));
  Json::Value v2 = Call(alice_, "TARN.SocialAccount", 2, "status", Params({{"data", entries}}));
  ASSERT_TRUE(v1["success"].asBool()) << Text(v1);
  // Both versions get the same entries and must give the same text, so a change to one of them
  // alone shows up here.
  EXPECT_EQ(Text(v1), Text(v2));
  ASSERT_EQ(v1["data"]["result"].size(), 3u) << Text(v1);
  EXPECT_FALSE(v1["data"]["result"][0].isMember("error")) << Text(v1);
  EXPECT_EQ(Text(v1["data"]["result"][2]), R"({"error":7001})");

  Json::Value friends =
      Call(alice_, "TARN.SocialAccount.Friend", 1, "list", Params({{"social_type", "sandbox"}}));
  EXPECT_TRUE(friends["success"].asBool()) << Text(friends);

  Json::Value sent = Call(alice_, "TARN.SocialAccount.Message", 1, "send",
                          Params({{"social_type", "sandbox"},
                                  {"to", "sb-bob"},
                                  {"message", "hello from the host test"},
                                  {"links", ""}}));
  EXPECT_EQ(Text(sent), R"({"data":"send success","success":true})");

  // A module error is a reply like any other: HTTP 200, success false.
  Json::Value bad = Call(alice_, kToken, 1, "get", Params({{"social_type", 1}}));
  // The type is the number 1 where a string is required. Call has already checked that the HTTP
  // status was 200.
  EXPECT_EQ(Text(bad),
            R"({"error":{"code":7001,"data":"social_type field is required and type need to be )"
            R"(string"},"success":false})");

  Json::Value deleted = Call(alice_, kToken, 1, "delete", Params({{"social_type", "sandbox"}}));
  EXPECT_EQ(Text(deleted), R"({"data":"delete success","success":true})");
  Json::Value gone = Call(alice_, kToken, 1, "get", Params({{"social_type", "sandbox"}}));
  // After the delete the account is unknown again: code 7003, with "data" present and null.
  EXPECT_EQ(Text(gone), R"({"error":{"code":7003,"data":null},"success":false})");
}

TEST_F(HostEndToEnd, AUsersTokensStayTheirs) {
  LinkAlice();
  const Json::Value as_alice = Params({{"social_type", "sandbox"}, {"uid", alice_uid_}});
  // Bob tries twice, first plainly and then naming Alice's uid. The second round would succeed if
  // the module took the user from the parameters and not from the session.
  for (const Json::Value& params : {Params({{"social_type", "sandbox"}}), as_alice}) {
    SCOPED_TRACE(Text(params));
    Json::Value got = Call(bob_, kToken, 1, "get", params);
    // This is the same reply a user gets after deleting their own link, so it does not tell Bob
    // that Alice has one.
    EXPECT_EQ(Text(got), R"({"error":{"code":7003,"data":null},"success":false})");
    EXPECT_EQ(Text(got).find(kAccessToken), std::string::npos);
    Json::Value removed = Call(bob_, kToken, 1, "delete", params);
    EXPECT_FALSE(removed["success"].asBool()) << Text(removed);

    Json::Value entries(Json::arrayValue);
    entries.append(params);
    Json::Value status = Call(bob_, "TARN.SocialAccount", 2, "status", Params({{"data", entries}}));
    EXPECT_TRUE(status["data"]["result"][0].isMember("error")) << Text(status);
  }
  // Bob's attempts left Alice's link as it was.
  Json::Value mine = Call(alice_, kToken, 1, "get", Params({{"social_type", "sandbox"}}));
  // The loop sent two deletes, one of them with Alice's uid, so the stored token is read back to
  // prove that neither reached her link.
  EXPECT_EQ(mine["data"]["access_token"].asString(), kAccessToken) << Text(mine);
}

// The page's view of a user's accounts: what is linked, under which name, and
// what was unlinked lately; never a token, and only the caller's own.
TEST_F(HostEndToEnd, TheAccountsViewShowsTheCallersLinksAndUnlinks) {
  // Reads the view with the session in a cookie, as a browser would. Both token searches sit in
  // here, so they run on every reply the test fetches this way, before and after linking.
  auto accounts = [this](const std::string& session) {
    Json::Value reply;
    EXPECT_EQ(host_->Get("/webapi/accounts", {{"Cookie", "tarn_session=" + session}}, &reply), 200)
        << Text(reply);
    EXPECT_EQ(Text(reply).find(kAccessToken), std::string::npos);
    EXPECT_EQ(Text(reply).find(kRefreshToken), std::string::npos);
    return reply;
  };
  EXPECT_EQ(Text(accounts(alice_)), R"({"data":{"accounts":[],"unlinked":[]},"success":true})");

  // Taken in whole seconds before the link is made, so the checks of the times use "at least":
  // linking may happen within the same second.
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  LinkAlice();
  // Copied into a value on purpose. accounts() returns a temporary, and a reference to its "data"
  // member would dangle after this statement.
  Json::Value linked = accounts(alice_)["data"];
  ASSERT_EQ(linked["accounts"].size(), 1u) << Text(linked);
  const Json::Value& entry = linked["accounts"][0];
  EXPECT_EQ(entry["social_type"], "sandbox");
  EXPECT_EQ(entry["social_id"], "sb-alice");
  EXPECT_EQ(entry["name"], "Alice Sandbox");
  EXPECT_EQ(entry["state"], "linked");
  EXPECT_FALSE(entry.isMember("reason"));
  EXPECT_GE(entry["linked_at"].asInt64(), before);
  EXPECT_EQ(Text(accounts(bob_)), R"({"data":{"accounts":[],"unlinked":[]},"success":true})");

  Call(alice_, kToken, 1, "delete", Params({{"social_type", "sandbox"}}));
  Json::Value after = accounts(alice_)["data"];
  // Unlinking moves the entry from one list to the other: "accounts" is empty again and "unlinked"
  // holds the one record.
  EXPECT_EQ(after["accounts"].size(), 0u) << Text(after);
  ASSERT_EQ(after["unlinked"].size(), 1u) << Text(after);
  EXPECT_EQ(after["unlinked"][0]["social_type"], "sandbox");
  EXPECT_EQ(after["unlinked"][0]["revocation"], "not_supported");
  EXPECT_GE(after["unlinked"][0]["at"].asInt64(), before);

  Json::Value refused;
  // Without a session the view is refused, not shown empty.
  EXPECT_EQ(host_->Get("/webapi/accounts", {}, &refused), 401);
  EXPECT_EQ(refused["error"]["code"], 8005) << Text(refused);
}

}  // namespace
}  // namespace tarn::host_test
