// What each handler asks of the host and hands to the service: the request
// calls in order, the service calls in order, and the exact members and JSON
// types of every service request.
#include <gtest/gtest.h>

#include <functional>

#include "tests/module/module_fixture.h"

namespace tarn::testing {
namespace {

// The two call strings are whole logs, names joined by single spaces, and are compared for
// equality, so an extra, missing or reordered call fails the row.
struct RequestCase {
  const char* name;
  Method method;
  const char* params;
  const char* requestCalls;
  const char* backendCalls;
  const char* requests;  // what the backend received, in order; every uid is kUid, unsigned
  // Runs on the backend before the call. An empty std::function tests false, so a row without one
  // skips the step.
  std::function<void(RecordingBackend&)> script = nullptr;
};

// googletest prints a failing parameter through this operator, which it finds because it shares a
// namespace with RequestCase; without it the message would show raw bytes.
std::ostream& operator<<(std::ostream& out, const RequestCase& c) { return out << c.name; }

// Adjacent literals join, so HAS_GET("to") gives "HasParam:to GetParam:to"; a row must add the
// space between two uses itself.
#define HAS_GET(p) "HasParam:" p " GetParam:" p
// Several rows send uid 7 or an extra x, and neither may reach the service: the uid there comes
// from GetLoginUID. The request of send lacks to, message and links because those travel as a
// separate message. Token set lists the same object twice, once for checkTokenValid and once for
// saveToken.
const RequestCase kRequests[] = {
    {"status", kStatus, R"({"data":[{"social_type":"a","pic_size":"64","uid":7,"x":1}]})",
     HAS_GET("data") " GetLoginUID", "CreateAccount getUserInfo",
     R"([{"social_type":"a","pic_size":"64","uid":0}])"},
    {"friend list without next_token", kFriendList, R"({"social_type":"a","uid":7})",
     HAS_GET("social_type") " HasParam:next_token GetLoginUID", "CreateAccount getFriendList",
     R"([{"social_type":"a","next_token":"","uid":0}])"},
    {"friend list with empty next_token", kFriendList, R"({"social_type":"a","next_token":""})",
     HAS_GET("social_type") " " HAS_GET("next_token") " GetLoginUID", "CreateAccount getFriendList",
     R"([{"social_type":"a","next_token":"","uid":0}])"},
    {"friend list with next_token", kFriendList, R"({"social_type":"a","next_token":"p2"})",
     HAS_GET("social_type") " " HAS_GET("next_token") " GetLoginUID", "CreateAccount getFriendList",
     R"([{"social_type":"a","next_token":"p2","uid":0}])"},
    {"send", kSend, R"({"social_type":"a","to":"bob","message":"hi","links":"l","uid":7,"x":1})",
     HAS_GET("social_type") " GetLoginUID " HAS_GET("to") " " HAS_GET("message") " " HAS_GET(
         "links"),
     "CreateAccount sendMessage", R"([{"social_type":"a","uid":0}])"},
    {"send after the factory replaced its request", kSend,
     R"({"social_type":"a","to":"bob","message":"hi","links":"l"})",
     HAS_GET("social_type") " GetLoginUID " HAS_GET("to") " " HAS_GET("message") " " HAS_GET(
         "links"),
     "CreateAccount sendMessage", R"([{"social_type":"a","uid":0}])",
     [](RecordingBackend& b) { b.alterCreationRequest = [](Json::Value& r) { r = "text"; }; }},
    {"token get", kTokenGet, R"({"social_type":"a","social_id":"42","access_token":"t","uid":7})",
     HAS_GET("social_type") " GetLoginUID", "getToken", R"([{"social_type":"a","uid":0}])"},
    {"token delete", kTokenDelete,
     R"({"social_type":"a","social_id":"42","access_token":"t","uid":7})",
     HAS_GET("social_type") " GetLoginUID", "deleteToken", R"([{"social_type":"a","uid":0}])"},
    {"token set", kTokenSet,
     R"({"social_type":"a","social_id":"42","access_token":"at","refresh_token":"rt","uid":7})",
     HAS_GET("social_type") " " HAS_GET("social_id") " " HAS_GET("access_token") " " HAS_GET(
         "refresh_token") " GetLoginUID",
     "checkTokenValid saveToken",
     R"([{"social_type":"a","social_id":"42","access_token":"at","refresh_token":"rt","uid":0},
         {"social_type":"a","social_id":"42","access_token":"at","refresh_token":"rt","uid":0}])"},
};
#undef HAS_GET

class ServiceRequest : public ModuleTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(ServiceRequest, CallsAndMembersAreExact) {
  const RequestCase& c = GetParam();
  if (c.script) c.script(*backend);
  EXPECT_TRUE(Call(c.method, c.params).success) << Text(response->only());
  EXPECT_EQ(RequestCalls(), c.requestCalls);
  EXPECT_EQ(BackendCalls(), c.backendCalls);
  // Json::Value equality compares the type too, so a signed uid would differ from an unsigned one
  // of the same value.
  EXPECT_EQ(BackendRequests(), WithUid(c.requests));
  EXPECT_EQ(request->loginUidCalls, 1);
  // The message check applies to send alone. The size is asserted first because indexing an empty
  // vector is undefined.
  if (c.method.name == kSend.name) {
    ASSERT_EQ(backend->messages.size(), 1u);
    EXPECT_EQ(backend->messages[0], Parse(R"({"to":"bob","message":"hi","links":"l"})"));
  }
}

// ValuesIn makes one test of each row, so a new row in kRequests needs nothing more here.
INSTANTIATE_TEST_SUITE_P(EveryHandler, ServiceRequest, ::testing::ValuesIn(kRequests));

// Empty message members pass their checks and reach the account as "".
TEST_F(ModuleTest, SendPassesEmptyMessageMembersOn) {
  Call(kSend, R"({"social_type":"a","to":"","message":"","links":""})");
  ASSERT_EQ(backend->messages.size(), 1u);
  EXPECT_EQ(backend->messages[0], Parse(R"({"to":"","message":"","links":""})"));
}

// A refresh_token that is not a string reaches the store as the text
// Json::Value::asString gives it; an absent one as "".
TEST_F(ModuleTest, RefreshTokenTravelsAsText) {
  // The null pointer and the text "null" are separate cases: the first leaves the member out, the
  // second sends a JSON null.
  const struct {
    const char* refresh;  // JSON text, or null for absent
    const char* text;
  } kCases[] = {{nullptr, ""},    {R"("")", ""}, {R"("rt")", "rt"}, {"null", ""},
                {"true", "true"}, {"5", "5"},    {"-3", "-3"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.refresh ? c.refresh : "absent");
    Json::Value params = Parse(R"({"social_type":"a","social_id":"42","access_token":"at"})");
    // Indexing creates a missing member as null, so the absent case must not touch it.
    if (c.refresh) params["refresh_token"] = Parse(c.refresh);
    EXPECT_EQ(Text(Call(kTokenSet, params)), Success(Json::Value("save success")));
    // Set makes two requests, the check and the save. The count is 2 on every pass of the loop, so
    // the test relies on the record starting afresh with each Call.
    ASSERT_EQ(backend->requests.size(), 2u);
    EXPECT_EQ(backend->requests[0]["refresh_token"], Json::Value(c.text));
    EXPECT_EQ(backend->requests[1], backend->requests[0]);
  }
}

}  // namespace
}  // namespace tarn::testing
