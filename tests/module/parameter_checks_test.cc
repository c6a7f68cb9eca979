// The parameter checks of every handler: each checked parameter, absent or of
// a wrong JSON type, ends the request with 7001 and its own message before the
// service does the method's work; the first failing check decides.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/module/module_fixture.h"

namespace tarn::testing {
namespace {

enum class Kind { kString, kOptionalString, kArray };

struct CheckCase {
  Method method;
  const char* valid;      // parameters that pass every check
  const char* parameter;  // the one under test
  const char* later;      // the parameters checked after it, space-separated
  Kind kind;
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
constexpr char kSocialType[] = "social_type field is required and type need to be string";

// clang-format off
const CheckCase kChecks[] = {
    {kStatus, R"({"data":[]})", "data", "", Kind::kArray,
     "data field is required and need to be array", ""},
    {kFriendList, kFriend, "social_type", "next_token", Kind::kString, kSocialType, ""},
    {kFriendList, kFriend, "next_token", "", Kind::kOptionalString,
     "next page token is required and type need to be string", ""},
    {kSend, kSendAll, "social_type", "to message links", Kind::kString, kSocialType, ""},
    {kSend, kSendAll, "to", "message links", Kind::kString,
     "to field is required and type need to be string", "CreateAccount"},
    {kSend, kSendAll, "message", "links", Kind::kString, "message field is required",
     "CreateAccount"},
    {kSend, kSendAll, "links", "", Kind::kString, "links field is required", "CreateAccount"},
    {kTokenGet, kOne, "social_type", "", Kind::kString, kSocialType, ""},
    {kTokenDelete, kOne, "social_type", "", Kind::kString, kSocialType, ""},
    {kTokenSet, kSet, "social_type", "social_id access_token", Kind::kString, kSocialType, ""},
    {kTokenSet, kSet, "social_id", "access_token", Kind::kString,
     "social_id is required and type need to be string", ""},
    {kTokenSet, kSet, "access_token", "", Kind::kString,
     "access_token field is required and type need to be string", ""},
};
// clang-format on

std::vector<std::string> Words(const char* text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

class ParameterCheck : public ModuleTest, public ::testing::WithParamInterface<CheckCase> {};

// Each wrong form of the parameter fails with its message, also when every
// later parameter is wrong the same way; the method's service work is not
// done.
TEST_P(ParameterCheck, WrongFormFailsWithItsMessage) {
  const CheckCase& c = GetParam();
  // std::nullopt: the parameter is absent.
  std::vector<std::optional<Json::Value>> wrongForms = {
      Json::Value(5), Json::Value(true), Json::Value(), Json::Value(Json::objectValue),
      c.kind == Kind::kArray ? Json::Value("") : Json::Value(Json::arrayValue)};
  if (c.kind != Kind::kOptionalString) wrongForms.push_back(std::nullopt);

  for (const std::optional<Json::Value>& form : wrongForms) {
    SCOPED_TRACE("form " + (form ? Text(*form) : std::string("absent")));
    Json::Value params = Parse(c.valid);
    auto put = [&](const std::string& name) {
      form ? void(params[name] = *form) : params.removeMember(name);
    };
    put(c.parameter);
    for (const std::string& name : Words(c.later)) put(name);

    EXPECT_EQ(Text(Call(c.method, params)), Failure(7001, Json::Value(c.message)));
    EXPECT_EQ(BackendCalls(), c.backendCallsOnFailure);
  }
}

TEST_P(ParameterCheck, EmptyValuePasses) {
  const CheckCase& c = GetParam();
  Json::Value params = Parse(c.valid);
  params[c.parameter] = c.kind == Kind::kArray ? Json::Value(Json::arrayValue) : Json::Value("");
  EXPECT_TRUE(Call(c.method, params).success) << Text(response->only());
  if (c.kind == Kind::kOptionalString) {
    params.removeMember(c.parameter);
    EXPECT_TRUE(Call(c.method, params).success) << Text(response->only());
  }
}

INSTANTIATE_TEST_SUITE_P(EveryCheck, ParameterCheck, ::testing::ValuesIn(kChecks));

}  // namespace
}  // namespace tarn::testing
