// What every handler keeps whatever happens: an exception from the host or
// the service passes through with no reply and everything the handler made
// released; a token request makes exactly one token store and releases it.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "tests/module/module_fixture.h"

namespace tarn::testing {
namespace {

struct ThrowCase {
  Method method;
  const char* params;
  const char* throwIn;  // a backend operation, or the request's GetLoginUID
  int nth;              // which call of it throws
};

std::ostream& operator<<(std::ostream& out, const ThrowCase& c) {
  return out << c.method.api << "." << c.method.name << " " << c.throwIn << " #" << c.nth;
}

constexpr char kTwo[] = R"({"data":[{"social_type":"a"},{"social_type":"b"}]})";
constexpr char kOne[] = R"({"social_type":"a"})";
constexpr char kSendAll[] = R"({"social_type":"a","to":"bob","message":"hi","links":"l"})";
constexpr char kSet[] = R"({"social_type":"a","social_id":"42","access_token":"at"})";

// Status fails at its second element, when it already holds a result and an
// account.
const ThrowCase kThrows[] = {
    {kStatus, kTwo, "CreateAccount", 2},     {kStatus, kTwo, "getUserInfo", 2},
    {kStatus, kTwo, "GetLoginUID", 2},       {kFriendList, kOne, "CreateAccount", 1},
    {kFriendList, kOne, "getFriendList", 1}, {kSend, kSendAll, "CreateAccount", 1},
    {kSend, kSendAll, "sendMessage", 1},     {kSend, kSendAll, "GetLoginUID", 1},
    {kTokenGet, kOne, "getToken", 1},        {kTokenSet, kSet, "checkTokenValid", 1},
    {kTokenSet, kSet, "saveToken", 1},       {kTokenSet, kSet, "GetLoginUID", 1},
    {kTokenDelete, kOne, "deleteToken", 1},
};

class HandlerThrows : public ModuleTest, public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(HandlerThrows, NoReplyAndNothingLeftBehind) {
  const ThrowCase& c = GetParam();
  const long before = backend.use_count();
  backend->throwIn = c.throwIn;
  backend->throwOnCall = c.nth;
  int loginUids = 0;
  onRequestCall = [&](const std::string& what) {
    if (what == c.throwIn && ++loginUids == c.nth) throw std::runtime_error("host failure");
  };
  Prepare(Parse(c.params));

  EXPECT_THROW(HandlerOf(c.method)(request.get(), response.get()), std::runtime_error);
  EXPECT_TRUE(response->replies.empty());
  scope.reset();  // the scope holds the backend while it owns accounts
  EXPECT_EQ(backend->accountsAlive, 0);
  EXPECT_EQ(backend.use_count(), before) << "a token store outlived its request";
}

INSTANTIATE_TEST_SUITE_P(EveryHandler, HandlerThrows, ::testing::ValuesIn(kThrows));

// The token store exists from before the first parameter is looked at until
// after the reply, also when the first check fails.
TEST_F(ModuleTest, TokenRequestsHoldOneStoreThroughout) {
  const struct {
    Method method;
    const char* params;
  } kCases[] = {{kTokenGet, kOne}, {kTokenGet, "{}"},    {kTokenSet, kSet},
                {kTokenSet, "{}"}, {kTokenDelete, kOne}, {kTokenDelete, R"({"social_type":1})"}};
  const long before = backend.use_count();
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method.name) + " " + c.params);
    std::vector<long> during;
    onRequestCall = [&](const std::string&) { during.push_back(backend.use_count()); };
    Call(c.method, c.params);
    ASSERT_FALSE(during.empty());
    for (long count : during) EXPECT_EQ(count, before + 1);
    EXPECT_EQ(backend.use_count(), before);
  }
}

}  // namespace
}  // namespace tarn::testing
