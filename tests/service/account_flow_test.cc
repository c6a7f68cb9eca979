// A user's linked sandbox account end to end through the module's handlers:
// link, read back, status across networks, friends page by page, messages,
// unlink.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "service/store/error_codes.h"
#include "tests/service/service_fixture.h"

namespace tarn::testing {
namespace {

namespace error = service::error;

// Two user ids, so that a test can show what one user links stays out of the other's sight.
constexpr unsigned int kUser = 1000;
constexpr unsigned int kOtherUser = 2000;

// Two sandbox networks and one switched off, from a settings file.
class AccountFlowTest : public ServiceTest {
 protected:
  // The settings file has to exist and be named in options_ before Start, which builds the service
  // from those options.
  void SetUp() override {
    ServiceTest::SetUp();
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before Start runs. The first network sets no page_size; the paging test counts on
    // its pages of three.
    std::ofstream(Path("networks.json")) << R"({"networks": [
        {"social_type": "sandbox", "driver": "sandbox"},
        {"social_type": "sandbox-b", "driver": "sandbox", "page_size": 2},
        {"social_type": "switched-off", "driver": "sandbox", "enabled": false}]})";
    options_.networks_file = Path("networks.json").string();
    Start();
  }

  // A failed ASSERT here leaves only this helper, not the calling test, which carries on and fails
  // at its own checks.
  void LinkAlice() {
    Reply linked = SetToken(kUser, kAlice, kAliceToken);
    ASSERT_TRUE(linked.success) << linked.code;
    ASSERT_EQ(linked.data, Json::Value("save success"));
  }
};

// With a null pic_size the member is left out altogether, so the service picks the size; the
// status test expects 128 then.
Json::Value Element(const char* social_type, const char* pic_size = nullptr) {
  Json::Value element(Json::objectValue);
  element["social_type"] = social_type;
  if (pic_size != nullptr) element["pic_size"] = pic_size;
  return element;
}

// Compared as a whole object, so an entry carrying any member besides the error code does not
// match.
Json::Value ErrorEntry(int code) {
  Json::Value entry(Json::objectValue);
  entry["error"] = code;
  return entry;
}

// The size is text that goes into the picture address unchanged: "064" must come back with its
// leading zero.
Json::Value AliceProfile(const char* size) {
  Json::Value info(Json::objectValue);
  info["social_id"] = kAlice;
  info["name"] = "Alice Sandbox";
  info["picture"] = std::string("https://sandbox.invalid/avatars/sb-alice.png?size=") + size;
  return info;
}

TEST_F(AccountFlowTest, LinkedTokenReadsBack) {
  LinkAlice();
  // Taken after the link, so stored_at may be slightly earlier; the check below allows 60 seconds
  // either way.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  Reply got = GetToken(kUser);
  ASSERT_TRUE(got.success) << got.code;
  EXPECT_EQ(got.data["social_type"], "sandbox");
  EXPECT_EQ(got.data["social_id"], kAlice);
  EXPECT_EQ(got.data["access_token"], kAliceToken);
  // LinkAlice names no refresh token in its call, yet the stored record must hold one.
  EXPECT_EQ(got.data["refresh_token"], "refresh-of-sb-alice");
  EXPECT_LE(std::abs(got.data["stored_at"].asInt64() - now), 60);

  // A second link replaces the first; other users and networks see nothing.
  ASSERT_TRUE(SetToken(kUser, kBob, kBobToken).success);
  EXPECT_EQ(GetToken(kUser).data["social_id"], kBob);
  // A record is found by user and network together: changing either one alone gives 7003, the
  // answer for no record.
  EXPECT_EQ(GetToken(kOtherUser).code, 7003);
  EXPECT_EQ(GetToken(kUser, "sandbox-b").code, 7003);
}

TEST_F(AccountFlowTest, TokensTheNetworkDidNotIssueAreRefused) {
  // Each case departs from a valid link in one value: the token, the account id or the network.
  // All of them get the same code, 7001, so the reply does not tell which value was at fault.
  const struct {
    const char* social_type;
    const char* social_id;
    const char* token;
  } kCases[] = {
      {"sandbox", kAlice, "not-a-sandbox-token"},
      {"sandbox", kAlice, kBobToken},  // another account's token
      {"sandbox", "sb-nobody", kAliceToken},
      {"sandbox", kAlice, ""},
      {"no-such-network", kAlice, kAliceToken},
      {"switched-off", kAlice, kAliceToken},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.social_type) + " " + c.social_id + " " + c.token);
    Reply refused = SetToken(kUser, c.social_id, c.token, c.social_type);
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.code, 7001);
    EXPECT_TRUE(refused.data.isNull());
    // A refused link must leave no record behind, not merely report failure.
    EXPECT_EQ(GetToken(kUser, c.social_type).code, 7003);
  }
}

