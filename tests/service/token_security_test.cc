// Tokens at rest: never in the clear on disk, bound to their row, readable
// only under the key that sealed them; settings that would weaken that are
// refused at start-up; malformed service requests are refused, not thrown.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "service/store/error_codes.h"
#include "service/store/opened_memo.h"
#include "service/store/token_cipher.h"
#include "service/store/token_store.h"
#include "tests/service/service_fixture.h"

namespace tarn::testing {
namespace {

namespace error = service::error;

// Returns the file's bytes unchanged, or an empty string when it cannot be opened.
// DatabaseFilesHoldNoTokenInTheClear counts on the latter for SQLite side files that do not exist
// at that moment.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opens a second connection to the database while the service is running, so rows change without
// the service taking part. SQLITE_OK only means that the statement ran: an UPDATE matching no row
// passes as well. A failed ASSERT leaves this helper only, not the test that called it.
void ExecuteSql(const std::string& database, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Builds [{"social_type": "sandbox"}]. In JsonCpp append returns a reference to the element now in
// the array, so the assignment lands inside it. With a single element asked for, callers read the
// answer at index 0.
Json::Value SandboxStatus() {
  Json::Value elements(Json::arrayValue);
  elements.append(Json::Value(Json::objectValue))["social_type"] = "sandbox";
  return elements;
}

class TokenSecurityTest : public ServiceTest {
 protected:
  // Links alice (user 1000) and bob (user 2000), then copies bob's sealed
  // `column` into alice's row. Bob's record is read first, so that what it
  // opened to is known to the service when alice's is read.
  void MoveBobsSealedColumnToAlice(const std::string& column) {
    ASSERT_TRUE(SetToken(1000, kAlice, kAliceToken).success);
    ASSERT_TRUE(SetToken(2000, kBob, kBobToken).success);
    ASSERT_EQ(GetToken(2000).data["access_token"], kBobToken);
    ASSERT_EQ(Status(2000, SandboxStatus())[0]["social_id"], kBob);
    // The column name is pasted into the SQL because SQLite cannot bind identifiers as parameters,
    // so pass only literal column names. Only the one sealed value moves: alice's row keeps its
    // own uid, account and other sealed column.
    const std::string sql = "UPDATE tokens SET " + column + " = (SELECT " + column +
                            " FROM tokens WHERE uid = 2000) WHERE uid = 1000";
    ExecuteSql(options_.database_path, sql.c_str());
  }
};

TEST_F(TokenSecurityTest, DatabaseFilesHoldNoTokenInTheClear) {
  Json::Value params(Json::objectValue);
  params["social_type"] = "sandbox";
  params["social_id"] = kAlice;
  params["access_token"] = kAliceToken;
  params["refresh_token"] = "refresh-secret-7f3a";
  ASSERT_TRUE(Call("TARN.SocialAccount.Token", 1, "set", params, 1000).success);

  std::string raw;
  // In WAL mode a fresh write can sit in the -wal file before it reaches the main one, so the side
  // files are searched too. A suffix with no file adds nothing to the text.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    raw += ReadFile(options_.database_path + suffix);
  }
  // The account id is stored in the clear, so finding it proves that the bytes come from the
  // store. Without this check the two searches below would also succeed on an empty string.
  EXPECT_NE(raw.find(kAlice), std::string::npos) << "the files read are not the store";
  EXPECT_EQ(raw.find(kAliceToken), std::string::npos);
  EXPECT_EQ(raw.find("refresh-secret-7f3a"), std::string::npos);

  struct stat st;
  ASSERT_EQ(stat(options_.key_file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions: read and
  // write for the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(stat(options_.database_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TokenSecurityTest, CiphertextMovedToAnotherRowDoesNotOpen) {
  MoveBobsSealedColumnToAlice("access_token");

  Reply got = GetToken(1000);
  EXPECT_EQ(got.code, 7003);
  EXPECT_TRUE(got.data.isNull());
  EXPECT_EQ(Status(1000, SandboxStatus())[0]["error"], error::kTokenUnreadable);
  // Bob's record still opens, so the sealed bytes themselves are intact and alice's failure comes
  // from the row they were put in.
  EXPECT_EQ(GetToken(2000).data["access_token"], kBobToken);
}

// The refresh token is opened only where it is used: Token get, which hands
// it out, refuses the record; `status` acts with the access token alone.
TEST_F(TokenSecurityTest, RefreshCiphertextMovedToAnotherRowFailsWhereItIsNeeded) {
  MoveBobsSealedColumnToAlice("refresh_token");

  Reply got = GetToken(1000);
  EXPECT_EQ(got.code, 7003);
  EXPECT_TRUE(got.data.isNull());
  // The same altered row that Token get refuses still gives alice's account here, since her access
  // token was not touched. A change that opens both tokens on every read would break this line.
  EXPECT_EQ(Status(1000, SandboxStatus())[0]["social_id"], kAlice);
  EXPECT_EQ(GetToken(2000).data["access_token"], kBobToken);
}

// What opened lately is found again only for the same row and question,
// and only for two periods: here a period ends when it holds two entries.
TEST(OpenedMemo, FindsOnlyTheSameSourceAndForgetsAfterTwoPeriods) {
  // The hour is far longer than the test runs, so only the limit of two entries can end a period
  // and the outcome does not depend on timing.
  service::OpenedMemo memo(2, std::chrono::seconds(3600));
  auto sealed = [](const std::string& access) {
    service::SealedToken token;
    token.access_sealed = access;
    token.refresh_sealed = "refresh-of-" + access;
    token.key_id = "k1";
    return token;
  };
  const service::OpenedValues opened{0, "opened-a", "opened-refresh-a"};
  memo.Keep(sealed("a"), 1000, "sandbox", true, opened);

  struct Case {
    const char* what;
    service::SealedToken sealed;
    unsigned int uid;
    const char* social_type;
    bool with_refresh;
    bool found;
  };
  // Each of these copies differs from the kept entry in one field, so a miss in the table shows
  // that this very field is part of what the memo compares.
  service::SealedToken other_key = sealed("a");
  other_key.key_id = "k2";
  service::SealedToken other_refresh = sealed("a");
  other_refresh.refresh_sealed = "another";
  const Case cases[] = {
      {"the same", sealed("a"), 1000, "sandbox", true, true},
      {"another user", sealed("a"), 2000, "sandbox", true, false},
      {"another network", sealed("a"), 1000, "sandbox-b", true, false},
      {"without the refresh token", sealed("a"), 1000, "sandbox", false, false},
      {"another key id", other_key, 1000, "sandbox", true, false},
      {"another sealed refresh token", other_refresh, 1000, "sandbox", true, false},
      {"another sealed access token", sealed("b"), 1000, "sandbox", true, false},
  };
  for (const Case& c : cases) {
    service::OpenedValues got;
    EXPECT_EQ(memo.Find(c.sealed, c.uid, c.social_type, c.with_refresh, &got), c.found) << c.what;
    if (c.found) {
      EXPECT_EQ(got.access, "opened-a");
      EXPECT_EQ(got.refresh, "opened-refresh-a");
    }
  }

  service::OpenedValues got;
  // With "a" already kept, "b" fills the first period and "c" opens the second. "a" is then in the
  // previous period, which is still searched.
  memo.Keep(sealed("b"), 1000, "sandbox", true, opened);
  memo.Keep(sealed("c"), 1000, "sandbox", true, opened);  // a second period
  EXPECT_TRUE(memo.Find(sealed("a"), 1000, "sandbox", true, &got));
  // "d" fills the second period and "e" opens the third, which drops the first with "a" and "b",
  // while "c" is now in the previous one. The successful Find of "a" just before did not prolong
  // its life: lookups do not count as keeping.
  memo.Keep(sealed("d"), 1000, "sandbox", true, opened);
  memo.Keep(sealed("e"), 1000, "sandbox", true, opened);  // a third
  EXPECT_FALSE(memo.Find(sealed("a"), 1000, "sandbox", true, &got));
  EXPECT_TRUE(memo.Find(sealed("c"), 1000, "sandbox", true, &got));
}

// The key in hex, as `xxd -p -c 32` prints it.
std::string Hex(const std::string& raw) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // The bytes are taken as unsigned because a signed char of 0x80 or more would shift to a
  // negative index. Byte 0xaf gives 10 and 15, hence "af", so a key of 32 bytes becomes 64 digits.
  for (unsigned char c : raw) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

void WritePrivate(const std::filesystem::path& path, const std::string& text) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its mode is set and before a service reads it. Truncating matters because the
  // forms below reuse one path.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  // The service refuses a key file that others can read, so without this mode a form could fail
  // for its permissions instead of its contents.
  chmod(path.c_str(), 0600);
}

// A service whose stored tokens another key sealed does not start; the same
// key reads in every documented form; a ring holding the old key opens old
// records and seals new ones under its newest key.
TEST_F(TokenSecurityTest, KeyFileFormsAndAKeyNoLongerConfigured) {
  // This record is sealed under the fixture's raw key and stays in the database through all the
  // forms, so each start is judged by whether its keys can open it.
  ASSERT_TRUE(SetToken(1000, kAlice, kAliceToken).success);
  const std::string right_key = options_.key_file;
  const std::string hex = Hex(ReadFile(right_key));
  ASSERT_EQ(hex.size(), 64u);
  const std::string other(64, 'c');

  struct Form {
    const char* what;
    std::string file;       // key file contents, "" to keep the raw file
    const char* env_value;  // TARN_SERVICE_TESTS_KEY, or null
    bool opens;
  };
  const Form forms[] = {
      {"raw bytes", "", nullptr, true},
      {"hex with newline", hex + "\n", nullptr, true},
      {"hex without newline", hex, nullptr, true},
      {"old key, then a newer one", hex + "\n" + other + "\n", nullptr, true},
      {"another key only", other + "\n", nullptr, false},
      {"the variable wins over the file", "",
       "cccccccccccccccccccccccccccccccccccccccccccccccc"
       "cccccccccccccccc",
       false},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.what);
    // Each form starts again from the raw key file, so the row for the variable has the right key
    // on disk and still must fail: the file is no fallback once the variable is set.
    options_.key_file = right_key;
    if (!f.file.empty()) {
      options_.key_file = Path("form.key").string();
      WritePrivate(options_.key_file, f.file);
    }
    options_.key_env = f.env_value != nullptr ? "TARN_SERVICE_TESTS_KEY" : "";
    if (f.env_value != nullptr) setenv("TARN_SERVICE_TESTS_KEY", f.env_value, 1);
    if (f.opens) {
      Start();
      EXPECT_EQ(GetToken(1000).data["access_token"], kAliceToken);
    } else {
      {
        auto opened = service::CreateSocialService(options_);
        ASSERT_FALSE(opened.ok()) << "started without the key that sealed a stored token";
        const std::string message = opened.status().message();
        // The expected id is computed from the right key file with no variable named, so the
        // message must identify the key that is absent, not the one configured.
        EXPECT_NE(message.find("sealed by key " +
                               service::KeyRing::Load(right_key, "").value().newest().Id()),
                  std::string::npos)
            << message;
        EXPECT_NE(message.find("tarn-host token rekey"), std::string::npos) << message;
        // The message may carry the key's id but never its hex digits, as start-up messages tend
        // to end up in logs.
        EXPECT_EQ(message.find(hex), std::string::npos) << "key material in the message";
      }
    }
    unsetenv("TARN_SERVICE_TESTS_KEY");
  }

  // Under the ring of old and new keys a new save is sealed by the newest:
  // the new key alone then opens it.
  options_.key_env = "";
  // The order of lines in a ring matters: the last one is the newest key. Both keys are loaded
  // here, so alice's older record does not keep the service from starting.
  options_.key_file = Path("ring.key").string();
  WritePrivate(options_.key_file, hex + "\n" + other + "\n");
  Start();
  ASSERT_TRUE(SetToken(2000, kBob, kBobToken).success);
  // Alice's record is still sealed by the old key. Left in place, it would make the start under
  // the new key alone fail, as in the "another key only" form.
  ASSERT_TRUE(DeleteToken(1000).success);
  options_.key_file = Path("new.key").string();
  WritePrivate(options_.key_file, other);
  Start();
  EXPECT_EQ(GetToken(2000).data["access_token"], kBobToken);
}

TEST_F(TokenSecurityTest, StartRefusesUnsafeOrBrokenSettings) {
  const service::ServiceOptions good = options_;
  std::ofstream(Path("short.key"), std::ios::binary) << std::string(31, 'k');
  // This key has the full 32 bytes, so its mode of 0644 is the only thing left to refuse.
  std::ofstream(Path("shared.key"), std::ios::binary) << std::string(32, 'k');
  chmod(Path("shared.key").c_str(), 0644);
  std::ofstream(Path("bad.json")) << "{\"networks\": [";
  // Each text breaks one rule of the hex form: a digit short of 64, a second line that is no key,
  // an empty line between two keys, and one key given twice.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"hex63.key", std::string(63, 'a') + "\n"},
           {"badline.key", std::string(64, 'a') + "\nnot a key\n"},
           {"blank.key", std::string(64, 'a') + "\n\n" + std::string(64, 'b') + "\n"},
           {"twice.key", std::string(64, 'a') + "\n" + std::string(64, 'a') + "\n"}}) {
    std::ofstream(Path(name), std::ios::binary) << text;
    // The files are made private so that the refusal comes from their contents and its message
    // names the broken rule, not the permissions.
    chmod(Path(name).c_str(), 0600);
  }
  std::ofstream(Path("driver.json")) << R"({"networks": [{"social_type": "x", "driver": "ftp"}]})";
  std::ofstream(Path("twice.json")) << R"({"networks": [
      {"social_type": "x", "driver": "sandbox"}, {"social_type": "x", "driver": "sandbox"}]})";

  using Dir = std::filesystem::path;
  const struct {
    const char* name;
    // The lambdas in the table capture nothing, which is what lets them convert to plain function
    // pointers. Whatever a case needs must therefore come through the two parameters.
    void (*change)(service::ServiceOptions&, const Dir&);
    const char* env_key;  // value of the key variable, or null
    const char* setting;  // named in the message
  } kCases[] = {
      {"short key file", [](auto& o, const Dir& d) { o.key_file = d / "short.key"; }, nullptr,
       "key_file"},
      {"key file readable by others", [](auto& o, const Dir& d) { o.key_file = d / "shared.key"; },
       nullptr, "key_file"},
      {"no key at all", [](auto& o, const Dir&) { o.key_file.clear(); }, nullptr, "key_file"},
      {"63 hex digits", [](auto& o, const Dir& d) { o.key_file = d / "hex63.key"; }, nullptr,
       "64 hex digits"},
      {"a line that is no key", [](auto& o, const Dir& d) { o.key_file = d / "badline.key"; },
       nullptr, "64 hex digits"},
      {"an empty line", [](auto& o, const Dir& d) { o.key_file = d / "blank.key"; }, nullptr,
       "64 hex digits"},
      {"a key twice", [](auto& o, const Dir& d) { o.key_file = d / "twice.key"; }, nullptr,
       "appears twice"},
      {"second key in the variable not hex", [](auto&, const Dir&) {},
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa,xyz", "key_env"},
      {"key variable too short", [](auto&, const Dir&) {}, "abcd", "key_env"},
      {"key variable not hex", [](auto&, const Dir&) {},
       "gggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggggg", "key_env"},
      {"database in a missing folder",
       [](auto& o, const Dir& d) { o.database_path = d / "missing" / "x.db"; }, nullptr,
       "database_path"},
      {"networks file not JSON", [](auto& o, const Dir& d) { o.networks_file = d / "bad.json"; },
       nullptr, "networks_file"},
      {"unknown driver", [](auto& o, const Dir& d) { o.networks_file = d / "driver.json"; },
       nullptr, "networks_file"},
      {"network named twice", [](auto& o, const Dir& d) { o.networks_file = d / "twice.json"; },
       nullptr, "networks_file"},
      {"missing sandbox data",
       [](auto& o, const Dir& d) { o.sandbox_data_file = d / "missing.json"; }, nullptr,
       "sandbox_data_file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every case changes a fresh copy of settings that work, so one bad setting cannot hide behind
    // another left over from an earlier row.
    service::ServiceOptions options = good;
    c.change(options, Path(""));
    // These cases leave the good key file in place. A service that passed over a bad variable and
    // used the file would start, and the case would fail.
    if (c.env_key != nullptr) setenv(options.key_env.c_str(), c.env_key, 1);
    auto opened = service::CreateSocialService(options);
    ASSERT_FALSE(opened.ok()) << "started";
    // Being refused is not enough: the message must name the setting at fault, which also shows
    // that the start failed for the intended reason.
    EXPECT_NE(opened.status().message().find(c.setting), std::string::npos)
        << opened.status().message();
    if (c.env_key != nullptr) unsetenv(options.key_env.c_str());
  }
}

TEST_F(TokenSecurityTest, MalformedServiceRequestsAreRefused) {
  ASSERT_TRUE(SetToken(1000, kAlice, kAliceToken).success);
  const char* kRequests[] = {
      "null",
      "[]",
      R"({"social_type": "sandbox"})",
      R"({"uid": 1000})",
      R"({"social_type": "sandbox", "uid": -1})",
      R"({"social_type": "sandbox", "uid": "1000"})",
      R"({"social_type": "sandbox", "uid": 1000.5})",
      R"({"social_type": "sandbox", "uid": 4294967296})",
      R"({"social_type": 7, "uid": 1000})",
      R"({"social_type": "", "uid": 1000})",
      R"({"social_type": "sandbox", "uid": 1000, "next_token": 3})",
  };
  for (const char* text : kRequests) {
    SCOPED_TRACE(text);
    Json::Value request = ParseJson(text);
    // The isObject test has to come first, because JsonCpp does not allow looking up a member by
    // name in an array such as "[]". The uid 4294967296 is 2^32, one more than a 32-bit unsigned
    // int holds, so isUInt is false for it.
    bool has_target =
        request.isObject() && request["uid"].isUInt() && request["social_type"] == "sandbox";
    // Zero is the code for success, so the check below passes only if CreateAccount really writes
    // its error.
    int code = 0;
    EXPECT_EQ(backend_->CreateAccount(request, &code), nullptr);
    EXPECT_EQ(code, error::kMalformedRequest);
    // The request with the bad next_token names alice's real record. Going on would let
    // DeleteToken remove what the last check of this test reads.
    if (has_target) continue;  // only the page token is wrong
    Json::Value token;
    EXPECT_FALSE(backend_->GetToken(request, token));
    EXPECT_FALSE(backend_->CheckTokenValid(request));
    EXPECT_FALSE(backend_->SaveToken(request));
    EXPECT_FALSE(backend_->DeleteToken(request));
  }
  // Saving needs the account and token as text.
  const char* kSaves[] = {
      R"({"social_type": "sandbox", "uid": 1000, "access_token": "t"})",
      R"({"social_type": "sandbox", "uid": 1000, "social_id": "x", "access_token": 5})",
      R"({"social_type": "sandbox", "uid": 1000, "social_id": "x", "access_token": "t",
          "refresh_token": ["r"]})",
  };
  for (const char* text : kSaves) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(backend_->SaveToken(ParseJson(text)));
  }
  // Several of the refused requests named alice's own record, so her unchanged token shows that
  // none of them wrote or deleted anything before being turned down.
  EXPECT_EQ(GetToken(1000).data["access_token"], kAliceToken);
}

// What the store answers reaches clients as the service's own codes.
TEST(StoreErrorCodes, EachStoreAnswerHasItsCode) {
  // Three different database failures share one code, so clients cannot tell them apart, while a
  // missing record and one that does not open each keep their own.
  const struct {
    Status status;
    int code;
  } cases[] = {
      {Status::Ok(), 0},
      {Status::NotFound("no record"), error::kNotLinked},
      {Status::Corruption("does not open"), error::kTokenUnreadable},
      {Status::Failed("database"), error::kStoreFailure},
      {Status::Unavailable("database"), error::kStoreFailure},
      {Status::Conflict("database"), error::kStoreFailure},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service::StoreErrorCode(c.status), c.code) << c.status.ToString();
  }
}

}  // namespace
}  // namespace tarn::testing
