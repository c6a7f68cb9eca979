// How the friend list, message send and token handlers turn what the service
// answers into their one reply.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/module/module_fixture.h"

namespace tarn::testing {
namespace {

// Drives each handler with a scripted service answer and compares the whole reply and the sequence
// of backend calls with a table row. The script sets the backend's answers first, and Call then
// clears only the records, so the answers survive into the handler. Failed friend lists have their
// own test, because their reply carries JSON text that is compared after parsing.
constexpr char kFriend[] = R"({"social_type":"a"})";
constexpr char kSendAll[] = R"({"social_type":"a","to":"bob","message":"hi","links":"l"})";
constexpr char kOne[] = R"({"social_type":"a"})";
// Both tokens contain "secret", the word the test searches for in the reply.
constexpr char kSet[] =
    R"({"social_type":"a","social_id":"42","access_token":"at-secret","refresh_token":"rt-secret"})";

struct OutcomeCase {
  const char* name;
  Method method;
  const char* params;
  std::function<void(RecordingBackend&)> script;
  std::string reply;
  const char* backendCalls;
};

std::ostream& operator<<(std::ostream& out, const OutcomeCase& c) { return out << c.name; }

// Defined above kOutcomes because objects in one file are initialized in order, and the table's
// replies are built from it.
const Json::Value kNull;
const char kRecord[] = R"({"items":[{"id":"1"}],"next":"p3"})";

// An empty call list means the request ended before it reached the service, as when refresh_token
// is an object or array. The row for send with kFriend has no "to" parameter, so a reply of 6150
// rather than 7001 shows that the account is created before "to" is checked.
const OutcomeCase kOutcomes[] = {
    {"friend list refused", kFriendList, kFriend, [](RecordingBackend& b) { b.refuse["a"] = 6150; },
     Failure(6150), "CreateAccount"},
    {"friend list", kFriendList, kFriend,
     [](RecordingBackend& b) {
       b.friends = {true, Parse(kRecord)};
     },
     Success(Parse(kRecord)), "CreateAccount getFriendList"},
    {"friend list left null", kFriendList, kFriend, [](RecordingBackend&) {}, Success(kNull),
     "CreateAccount getFriendList"},
    {"send refused before to is examined", kSend, kFriend,
     [](RecordingBackend& b) { b.refuse["a"] = 6150; }, Failure(6150), "CreateAccount"},
    {"send fails", kSend, kSendAll, [](RecordingBackend& b) { b.sendOk = false; }, Failure(7000),
     "CreateAccount sendMessage"},
    {"send", kSend, kSendAll, [](RecordingBackend&) {}, Success(Json::Value("send success")),
     "CreateAccount sendMessage"},
    {"get fails, output dropped", kTokenGet, kOne,
     [](RecordingBackend& b) {
       // The operation fails yet leaves a record. The expected reply is 7003 with null data, so
       // the record must not show up in it.
       b.token = {false, Parse(kRecord)};
     },
     Failure(7003), "getToken"},
    {"get writes nothing", kTokenGet, kOne, [](RecordingBackend&) {}, Success(kNull), "getToken"},
    {"get", kTokenGet, kOne,
     [](RecordingBackend& b) {
       b.token = {true, Parse(kRecord)};
     },
     Success(Parse(kRecord)), "getToken"},
    {"set rejected", kTokenSet, kSet, [](RecordingBackend& b) { b.valid = false; }, Failure(7001),
     "checkTokenValid"},
    {"set not saved", kTokenSet, kSet, [](RecordingBackend& b) { b.saved = false; }, Failure(7002),
     "checkTokenValid saveToken"},
    {"set", kTokenSet, kSet, [](RecordingBackend&) {}, Success(Json::Value("save success")),
     "checkTokenValid saveToken"},
    {"set refresh_token object", kTokenSet,
     R"({"social_type":"a","social_id":"42","access_token":"at-secret","refresh_token":{"a":1}})",
     [](RecordingBackend&) {},
     Failure(7001, Json::Value("refresh_token field need to be string, number or boolean")), ""},
    {"set refresh_token array", kTokenSet,
     R"({"social_type":"a","social_id":"42","access_token":"at-secret","refresh_token":[]})",
     [](RecordingBackend&) {},
     Failure(7001, Json::Value("refresh_token field need to be string, number or boolean")), ""},
    {"delete fails", kTokenDelete, kOne, [](RecordingBackend& b) { b.deleted = false; },
     Failure(7004), "deleteToken"},
    {"delete", kTokenDelete, kOne, [](RecordingBackend&) {}, Success(Json::Value("delete success")),
     "deleteToken"},
};

class Outcome : public ModuleTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(Outcome, ReplyFollowsTheServiceAnswer) {
  const OutcomeCase& c = GetParam();
  c.script(*backend);
  // Text copies the reply into a string that can be both compared and searched.
  const std::string reply = Text(Call(c.method, c.params));
  EXPECT_EQ(reply, c.reply);
  EXPECT_EQ(BackendCalls(), c.backendCalls);
  EXPECT_EQ(reply.find("secret"), std::string::npos) << "a token reached the reply";
}

INSTANTIATE_TEST_SUITE_P(Handlers, Outcome, ::testing::ValuesIn(kOutcomes));

// A failed friend list carries the JSON text of what the account left, and
// the account starts from a null value.
TEST_F(ModuleTest, FailedFriendListCarriesItsJsonText) {
  // The account leaves an object, a null and a bare string in turn. For the last, the reply's data
  // is the three characters "x" with their quotes, which parse back to the string x.
  for (const char* left : {R"({"error":"rate limited","retry":[5,"s"]})", "null", R"("x")"}) {
    SCOPED_TRACE(left);
    backend->friends = {false, Parse(left)};
    const FakeResponse::Reply& reply = Call(kFriendList, kFriend);
    EXPECT_EQ(reply.code, 7000);
    // Stops before asString, which throws on an object or array.
    ASSERT_TRUE(reply.data.isString());
    // Parsing both sides makes the comparison independent of spacing and line breaks in the text.
    EXPECT_EQ(Parse(reply.data.asString()), Parse(left));
    // Prepare clears outputsIn in each round, so one entry means one getFriendList call in this
    // round.
    ASSERT_EQ(backend->outputsIn.size(), 1u);
    EXPECT_TRUE(backend->outputsIn[0].isNull());
  }
}

}  // namespace
}  // namespace tarn::testing
