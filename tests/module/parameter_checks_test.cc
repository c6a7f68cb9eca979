// The parameter checks of every handler: each checked parameter, absent or of
// a wrong JSON type, ends the request with 7001 and its own message before the
// service does the method's work; the first failing check decides.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/module/module_fixture.h"

namespace tarn::testing {
namespace {

struct CheckCase {
  Method method;
  const char* valid;               // parameters that pass every check
  const char* parameter;           // the one under test
  std::vector<const char*> later;  // parameters checked after it
  bool isArray;
  bool optional;  // absent passes
  const char* message;
  const char* backendCallsOnFailure;
};

std::ostream& operator<<(std::ostream& out, const CheckCase& c) {
  return out << c.method.api << "." << c.method.name << " " << c.parameter;
}

constexpr char kFriend[] = R"({"social_type":"a","next_token":"p2"})";
constexpr char kSendAll[] = R"({"social_type":"a","to":"bob","message":"hi","links":"l"})";
constexpr char kOne[] = R"({"social_type":"a"})";
constexpr char kSet[] =
    R"({"social_type":"a","social_id":"42","access_token":"at-secret","refresh_token":"rt"})";

const CheckCase kChecks[] = {
    {kStatus,
     R"({"data":[]})",
     "data",
     {},
     true,
     false,
     "data field is required and need to be array",
     ""},
    {kFriendList,
     kFriend,
     "social_type",
     {"next_token"},
     false,
     false,
     "social_type field is required and type need to be string",
     ""},
    {kFriendList,
     kFriend,
     "next_token",
     {},
     false,
     true,
     "next page token is required and type need to be string",
     ""},
    {kSend,
     kSendAll,
     "social_type",
     {"to", "message", "links"},
     false,
     false,
     "social_type field is required and type need to be string",
     ""},
    {kSend,
     kSendAll,
     "to",
     {"message", "links"},
     false,
     false,
     "to field is required and type need to be string",
     "CreateAccount"},
    {kSend,
     kSendAll,
     "message",
     {"links"},
     false,
     false,
     "message field is required",
     "CreateAccount"},
    {kSend, kSendAll, "links", {}, false, false, "links field is required", "CreateAccount"},
    {kTokenGet,
     kOne,
     "social_type",
     {},
     false,
     false,
     "social_type field is required and type need to be string",
     ""},
    {kTokenDelete,
     kOne,
     "social_type",
     {},
     false,
     false,
     "social_type field is required and type need to be string",
     ""},
    {kTokenSet,
     kSet,
     "social_type",
     {"social_id", "access_token"},
     false,
     false,
     "social_type field is required and type need to be string",
     ""},
    {kTokenSet,
     kSet,
     "social_id",
     {"access_token"},
     false,
     false,
     "social_id is required and type need to be string",
     ""},
    {kTokenSet,
     kSet,
     "access_token",
     {},
     false,
     false,
     "access_token field is required and type need to be string",
     ""},
};

class ParameterCheck : public ModuleTest, public ::testing::WithParamInterface<CheckCase> {};

// Each wrong form of the parameter fails with its message, also when every
// later parameter is wrong the same way; the method's service work is not
// done.
TEST_P(ParameterCheck, WrongFormFailsWithItsMessage) {
  const CheckCase& c = GetParam();
  // std::nullopt: the parameter is absent.
  std::vector<std::optional<Json::Value>> wrongForms = {
      Json::Value(5), Json::Value(true), Json::Value(), Json::Value(Json::objectValue),
      c.isArray ? Json::Value("") : Json::Value(Json::arrayValue)};
  if (!c.optional) wrongForms.push_back(std::nullopt);

  for (const std::optional<Json::Value>& form : wrongForms) {
    SCOPED_TRACE("form " + (form ? Text(*form) : std::string("absent")));
    Json::Value params = Parse(c.valid);
    auto put = [&](const char* name) {
      form ? void(params[name] = *form) : params.removeMember(name);
    };
    put(c.parameter);
    for (const char* name : c.later) put(name);

    EXPECT_EQ(Text(Call(c.method, params)), Failure(7001, Json::Value(c.message)));
    EXPECT_EQ(BackendCalls(), c.backendCallsOnFailure);
  }
}

TEST_P(ParameterCheck, EmptyValuePasses) {
  const CheckCase& c = GetParam();
  Json::Value params = Parse(c.valid);
  params[c.parameter] = c.isArray ? Json::Value(Json::arrayValue) : Json::Value("");
  EXPECT_TRUE(Call(c.method, params).success) << Text(response->only());
  if (c.optional) {
    params.removeMember(c.parameter);
    EXPECT_TRUE(Call(c.method, params).success) << Text(response->only());
  }
}

INSTANTIATE_TEST_SUITE_P(EveryCheck, ParameterCheck, ::testing::ValuesIn(kChecks));

}  // namespace
}  // namespace tarn::testing
