// The module's API table as the host reads it.
#include <gtest/gtest.h>

#include <string>

#include "tests/module/module_fixture.h"
#include "tests/support/module_under_test.h"

namespace tarn::testing {
namespace {

// Compares rows() with a written-out list of methods, checks that entry() hands out the same
// exported table on repeated calls, and runs both versions of the status method. The first two
// tests read only the loaded module. The last uses the fixture, whose backend answers the handler.
TEST(ApiTable, HoldsTheSevenMethodsInOrderThenTheEndRow) {
  struct Row {
    const char* api;
    int version;
    const char* method;
    const char* handler;
  };
  const Row expected[] = {
      {"TARN.SocialAccount.Friend", 1, "list", "GetFriendLists"},
      {"TARN.SocialAccount.Token", 1, "get", "GetAuthToken"},
      {"TARN.SocialAccount.Token", 1, "set", "SaveAuthToken"},
      {"TARN.SocialAccount.Token", 1, "delete", "DeleteAuthToken"},
      {"TARN.SocialAccount", 1, "status", "GetUserInfo"},
      {"TARN.SocialAccount", 2, "status", "GetUserInfo"},
      {"TARN.SocialAccount.Message", 1, "send", "SendMessage"},
  };
  const ModuleUnderTest& module = Module();
  // A wrong row count has to stop the test here, because the loop indexes rows() by the size of
  // the expected list.
  ASSERT_EQ(module.rows().size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const APITableEntry& row = module.rows()[i];
    EXPECT_STREQ(row.apiName, expected[i].api);
    EXPECT_EQ(row.version, expected[i].version);
    EXPECT_STREQ(row.methodName, expected[i].method);
    EXPECT_EQ(reinterpret_cast<void*>(row.handler), module.Symbol(expected[i].handler));
  }
  EXPECT_EQ(module.rows()[4].handler, module.rows()[5].handler);

  // Rows 0 to 6 are methods, so index 7 is the end row, reached through the raw pointer because
  // rows() has just seven entries.
  const APITableEntry& end = module.entry()()[std::size(expected)];
  EXPECT_EQ(end.apiName, nullptr);
  EXPECT_EQ(end.version, 0);
  EXPECT_EQ(end.methodName, nullptr);
  EXPECT_EQ(end.handler, nullptr);
}

TEST(ApiTable, EntryReturnsTheExportedTableEveryTime) {
  const ModuleUnderTest& module = Module();
  const APITableEntry* first = module.entry()();
  EXPECT_EQ(module.entry()(), first);
  EXPECT_EQ(module.entry()(), first);
  EXPECT_EQ(static_cast<const void*>(first), module.Symbol("gTable"));
}

class StatusVersions : public ModuleTest {};

TEST_F(StatusVersions, VersionOneAndTwoAnswerAlike) {
  const char* params =
      R"({"data":[{"social_type":"a","pic_size":"64"},5,{"social_type":"gone"},{"pic_size":"9"}]})";
  backend->refuse["gone"] = 6150;
  const std::string v1 = Text(Call(kStatusV1, params));
  // Copied before the second Call, which clears the backend's records and replaces the response.
  const Json::Value v1Requests = BackendRequests();
  const std::string v2 = Text(Call(kStatus, params));
  EXPECT_EQ(v1, v2);
  EXPECT_EQ(v1Requests, BackendRequests());
  // Failing elements keep their place: 5 is no object and gives 7001, "gone" takes the scripted
  // 6150, and the element without social_type gives 7001.
  EXPECT_EQ(v2, Success(Parse(R"({"result":[{"social_type":"a","pic_size":"64"},)"
                              R"({"error":7001},{"error":6150},{"error":7001}]})")));
}

}  // namespace
}  // namespace tarn::testing
