// The reading of configuration files and texts with jsoncpp's reader: what
// it takes, what it refuses and what its refusals say.
#include "json/json_file.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace tarn::json {
namespace {

// The table checks only whether each text is taken and that a refusal is InvalidArgument; the
// value read is looked at once, after the loop.
TEST(JsonFile, ReadsTextAsConfigurationIsWritten) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The two nesting cases bracket the depth limit: 32 open arrays are still read, 100 are refused.
  const std::vector<Case> cases = {
      {R"({"networks": [{"social_type": "sandbox"}]})", true},
      {"// the demo network\n{\"a\": 1 /* one */}", true},  // people comment their files
      {R"({"a": 1, "a": 2})", false},                       // which "a" was meant?
      {R"({"a": )", false},
      {"", false},
      {std::string(100, '[') + std::string(100, ']'), false},  // nested past the limit
      {std::string(32, '[') + std::string(32, ']'), true},
  };
  for (const Case& c : cases) {
    Result<Json::Value> read = ReadJsonText(c.text);
    EXPECT_EQ(read.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_TRUE(read.status().IsInvalidArgument()) << c.text;
    }
  }
  // ASSERT stops the test on a refusal, so the result is dereferenced only when it holds a value.
  Result<Json::Value> read = ReadJsonText(R"({"networks": [{"social_type": "sandbox"}]})");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ((*read)["networks"][0]["social_type"].asString(), "sandbox");
}

TEST(JsonFile, AFileIsNamedInWhatIsWrongWithIt) {
  // mkdtemp writes the unique name over the six X's, so this must be a writable array; the paths
  // are built after it.
  char folder[] = "/tmp/tarn_json_file_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string good = std::string(folder) + "/good.json";
  const std::string bad = std::string(folder) + "/bad.json";
  const std::string absent = std::string(folder) + "/absent.json";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is read.
  std::ofstream(good) << R"({"port": 8080})";
  std::ofstream(bad) << R"({"port": })";

  Result<Json::Value> read = ReadJsonFile(good);
  ASSERT_TRUE(read.ok()) << read.status().ToString();
  EXPECT_EQ((*read)["port"].asInt(), 8080);

  Result<Json::Value> refused = ReadJsonFile(bad);
  ASSERT_TRUE(refused.status().IsInvalidArgument());
  // rfind from position 0 can match only at the start, so 0 means the message begins with the
  // path; the parser's own detail after it stays free.
  EXPECT_EQ(refused.status().message().rfind(bad + ": not JSON: ", 0), 0u)
      << refused.status().message();

  Result<Json::Value> missing = ReadJsonFile(absent);
  ASSERT_TRUE(missing.status().IsNotFound());
  EXPECT_EQ(missing.status().message(), "cannot open " + absent);

  // rmdir removes only an empty folder, so both files go first.
  std::remove(good.c_str());
  std::remove(bad.c_str());
  rmdir(folder);
}

}  // namespace
}  // namespace tarn::json
