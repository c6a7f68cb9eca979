// TARN.SocialAccount status: one result entry per element of `data`, in
// order, whatever each element or the service does.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/module/module_fixture.h"

namespace tarn::testing {
namespace {

class AccountStatus : public ModuleTest {
 protected:
  Json::Value Result() {
    const FakeResponse::Reply& reply = response->only();
    EXPECT_TRUE(reply.success) << Text(reply);
    EXPECT_EQ(reply.data.size(), 1u) << Text(reply);
    return reply.data["result"];
  }
};

TEST_F(AccountStatus, EmptyDataGivesAnEmptyResultAndAsksNothing) {
  EXPECT_EQ(Text(Call(kStatus, R"({"data":[]})")), Success(Parse(R"({"result":[]})")));
  EXPECT_EQ(BackendCalls(), "");
  EXPECT_EQ(request->loginUidCalls, 0);
}

// Elements that are no object or lack a string social_type get 7001 and no
// service call; the loop goes on and every element keeps its index.
TEST_F(AccountStatus, BadElementsGetErrorEntriesInPlace) {
  Call(kStatus, R"({"data":[{"social_type":"a"},{},5,"x",[],null,{"pic_size":"9"},
      {"social_type":5},{"social_type":true},{"social_type":null},{"social_type":{}},
      {"social_type":[]},{"social_type":"b","uid":7}]})");
  Json::Value expected(Json::arrayValue);
  expected.append(Parse(R"({"social_type":"a","pic_size":"128"})"));
  for (int i = 0; i < 11; ++i) expected.append(Parse(R"({"error":7001})"));
  expected.append(Parse(R"({"social_type":"b","pic_size":"128"})"));
  EXPECT_EQ(Result(), expected);
  EXPECT_EQ(BackendCalls(), "CreateAccount getUserInfo CreateAccount getUserInfo");
  EXPECT_EQ(BackendRequests(), WithUid(R"([{"social_type":"a","pic_size":"128","uid":0},
                                           {"social_type":"b","pic_size":"128","uid":0}])"));
  EXPECT_EQ(request->loginUidCalls, 2);
}

// The range test of pic_size: the integer its text spells must lie in
// 1..511; the text itself, unchanged, reaches the factory and the account.
TEST_F(AccountStatus, PicSizeRange) {
  const struct {
    const char* picSize;   // JSON text of the member, or null for absent
    const char* passesAs;  // the text the service sees, or null when rejected
  } kCases[] = {
      {nullptr, "128"},
      {R"("1")", "1"},
      {R"("511")", "511"},
      {R"("064")", "064"},
      {"64", "64"},
      {R"("-0")", nullptr},
      {R"("0")", nullptr},
      {R"("512")", nullptr},
      {R"("-5")", nullptr},
      {R"("+5")", nullptr},
      {R"(" 5")", nullptr},
      {R"("5 ")", nullptr},
      {R"("5a")", nullptr},
      {R"("")", nullptr},
      {R"("2147483648")", nullptr},
      {R"("4294967297")", nullptr},
      {R"("-2147483649")", nullptr},
      {"5.5", nullptr},
      {"true", nullptr},
      {"null", nullptr},
      {"{}", nullptr},
      {"[]", nullptr},
      {R"({"v":"5"})", nullptr},
      {R"(["5"])", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.picSize ? c.picSize : "absent");
    Json::Value element = Parse(R"({"social_type":"a"})");
    if (c.picSize) element["pic_size"] = Parse(c.picSize);
    Json::Value params;
    params["data"].append(element);
    Call(kStatus, params);
    if (c.passesAs) {
      EXPECT_EQ(Result()[0],
                Parse(R"({"social_type":"a","pic_size":")" + std::string(c.passesAs) + R"("})"));
      ASSERT_EQ(backend->requests.size(), 1u);
      EXPECT_EQ(backend->requests[0]["pic_size"], Json::Value(c.passesAs));
      EXPECT_EQ(request->loginUidCalls, 1);
    } else {
      EXPECT_EQ(Result()[0], Parse(R"({"error":7001})"));
      EXPECT_EQ(BackendCalls(), "");
      EXPECT_EQ(request->loginUidCalls, 0);
    }
  }
}

// Whatever getUserInfo answers becomes the element's entry: the output on
// true, only its `error` (or null) on false; each call starts from an empty
// output.
TEST_F(AccountStatus, EntryFollowsTheAccountsAnswer) {
  const struct {
    bool ok;
    const char* out;
    const char* entry;
  } kCases[] = {
      {true, R"({"name":"n","error":5})", R"({"name":"n","error":5})"},
      {true, "null", "null"},
      {true, R"("text")", R"("text")"},
      {true, "[1,2]", "[1,2]"},
      {false, R"({"error":42,"detail":"d"})", R"({"error":42})"},
      {false, R"({"error":{"code":"x"}})", R"({"error":{"code":"x"}})"},
      {false, R"({"detail":"d"})", R"({"error":null})"},
      {false, "null", R"({"error":null})"},
      {false, R"("text")", R"({"error":null})"},
      {false, R"([{"error":1}])", R"({"error":null})"},
      {false, "7", R"({"error":null})"},
  };
  Json::Value params;
  Json::Value expected(Json::arrayValue);
  for (const auto& c : kCases) {
    backend->userInfo.push_back({c.ok, Parse(c.out)});
    params["data"].append(Parse(R"({"social_type":"a"})"));
    expected.append(Parse(c.entry));
  }
  Call(kStatus, params);
  EXPECT_EQ(Result(), expected);
  ASSERT_EQ(backend->outputsIn.size(), std::size(kCases));
  for (const Json::Value& output : backend->outputsIn) EXPECT_TRUE(output.isNull());
}