TEST_F(AccountFlowTest, StatusAnswersEachNetworkOnItsOwn) {
  LinkAlice();
  // The same network appears twice with different sizes, so answers have to be matched by position
  // and not by network name.
  Json::Value elements(Json::arrayValue);
  elements.append(Element("sandbox"));
  elements.append(Element("sandbox", "064"));
  elements.append(Element("sandbox-b"));
  elements.append(Element("switched-off"));
  elements.append(Element("no-such-network"));

  // A switched-off network gets the same error as one that was never configured.
  const Json::Value expected_for_user[] = {
      AliceProfile("128"), AliceProfile("064"), ErrorEntry(error::kNotLinked),
      ErrorEntry(error::kUnknownNetwork), ErrorEntry(error::kUnknownNetwork)};
  Json::Value result = Status(kUser, elements);
  // Stops the test on a wrong count, since the loop below indexes the five expected entries by
  // position.
  ASSERT_EQ(result.size(), 5u);
  for (Json::ArrayIndex i = 0; i < result.size(); ++i) {
    EXPECT_EQ(result[i], expected_for_user[i]) << "entry " << i;
  }
  // Another user has linked nothing.
  result = Status(kOtherUser, elements);
  ASSERT_EQ(result.size(), 5u);
  EXPECT_EQ(result[0], ErrorEntry(error::kNotLinked));
  EXPECT_EQ(result[1], ErrorEntry(error::kNotLinked));
}

TEST_F(AccountFlowTest, TokenTheNetworkNoLongerAcceptsFailsEveryOperation) {
  // Stored directly, as if the network had since revoked it.
  Json::Value request = ServiceRequest(kUser, "sandbox");
  request["social_id"] = kAlice;
  request["access_token"] = "revoked-token";
  // Saving through the backend goes past the check in the token handler, which would refuse this
  // token with 7001.
  ASSERT_TRUE(backend_->SaveToken(request));

  Json::Value elements(Json::arrayValue);
  elements.append(Element("sandbox"));
  EXPECT_EQ(Status(kUser, elements)[0], ErrorEntry(error::kTokenRejected));
  Reply friends = Friends(kUser, "");
  EXPECT_EQ(friends.code, 7000);
  // A friend list failure has the general code 7000 and puts the specific error in a JSON text
  // inside data, which needs a second parse. Status puts the error straight into the entry
  // instead.
  EXPECT_EQ(ParseJson(friends.data.asString())["error"], error::kTokenRejected);
  EXPECT_EQ(Send(kUser, kBob, "hi", "").code, 7000);
}

TEST_F(AccountFlowTest, FriendListPagesToTheEnd) {
  LinkAlice();
  std::vector<size_t> page_sizes;
  std::set<std::string> seen;
  std::string next_token;
  std::string first_page_token;
  do {
    Reply page = Friends(kUser, next_token);
    ASSERT_TRUE(page.success) << page.code << " " << page.data;
    page_sizes.push_back(page.data["friends"].size());
    for (const Json::Value& f : page.data["friends"]) {
      EXPECT_TRUE(f["name"].isString());
      // insert reports false for an id already seen, so pages that overlap are caught here.
      EXPECT_TRUE(seen.insert(f["social_id"].asString()).second) << "repeated " << f;
    }
    next_token = page.data["next_token"].asString();
    // Set on the first pass only, because it is no longer empty afterwards; the checks after the
    // loop reuse it.
    if (first_page_token.empty()) first_page_token = next_token;
    // Ends the test if page tokens go round in circles and the list never finishes.
    ASSERT_LT(page_sizes.size(), 10u);
  } while (!next_token.empty());
  // Seven friends in pages of three: 3 + 3 + 1. The last page returns an empty next_token, which
  // ends the loop.
  EXPECT_EQ(page_sizes, (std::vector<size_t>{3, 3, 1}));
  EXPECT_EQ(seen.count(kBob), 1u);
  EXPECT_EQ(seen.size(), 7u);

  // A page token is good only for the friend list it came from.
  ASSERT_TRUE(SetToken(kOtherUser, kBob, kBobToken).success);
  // The first token is genuine but belongs to Alice's list, while this user is linked to Bob. The
  // others were never issued.
  const std::string kBadTokens[] = {first_page_token, "garbage", "3.", "999.0000", "-1"};
  for (const std::string& token : kBadTokens) {
    SCOPED_TRACE(token);
    Reply refused = Friends(kOtherUser, token);
    EXPECT_EQ(refused.code, 7000);
    EXPECT_EQ(ParseJson(refused.data.asString())["error"], error::kBadPageToken);
  }
  std::string tampered = first_page_token;
  // Guarantees a changed first character whatever it was: '3' becomes '4', anything else becomes
  // '3'.
  tampered[0] = tampered[0] == '3' ? '4' : '3';
  EXPECT_EQ(Friends(kUser, tampered).code, 7000);
  // The untouched token still works after its earlier use, so page tokens can be used again.
  EXPECT_TRUE(Friends(kUser, first_page_token).success);
}

