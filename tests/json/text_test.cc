// The strict JSON text reader: what it reads, what it refuses, how it types
// numbers, and where its count of values stops it.
#include <gtest/gtest.h>
#include <json/value.h>

#include <string>
#include <vector>

#include "json/text_reader.h"

namespace tarn::json {
namespace {

using namespace std::string_literals;

// Bodies are read by the JSON grammar: stricter than jsoncpp's reader where
// that one lets malformed text pass, and typing numbers as it does.
TEST(JsonText, ReadsByTheGrammar) {
  struct Case {
    std::string text;
    bool ok;
    Json::ValueType type = Json::nullValue;  // of the first element
  };
  const std::vector<Case> cases = {
      {"[-0]", true, Json::intValue},
      {"[9223372036854775807]", true, Json::intValue},
      {"[-9223372036854775808]", true, Json::intValue},
      {"[9223372036854775808]", true, Json::uintValue},
      {"[18446744073709551615]", true, Json::uintValue},
      {"[18446744073709551616]", true, Json::realValue},
      {"[-9223372036854775809]", true, Json::realValue},
      {"[1.5e-400]", true, Json::realValue},
      {"[0.5E+2]", true, Json::realValue},
      {" {\"a\\u0000b\":[\"\\ud83d\\ude00\\/\"]}\r\n", true, Json::arrayValue},
      // Refused, though the library's reader lets them pass.
      {"[01]", false},
      {"[-]", false},
      {"[1.]", false},
      {"[-.5]", false},
      {"[\"\x01\"]", false},
      {"[\"\\ud800\\u0041\"]", false},
      // Refused by both.
      {"[2e308]", false},
      {"[1e]", false},
      {"[+1]", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"[1] x", false},
      {"1", false},
      {"", false},
      {"\xef\xbb\xbf[]", false},
      {"[\"\\udc00\"]", false},
      {"[\"\xc3\"]", false},
      {"[\"\\x\"]", false},
      {"[nul]", false},
      {"[tru]", false},
      {"{\"a\":1,\"a\":2}", false},
      {"[/* c */1]", false},
      {std::string(64, '[') + std::string(64, ']'), true, Json::arrayValue},
      {std::string(65, '[') + std::string(65, ']'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    Result<Json::Value> read = ParseJson(c.text);
    ASSERT_EQ(read.ok(), c.ok);
    if (!c.ok) continue;
    const Json::Value& value = *read;
    const Json::Value& first = value.isObject() ? value["a\0b"s] : value[0u];
    EXPECT_EQ(first.type(), c.type);
  }
  Result<Json::Value> value = ParseJson(" {\"a\\u0000b\":[\"\\ud83d\\ude00\\/\"]}");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ((*value)["a\0b"s][0u].asString(), "\xf0\x9f\x98\x80/");
}

// Each object, array, text, number and literal counts one, member names do
// not; past the count reading stops, but a fault met first is a fault.
TEST(JsonText, StopsAtTheCountOfValues) {
  struct Case {
    std::string text;
    size_t max_values;
    ReadOutcome outcome;
  };
  const std::vector<Case> cases = {
      {R"({"a":[1,"x",true,null,{}]})", 7, ReadOutcome::kRead},
      {R"({"a":[1,"x",true,null,{}]})", 6, ReadOutcome::kTooManyValues},
      {"[]", 1, ReadOutcome::kRead},
      {"[]", 0, ReadOutcome::kTooManyValues},
      // The rest is never looked at.
      {"[1,2,3," + std::string(1000, '!'), 3, ReadOutcome::kTooManyValues},
      {"[1,02,3,4]", 3, ReadOutcome::kMalformed},
      {R"({"a":1,"a":2,"b":3})", 3, ReadOutcome::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + " / " + std::to_string(c.max_values));
    Json::Value value;
    EXPECT_EQ(ReadJson(c.text, c.max_values, &value), c.outcome);
  }
}

}  // namespace
}  // namespace tarn::json
