// Token records kept in memory on one host's SQLite store: what the service
// itself changes is seen by the very next read; what another process changes
// in the file is seen once the keeping time has passed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/service/service_fixture.h"

namespace tarn::testing {
namespace {

using std::chrono::milliseconds;

// Another process's change: straight into the file, past the service.
void ExecuteSql(const std::string& database, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  // EXPECT rather than ASSERT, so the connection is still closed when the statement fails.
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// append returns a reference to the element just added, which is how its social_type gets filled
// in.
Json::Value Elements(std::initializer_list<const char*> networks) {
  Json::Value elements(Json::arrayValue);
  for (const char* network : networks) {
    elements.append(Json::Value(Json::objectValue))["social_type"] = network;
  }
  return elements;
}

class KeptReadsTest : public ServiceTest {
 protected:
  // The keeping time is an option read when the service starts, so changing it takes a new Start.
  void Keep(milliseconds time) {
    options_.keep_reads = time;
    Start();
  }
};

TEST_F(KeptReadsTest, ChangesThroughTheServiceAreSeenAtOnce) {
  // An hour outlasts the test, so no kept record expires by itself; a fresh answer must come from
  // the change made through the service.
  Keep(std::chrono::hours(1));
  ASSERT_TRUE(SetToken(1000, kAlice, kAliceToken).success);
  // These reads give the service a record to keep, which the next link then has to replace.
  ASSERT_EQ(GetToken(1000).data["access_token"], kAliceToken);
  ASSERT_TRUE(Status(1000, Elements({"sandbox"}))[0].isMember("name"));

  ASSERT_TRUE(SetToken(1000, kBob, kBobToken).success);
  EXPECT_EQ(GetToken(1000).data["access_token"], kBobToken);
  EXPECT_EQ(GetToken(1000).data["social_id"], kBob);

  ASSERT_TRUE(DeleteToken(1000).success);
  EXPECT_FALSE(GetToken(1000).success);
  EXPECT_FALSE(Status(1000, Elements({"sandbox"}))[0].isMember("name"));

  // The failed reads just before this would expose a remembered absence that outlives a new link.
  ASSERT_TRUE(SetToken(1000, kAlice, kAliceToken).success);
  EXPECT_EQ(GetToken(1000).data["access_token"], kAliceToken);
  EXPECT_TRUE(Status(1000, Elements({"sandbox"}))[0].isMember("name"));

  // Another user's records are their own, kept or changed.
  EXPECT_FALSE(GetToken(2000).success);
  ASSERT_TRUE(SetToken(2000, kBob, kBobToken).success);
  EXPECT_EQ(GetToken(2000).data["access_token"], kBobToken);
  // Removing one user's record must leave the other's readable.
  ASSERT_TRUE(DeleteToken(1000).success);
  EXPECT_FALSE(GetToken(1000).success);
  EXPECT_EQ(GetToken(2000).data["access_token"], kBobToken);
  ASSERT_TRUE(DeleteToken(2000).success);
  EXPECT_FALSE(GetToken(2000).success);
  EXPECT_FALSE(Status(2000, Elements({"sandbox"}))[0].isMember("name"));
}

TEST_F(KeptReadsTest, AnotherProcessesChangeIsSeenOnceTheKeepingTimeHasPassed) {
  // seen tells whether the outside delete should be visible after wait. In the second case 400 ms
  // is well past the 100 ms keeping time.
  const struct {
    const char* what;
    milliseconds keep;
    milliseconds wait;
    bool seen;
  } kCases[] = {
      {"kept for an hour: still served from memory", std::chrono::hours(1), milliseconds(0), false},
      {"kept for 100 ms: read again after it", milliseconds(100), milliseconds(400), true},
      {"kept for none: read every time", milliseconds(0), milliseconds(0), true},
  };
  int round = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // A new file per round, kept-0.db, kept-1.db and so on, so no round starts with rows from the
    // one before.
    options_.database_path = Path("kept-" + std::to_string(round++) + ".db").string();
    Keep(c.keep);
    ASSERT_TRUE(SetToken(1000, kAlice, kAliceToken).success);
    // Both kinds of read run before the delete, so that there is something in memory to serve.
    ASSERT_TRUE(GetToken(1000).success);
    ASSERT_TRUE(Status(1000, Elements({"sandbox"}))[0].isMember("name"));

    // The service gets no notice of this delete; only reading the file again can reveal it.
    ExecuteSql(options_.database_path, "DELETE FROM tokens WHERE uid = 1000");
    std::this_thread::sleep_for(c.wait);
    // The record was deleted, so seeing the change means the read fails: success is the opposite
    // of seen.
    EXPECT_EQ(GetToken(1000).success, !c.seen);
    EXPECT_EQ(Status(1000, Elements({"sandbox"}))[0].isMember("name"), !c.seen);
  }
}

}  // namespace
}  // namespace tarn::testing