// A network the factory refuses gets the factory's code as its entry; the
// elements after it are still served, and a reply of error entries only is
// still a success.
TEST_F(AccountStatus, RefusedNetworkGetsTheFactoryCode) {
  backend->refuse["gone"] = 6150;
  Call(kStatus, R"({"data":[{"social_type":"gone"},{"social_type":"a","pic_size":"32"}]})");
  EXPECT_EQ(Result(), Parse(R"([{"error":6150},{"social_type":"a","pic_size":"32"}])"));
  EXPECT_EQ(BackendCalls(), "CreateAccount CreateAccount getUserInfo");

  Call(kStatus, R"({"data":[{"social_type":"gone"},{"social_type":"a","pic_size":"0"},[]]})");
  EXPECT_EQ(Result(), Parse(R"([{"error":6150},{"error":7001},{"error":7001}])"));
}

// Every element that reaches the factory gets its own account object, also
// for the same network; the request scope releases them all.
TEST_F(AccountStatus, EachElementGetsItsOwnAccount) {
  Call(kStatus, R"({"data":[{"social_type":"a"},{"social_type":"a"}]})");
  EXPECT_EQ(BackendCalls(), "CreateAccount getUserInfo CreateAccount getUserInfo");
  EXPECT_EQ(backend->accountsAlive, 2);
  scope.reset();
  EXPECT_EQ(backend->accountsAlive, 0);
}

// getUserInfo sees pic_size as the factory left it in the element request;
// where the factory left no text there, it sees "".
TEST_F(AccountStatus, AccountSeesPicSizeAsTheFactoryLeftIt) {
  const struct {
    const char* name;
    std::function<void(Json::Value&)> alter;
    const char* seen;
  } kCases[] = {
      {"unchanged", [](Json::Value&) {}, "64"},
      {"rewritten", [](Json::Value& r) { r["pic_size"] = "256"; }, "256"},
      {"a number", [](Json::Value& r) { r["pic_size"] = 32; }, "32"},
      {"removed", [](Json::Value& r) { r.removeMember("pic_size"); }, ""},
      {"an object", [](Json::Value& r) { r["pic_size"] = Json::Value(Json::objectValue); }, ""},
      {"request no object", [](Json::Value& r) { r = Json::Value(Json::arrayValue); }, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    backend->alterCreationRequest = c.alter;
    Call(kStatus, R"({"data":[{"social_type":"a","pic_size":"64"}]})");
    EXPECT_EQ(backend->picSizes, std::vector<std::string>{c.seen});
  }
}

// Whatever the factory does to one element's request, the next element's
// request holds just its own network, picture size and user.
TEST_F(AccountStatus, FactoryChangesDoNotReachTheNextElementsRequest) {
  const struct {
    const char* name;
    std::function<void(Json::Value&)> alter;
  } kCases[] = {
      {"a member added", [](Json::Value& r) { r["next_token"] = "p2"; }},
      {"members added and one taken",
       [](Json::Value& r) {
         r.removeMember("uid");
         r["x"] = 1;
         r["y"] = Json::Value(Json::arrayValue);
       }},
      {"a member taken", [](Json::Value& r) { r.removeMember("social_type"); }},
      {"members rewritten",
       [](Json::Value& r) {
         r["uid"] = 7;
         r["pic_size"] = Json::Value(Json::objectValue);
         r["social_type"] = "z";
       }},
      {"an array", [](Json::Value& r) { r = Json::Value(Json::arrayValue); }},
      {"a string", [](Json::Value& r) { r = "text"; }},
      {"null", [](Json::Value& r) { r = Json::Value(); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    backend->alterCreationRequest = c.alter;
    Call(kStatus, R"({"data":[{"social_type":"a","pic_size":"64"},{"social_type":"b"},
        {"social_type":"c","pic_size":32}]})");
    EXPECT_EQ(BackendRequests(), WithUid(R"([{"social_type":"a","pic_size":"64","uid":0},
                                             {"social_type":"b","pic_size":"128","uid":0},
                                             {"social_type":"c","pic_size":"32","uid":0}])"));
    EXPECT_EQ(request->loginUidCalls, 3);
  }
}

// A backend installed while a request is under way makes the accounts of the
// elements after it; with none installed they get the platform's 6000.
TEST_F(AccountStatus, BackendInstalledMidRequestServesTheLaterElements) {
  auto replacement = std::make_shared<RecordingBackend>();
  const struct {
    const char* name;
    std::shared_ptr<RecordingBackend> next;
    const char* result;
    std::vector<std::string> replacementCalls;
  } kCases[] = {
      {"another backend",
       replacement,
       R"([{"social_type":"a","pic_size":"128"},{"social_type":"b","pic_size":"128"}])",
       {"CreateAccount", "getUserInfo"}},
      {"none", nullptr, R"([{"social_type":"a","pic_size":"128"},{"error":6000}])", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TARN::InstallSocialAccountBackend(backend);
    replacement->ClearRecords();
    backend->alterCreationRequest = [&c](Json::Value&) {
      TARN::InstallSocialAccountBackend(c.next);
    };
    Call(kStatus, R"({"data":[{"social_type":"a"},{"social_type":"b"}]})");
    EXPECT_EQ(Result(), Parse(c.result));
    EXPECT_EQ(BackendCalls(), "CreateAccount getUserInfo");
    EXPECT_EQ(replacement->calls, c.replacementCalls);
  }
}

}  // namespace
}  // namespace tarn::testing