std::string RunOutboxTool(const std::string& database) {
  std::string command = std::string(TARN_OUTBOX_TOOL) + " --json '" + database + "'";
  // The deleter calls pclose on return and is skipped for a null pointer, so a failed popen yields
  // an empty string.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buffer[4096];
  size_t n;
  while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
  return out;
}

TEST_F(AccountFlowTest, MessagesToFriendsAreRecordedAndStrangersRefused) {
  LinkAlice();
  // The tab checks that control characters survive storage and the tool's JSON output.
  EXPECT_EQ(Send(kUser, kBob, "hello\tBob", "https://example.invalid/a").data, "send success");
  EXPECT_EQ(Send(kUser, "sb-stranger", "hello", "").code, 7000);
  // Without a link the reply code is the specific error itself, not the 7000 a stranger gets.
  EXPECT_EQ(Send(kOtherUser, kBob, "not linked", "").code, error::kNotLinked);

  Json::Value outbox = ParseJson(RunOutboxTool(options_.database_path));
  // Exactly one row: the two refused sends must not be recorded.
  ASSERT_EQ(outbox.size(), 1u) << outbox;
  EXPECT_EQ(outbox[0]["social_type"], "sandbox");
  // Converted first because JsonCpp treats signed and unsigned values as different types when
  // comparing, and parsing yields a signed one.
  EXPECT_EQ(outbox[0]["uid"].asUInt(), kUser);
  EXPECT_EQ(outbox[0]["from"], kAlice);
  EXPECT_EQ(outbox[0]["to"], kBob);
  EXPECT_EQ(outbox[0]["message"], "hello\tBob");
  EXPECT_EQ(outbox[0]["links"], "https://example.invalid/a");
}

// Runs `sql` on the service's database; the first column of its first row.
int64_t SqlInt(const std::string& database, const char* sql) {
  sqlite3* db = nullptr;
  // Stays -1 when opening, preparing or stepping fails, so a failure differs from the 0 given to a
  // statement that returns no rows.
  int64_t value = -1;
  if (sqlite3_open(database.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
      if (rc == SQLITE_DONE) value = 0;
    }
    sqlite3_finalize(stmt);
  }
  // SQLite can hand back a handle even when opening fails, so the close is outside the success
  // branch.
  sqlite3_close(db);
  return value;
}

// Opening an account on a token and reading the token back are uses: each
// notes the time in the record, which the retention purge counts from.
TEST_F(AccountFlowTest, UsesOfALinkedAccountAreNoted) {
  LinkAlice();
  Json::Value elements(Json::arrayValue);
  elements.append(Element("sandbox"));
  // The lambdas capture by reference and run only inside this test, while elements is alive.
  const struct {
    const char* what;
    std::function<bool()> use;
  } kUses[] = {
      {"status", [&] { return Status(kUser, elements)[0] == AliceProfile("128"); }},
      {"friends", [&] { return Friends(kUser, "").success; }},
      {"send", [&] { return Send(kUser, kBob, "hi", "").success; }},
      {"get", [&] { return GetToken(kUser).success; }},
  };
  const std::string database = options_.database_path;
  for (const auto& u : kUses) {
    SCOPED_TRACE(u.what);
    // Both times go back to 1000 before each use, so a recent used_at can only come from that use.
    // The 0 confirms that the UPDATE ran.
    ASSERT_EQ(SqlInt(database, "UPDATE tokens SET stored_at = 1000, used_at = 1000"), 0);
    ASSERT_TRUE(u.use());
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    EXPECT_LE(std::abs(SqlInt(database, "SELECT used_at FROM tokens") - now), 5);
    // A use moves used_at alone; stored_at keeps the time of the link.
    EXPECT_EQ(SqlInt(database, "SELECT stored_at FROM tokens"), 1000);
  }
}

TEST_F(AccountFlowTest, DeleteUnlinks) {
  LinkAlice();
  Reply deleted = DeleteToken(kUser);
  EXPECT_TRUE(deleted.success);
  EXPECT_EQ(deleted.data, "delete success");
  Json::Value elements(Json::arrayValue);
  elements.append(Element("sandbox"));
  EXPECT_EQ(Status(kUser, elements)[0], ErrorEntry(error::kNotLinked));
  EXPECT_EQ(GetToken(kUser).code, 7003);
  // Deleting again is an error with its own code, not a silent success.
  EXPECT_EQ(DeleteToken(kUser).code, 7004);
}

}  // namespace
}  // namespace tarn::testing
