// Request decoding and reply encoding of the host's wire format, the
// settings precedence, and the access log line.
#include <gtest/gtest.h>
#include <json/writer.h>
#include <sched.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "host/api/wire.h"
#include "host/app/settings.h"
#include "host/ops/access_log.h"
#include "json/text_reader.h"
#include "json/text_writer.h"
#include "tests/host/host_process.h"

namespace tarn::host {
namespace {

using namespace std::string_literals;

// DecodeEntryRequest returns a variant, an EntryRequest or a DecodeFailure, so each call is first
// checked for which one it holds; std::get on the wrong alternative would throw. The values in
// params must keep their JSON types: "1" stays a string, and the null inside the nested object
// stays null.
TEST(HostWire, DecodesWellFormedCalls) {
  auto decoded = DecodeEntryRequest(
      R"({"api":"TARN.X","version":2,"method":"get","params":{"a":"1","b":[1,{"c":null}],"uid":9}})");
  ASSERT_TRUE(std::holds_alternative<EntryRequest>(decoded));
  const EntryRequest& call = std::get<EntryRequest>(decoded);
  EXPECT_EQ(call.api, "TARN.X");
  EXPECT_EQ(call.version, 2);
  EXPECT_EQ(call.method, "get");
  EXPECT_TRUE(call.params["a"].isString());
  EXPECT_TRUE(call.params["b"].isArray());
  EXPECT_TRUE(call.params["b"][1]["c"].isNull());
  EXPECT_TRUE(call.params["uid"].isUInt());

  // Leaving params out is allowed and yields an empty object, so a reader of params need not
  // handle null. Sending params as an explicit null is a different case, refused in the next test.
  auto bare = DecodeEntryRequest(R"({"api":"TARN.X","version":1,"method":"get"})");
  ASSERT_TRUE(std::holds_alternative<EntryRequest>(bare));
  EXPECT_TRUE(std::get<EntryRequest>(bare).params.isObject());
  EXPECT_EQ(std::get<EntryRequest>(bare).params.size(), 0u);

  // Text in any script, escaped or not, arrives as the UTF-8 the client meant.
  auto text = DecodeEntryRequest(
      "{\"api\":\"A\",\"version\":1,\"method\":\"m\",\"params\":"
      "{\"n\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\",\"e\":\"\\ud83d\\ude00\"}}");
  ASSERT_TRUE(std::holds_alternative<EntryRequest>(text));
  EXPECT_EQ(std::get<EntryRequest>(text).params["n"].asString(),
            "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
  // The escaped surrogate pair d83d, de00 stands for one character: 0x10000 + (0x3d << 10) + 0x200
  // = 0x1f600, whose UTF-8 is the same four bytes that end the raw text in "n".
  EXPECT_EQ(std::get<EntryRequest>(text).params["e"].asString(), "\xf0\x9f\x98\x80");
}

TEST(HostWire, RefusesMalformedCalls) {
  // The brackets balance, so the body built from this is well-formed JSON and the 200 levels of
  // nesting are the sole ground for refusing it.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string body;
    HostError error;
  };
  // Params of the wrong type have an error of their own; the other rows are malformed requests.
  // 4294967296 is 2^32, which would become 0 if cut to 32 bits. The row with a zero byte passes
  // its length, 12, because a string built from the bare literal would end at that byte. The last
  // rows hold a byte that cannot occur in UTF-8, an overlong slash, a lone low surrogate written
  // as an escape, and a surrogate encoded as raw bytes in a key.
  const std::vector<Case> cases = {
      {"", HostError::kMalformedRequest},
      {"not json", HostError::kMalformedRequest},
      {"[]", HostError::kMalformedRequest},
      {R"("text")", HostError::kMalformedRequest},
      {R"({"api":"A","version":1,"method":"m"} x)", HostError::kMalformedRequest},
      {R"({"api":"A","version":1,"method":"m","extra":1})", HostError::kMalformedRequest},
      {R"({"api":"A","api":"B","version":1,"method":"m"})", HostError::kMalformedRequest},
      {R"({"version":1,"method":"m"})", HostError::kMalformedRequest},
      {R"({"api":"","version":1,"method":"m"})", HostError::kMalformedRequest},
      {R"({"api":1,"version":1,"method":"m"})", HostError::kMalformedRequest},
      {R"({"api":"A","method":"m"})", HostError::kMalformedRequest},
      {R"({"api":"A","version":"1","method":"m"})", HostError::kMalformedRequest},
      {R"({"api":"A","version":1.5,"method":"m"})", HostError::kMalformedRequest},
      {R"({"api":"A","version":4294967296,"method":"m"})", HostError::kMalformedRequest},
      {R"({"api":"A","version":1,"method":["m"]})", HostError::kMalformedRequest},
      {R"({"api":"A","version":1,"method":"m","params":{"p":)" + deep + "}}",
       HostError::kMalformedRequest},
      {R"({"api":"A","version":1,"method":"m","params":[]})", HostError::kParamsNotObject},
      {R"({"api":"A","version":1,"method":"m","params":"x"})", HostError::kParamsNotObject},
      {R"({"api":"A","version":1,"method":"m","params":null})", HostError::kParamsNotObject},
      {std::string("{\"api\":\"A\0\",", 12), HostError::kMalformedRequest},
      // Text that would not read back as sent.
      {"{\"api\":\"A\xff\",\"version\":1,\"method\":\"m\"}", HostError::kMalformedRequest},
      {"{\"api\":\"A\xc0\xaf\",\"version\":1,\"method\":\"m\"}", HostError::kMalformedRequest},
      {R"({"api":"A","version":1,"method":"m","params":{"p":"\ude00"}})",
       HostError::kMalformedRequest},
      {"{\"api\":\"A\",\"version\":1,\"method\":\"m\",\"params\":{\"\xed\xa0\x80\":1}}",
       HostError::kMalformedRequest},
  };
  for (const Case& c : cases) {
    // The trace is cut to 80 characters to keep the deeply nested body out of the failure output.
    // An empty body is fine here, as substr accepts a start equal to the size.
    SCOPED_TRACE(c.body.substr(0, 80));
    auto decoded = DecodeEntryRequest(c.body);
    ASSERT_TRUE(std::holds_alternative<DecodeFailure>(decoded));
    EXPECT_EQ(std::get<DecodeFailure>(decoded).error, c.error);
  }
}

// The value count refuses a call as too large, unless the body was already
// malformed before the count ran out.
TEST(HostWire, RefusesCallsOverTheValueCount) {
  // This call holds nine values: the outer object, api, version, method, params, the array p and
  // its three numbers. Containers count and keys do not, so a limit of 9 admits it and 8 refuses
  // it.
  const std::string call = R"({"api":"A","version":1,"method":"m","params":{"p":[1,2,3]}})";
  struct Case {
    std::string body;
    size_t max_values;
    std::optional<HostError> error;
  };
  // In the last row the number 01 is itself the third value, after the outer object and "A". With
  // a limit of 3 the count has not yet run out when the bad number is met, so the malformed error
  // wins even though the whole body holds nine values.
  const std::vector<Case> cases = {
      {call, 9, std::nullopt},
      {call, 8, HostError::kBodyTooLarge},
      {R"({"api":"A","version":01,"method":"m","params":{"p":[1,2,3]}})", 3,
       HostError::kMalformedRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_values);
    auto decoded = DecodeEntryRequest(c.body, c.max_values);
    // An empty error marks a call that must decode; the loop moves on here because the checks
    // below read a DecodeFailure and dereference the optional.
    if (!c.error) {
      EXPECT_TRUE(std::holds_alternative<EntryRequest>(decoded));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<DecodeFailure>(decoded));
    EXPECT_EQ(std::get<DecodeFailure>(decoded).error, *c.error);
  }
}

TEST(HostWire, EncodesBothReplyShapes) {
  Json::Value data(Json::objectValue);
  data["s"] = "\"quoted\" \xc3\xa9";
  EXPECT_EQ(EncodeSuccess(data), R"({"data":{"s":"\"quoted\" \u00e9"},"success":true})");
  EXPECT_EQ(EncodeError(7001, Json::Value("bad")),
            R"({"error":{"code":7001,"data":"bad"},"success":false})");
  EXPECT_EQ(EncodeError(7003, Json::Value()),
            R"({"error":{"code":7003,"data":null},"success":false})");
  // Walks the host's own codes by number, so the bounds must follow HostError when codes are
  // added. Each must map to an HTTP status of 400 or more, and its reply must repeat the code. The
  // data is checked for being a string and not for its wording, which may change freely.
  for (int code = 8000; code <= 8014; ++code) {
    const HostError error = static_cast<HostError>(code);
    EXPECT_GE(HttpStatus(error), 400);
    Result<Json::Value> reply = json::ParseJson(EncodeHostError(error, "detail"));
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ((*reply)["error"]["code"].asInt(), code);
    EXPECT_TRUE((*reply)["error"]["data"].isString());
  }
}

// Only the batch shape counts: data whose one member is the `result` array,
// an entry failing when `error` is its one member.
TEST(HostWire, BatchRepliesTellTheirFailedEntries) {
  // `failed` counts entries while `codes` lists distinct codes in ascending order: errors 6114,
  // 6108, 6114 give 3 and "6108,6114". Errors that are not numbers, such as null or text, share
  // the one word "other" after the numbers. The list stops after eight codes, so nine numbers and
  // a null give 10 failures but end in "8,...", with "other" cut off too.
  const struct {
    const char* data;
    int failed;
    const char* codes;
  } cases[] = {
      {R"({"result":[]})", 0, ""},
      {R"({"result":[{"name":"a"},{"error":6108,"name":"b"}]})", 0, ""},
      {R"({"result":[{"error":6114},{"name":"a"},{"error":6108},{"error":6114}]})", 3, "6108,6114"},
      {R"({"result":[{"error":null},{"error":"text"},{"error":7001}]})", 3, "7001,other"},
      {R"({"result":[{"error":1},{"error":2},{"error":3},{"error":4},{"error":5},)"
       R"({"error":6},{"error":7},{"error":8},{"error":9},{"error":null}]})",
       10, "1,2,3,4,5,6,7,8,..."},
      {R"({"result":[{"error":6108}],"next":""})", 0, ""},
      {R"({"result":{"error":6108}})", 0, ""},
      {R"([{"error":6108}])", 0, ""},
      {"{}", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    Result<Json::Value> data = json::ParseJson(c.data);
    ASSERT_TRUE(data.ok());
    const BatchFailures failures = FailedEntries(*data);
    EXPECT_EQ(failures.failed, c.failed);
    EXPECT_EQ(failures.codes, c.codes);
  }
}

// Whatever a network sent, the header holds a status and at most one plain
// word: nothing that could split the header or carry other text.
TEST(HostWire, NetworkReasonIsAStatusAndOnePlainWord) {
  struct Case {
    int status;
    std::string reason;
    std::string value;
  };
  // A reason is taken whole or dropped, not trimmed or escaped: 64 characters pass, 65 leave the
  // bare status, and a space, a line break or a non-ASCII byte does the same. Dots, dashes and
  // underscores count as part of a word. A status of 0, 99 or 600 empties the value even when the
  // reason is a good word.
  const std::vector<Case> cases = {
      {403, "not_friends", "403 not_friends"},
      {429, "", "429"},
      {502, "Bad.Gateway-2", "502 Bad.Gateway-2"},
      {400, "two words", "400"},
      {401, "invalid_token\r\nSet-Cookie: x=1", "401"},
      {401, "caf\xc3\xa9", "401"},
      {404, std::string(64, 'w'), "404 " + std::string(64, 'w')},
      {404, std::string(65, 'w'), "404"},
      {0, "not_friends", ""},
      {99, "x", ""},
      {600, "x", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NetworkReasonValue(c.status, c.reason), c.value) << c.status << " " << c.reason;
  }
}

// The host writes replies itself; the text must be the JSON library's own,
// whatever the values hold.
TEST(HostWire, CompactJsonIsTheLibrarysText) {
  // An empty indentation makes the library write its compact form, the reference for every
  // comparison below.
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  auto library = [&](const Json::Value& value) { return Json::writeString(builder, value); };

  // Chosen where a hand-written encoder is likely to differ from the library. -9007199254740993 is
  // -(2^53 + 1), which a double cannot hold, so a detour through double would change its last
  // digit. 5e-324 is the smallest positive double. JSON has no spelling for NaN and the
  // infinities, so whatever the library writes for them is what the host must write.
  std::vector<Json::Value> values = {
      Json::Value(),
      Json::Value(true),
      Json::Value(Json::Int64{-9007199254740993}),
      Json::Value(Json::UInt64{18446744073709551615u}),
      Json::Value(0.1),
      Json::Value(-2.0),
      Json::Value(1e300),
      Json::Value(5e-324),
      Json::Value(std::numeric_limits<double>::quiet_NaN()),
      Json::Value(std::numeric_limits<double>::infinity()),
      Json::Value(-std::numeric_limits<double>::infinity()),
      Json::Value(Json::stringValue),
      Json::Value(Json::arrayValue),
      Json::Value(Json::objectValue),
      Json::Value("plain / text"),
      Json::Value("quote \" backslash \\ controls \b\f\n\r\t \x01 \x1f \x7f"),
      Json::Value(std::string("nul \0 inside", 13)),
      Json::Value("\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"),  // 2, 3 and 4 bytes
      // Not UTF-8: truncated, overlong, surrogate, stray continuation, 0xff.
      Json::Value("\xc3"),
      Json::Value("\xe2\x82"),
      Json::Value("\xc0\xaf \xe0\x80\xaf \xed\xa0\x80 \x80 \xff \xf8\x88\x80\x80\x80"),
      Json::Value("\xc3(x"),
  };
  // Members are added out of key order, and the keys themselves need care: one has a non-ASCII
  // character and a line break, another ends in a zero byte, which survives because the key is
  // passed as a std::string with its length.
  Json::Value nested(Json::objectValue);
  nested["b"][0u] = 1;
  nested["b"][1u] = Json::Value(Json::objectValue);
  nested["a"]["\xc3\xa9\n"] = "x";
  nested[std::string("k\0", 2)] = Json::Value(Json::arrayValue);
  values.push_back(nested);
  // Arrays with elements, and with indexes they lack, which read as null.
  Json::Value sparse(Json::arrayValue);
  // Assigning past the end grows the array without storing the elements between. This one reads as
  // [null,"b",null,null,[null,null,3]], so an encoder that visits just the stored elements would
  // write too few.
  sparse[1] = "b";
  sparse[4] = Json::Value(Json::arrayValue);
  sparse[4][2] = 3;
  values.push_back(sparse);
  Json::Value dense(Json::arrayValue);
  // Here the nulls at 0, 3, 6 and 9 are stored elements, unlike the gaps above. Twelve elements
  // also take the indexes into two digits, where ordering them as text would go wrong.
  for (int i = 0; i < 12; ++i) dense.append(i % 3 == 0 ? Json::Value() : Json::Value(i));
  values.push_back(dense);
  for (const Json::Value& value : values) {
    SCOPED_TRACE(library(value));
    EXPECT_EQ(json::CompactJson(value), library(value));
    // The envelopes are built with the library as well, so each value is also compared in the
    // place it takes inside a real reply, for both reply shapes.
    Json::Value envelope(Json::objectValue);
    envelope["success"] = true;
    envelope["data"] = value;
    EXPECT_EQ(EncodeSuccess(value), library(envelope));
    Json::Value error(Json::objectValue);
    error["success"] = false;
    error["error"]["code"] = 7001;
    error["error"]["data"] = value;
    EXPECT_EQ(EncodeError(7001, value), library(error));
  }
}

TEST(HostSettings, FlagsOverrideTheConfigurationFile) {
  tarn::host_test::TempDir dir;
  const std::string config = dir.path() + "/host.json";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // ParseCommandLine reads it.
  std::ofstream(config) << R"({"port": 9000, "threads": 3, "data_dir": "/srv/tarn",
                               "modules": ["/a.so", "/b.so"], "session_ttl": 60})";
  const char* argv[] = {"tarn-host",   "--config", config.c_str(),
                        "--port=9001", "--module", "/c.so"};
  // The array has no closing null, so the count must match its six words. The port is given as one
  // word with "=" and the module as two, and both spellings must work.
  auto parsed = ParseCommandLine(6, argv);
  ASSERT_TRUE(parsed.ok()) << parsed.status().ToString();
  const Settings& s = parsed->settings;
  EXPECT_EQ(s.port, 9001);
  EXPECT_EQ(s.threads, 3);
  EXPECT_EQ(s.session_ttl, 60);
  // A module flag replaces the file's list instead of adding to it: /a.so and /b.so are gone. The
  // paths below come from the file's data_dir, as no flag or key names them.
  EXPECT_EQ(s.modules, std::vector<std::string>{"/c.so"});
  EXPECT_EQ(s.host_database, "/srv/tarn/host.db");
  EXPECT_EQ(s.token_database, "/srv/tarn/tokens.db");
  EXPECT_EQ(s.token_key_file, "/srv/tarn/token.key");

  // An unknown key is an error and not ignored, so a misspelt "port" is noticed. A port given as
  // text, one above 65535 and a document that is not an object are refused as well.
  for (const std::string& bad : {std::string(R"({"prot": 1})"), std::string(R"({"port": "1"})"),
                                 std::string(R"({"port": 70000})"), std::string("[1]")}) {
    std::ofstream(config, std::ios::trunc) << bad;
    const char* args[] = {"tarn-host", "--config", config.c_str()};
    EXPECT_TRUE(ParseCommandLine(3, args).status().IsInvalidArgument()) << bad;
  }
  for (std::vector<const char*> bad : {std::vector<const char*>{"tarn-host", "--port", "x"},
                                       {"tarn-host", "--port"},
                                       {"tarn-host", "--threads", "-1"},
                                       {"tarn-host", "--nothing", "1"},
                                       {"tarn-host", "user", "add"},
                                       {"tarn-host", "frobnicate"}}) {
    EXPECT_TRUE(
        ParseCommandLine(static_cast<int>(bad.size()), bad.data()).status().IsInvalidArgument())
        << bad.back();
  }
}

// Each command's words reach its action, with its operand and its own
// options; an option another command owns, or a missing operand, is refused.
TEST(HostSettings, CommandsReachTheirActionWithTheirOperands) {
  using Action = CommandLine::Action;
  // Rows fill these fields by position, so the empty strings in them are fillers to reach a later
  // field. Adding or moving a field here shifts the meaning of those rows.
  struct Case {
    std::vector<std::string> args;
    Action action;
    std::string user_name = {}, file = {}, filter_user = {}, since = {}, network = {};
    bool password_stdin = false, json = false;
  };
  // No words at all means serve, and options may stand before the command. "token keys" is a
  // command by itself and also the start of "token keys add", so the parser must take the longer
  // match when a third word follows.
  const std::vector<Case> cases = {
      {{}, Action::kServe},
      {{"serve", "--port", "0"}, Action::kServe},
      {{"--help"}, Action::kHelp},
      {{"-h"}, Action::kHelp},
      {{"--version"}, Action::kVersion},
      {{"user", "add", "alice", "--password-stdin"},
       Action::kUserAdd,
       "alice",
       "",
       "",
       "",
       "",
       true},
      {{"--port", "1", "user", "remove", "bob"}, Action::kUserRemove, "bob"},
      {{"user", "list"}, Action::kUserList},
      {{"user", "audit", "--user", "carol", "--since=2026-01-01", "--json"},
       Action::kUserAudit,
       "",
       "",
       "carol",
       "2026-01-01",
       "",
       false,
       true},
      {{"token", "purge", "--user", "dave", "--network", "sandbox"},
       Action::kTokenPurge,
       "",
       "",
       "dave",
       "",
       "sandbox"},
      {{"token", "keys"}, Action::kTokenKeys},
      {{"token", "keys", "add"}, Action::kTokenKeysAdd},
      {{"token", "rekey"}, Action::kTokenRekey},
      {{"backup", "/tmp/copy.db"}, Action::kBackup, "", "/tmp/copy.db"},
      {{"restore", "/tmp/copy.db"}, Action::kRestore, "", "/tmp/copy.db"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"tarn-host"};
    // The pointers refer to strings owned by the row, which outlives the parse.
    for (const std::string& arg : c.args) argv.push_back(arg.c_str());
    auto parsed = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(parsed.ok()) << parsed.status().ToString() << " " << argv.size();
    EXPECT_EQ(parsed->action, c.action) << argv.size();
    // Each field is compared for each row, including those left empty, so an operand that lands in
    // the wrong field fails the test.
    EXPECT_EQ(parsed->user_name, c.user_name);
    EXPECT_EQ(parsed->file, c.file);
    EXPECT_EQ(parsed->filter_user, c.filter_user);
    EXPECT_EQ(parsed->since, c.since);
    EXPECT_EQ(parsed->network, c.network);
    EXPECT_EQ(parsed->password_stdin, c.password_stdin);
    EXPECT_EQ(parsed->json, c.json);
  }
  // Covers extra words, options that belong to another command, and empty values, which are
  // refused like missing ones. "--por" shows that a shortened option is not completed to "--port".
  for (std::vector<const char*> bad : {std::vector<const char*>{"tarn-host", "serve", "x"},
                                       {"tarn-host", "user", "list", "--json"},
                                       {"tarn-host", "user", "remove", "--password-stdin", "x"},
                                       {"tarn-host", "token", "keys", "add", "x"},
                                       {"tarn-host", "restore", ""},
                                       {"tarn-host", "user", "audit", "--user", ""},
                                       {"tarn-host", "--por", "1"},
                                       {"tarn-host", "--command", "serve"}}) {
    EXPECT_TRUE(
        ParseCommandLine(static_cast<int>(bad.size()), bad.data()).status().IsInvalidArgument())
        << bad[1] << " " << bad.back();
  }
}

// A host whose calls wait on PostgreSQL round trips gets a pool of several
// workers per core by default, so that a network's share is not one call on
// a small machine; SQLite files keep a worker per core; a pool named stays.
TEST(HostSettings, ThePoolDefaultFollowsTheStores) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Counts the CPUs this process may run on, not those in the machine; the two differ under a CPU
  // affinity limit, and the expected default follows the first.
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  const int cores = CPU_COUNT(&allowed);
  const std::string pg = "postgresql://tarn@127.0.0.1/tarn";
  struct Case {
    std::vector<std::string> flags;
    int threads;
  } cases[] = {
      {{}, cores},
      {{"--token-db", pg}, std::max(16, 4 * cores)},
      {{"--host-db", pg}, std::max(16, 4 * cores)},
      {{"--host-db", pg, "--threads", "3"}, 3},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"tarn-host"};
    for (const std::string& flag : c.flags) argv.push_back(flag.c_str());
    auto parsed = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    ASSERT_TRUE(parsed.ok()) << parsed.status().ToString();
    EXPECT_EQ(parsed->settings.threads, c.threads) << c.flags.size();
  }
}

}  // namespace
}  // namespace tarn::host

namespace tarn::host {
namespace {

// The api name carries a line break and spaces meant to look like further fields. Each becomes
// "?", so the text stays one field on one line; its "=" may stay, since fields are parted by
// spaces. The duration of 1500 microseconds prints as 1.500 milliseconds, and the time is given in
// UTC with milliseconds.
TEST(HostAccessLog, LinesCarryTheFieldsAndNoInjectedText) {
  AccessRecord record;
  record.http_method = "POST";
  record.path = "/webapi/entry";
  record.api = "TARN.X\nfake line uid=0";
  record.version = 2;
  record.method = "get";
  record.uid = 7;
  record.status = 200;
  record.code = 0;
  record.duration = std::chrono::microseconds(1500);
  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767323045678));
  EXPECT_EQ(AccessLog::Format(record, when),
            "2026-01-02T03:04:05.678Z POST /webapi/entry api=TARN.X?fake?line?uid=0 version=2 "
            "method=get uid=7 status=200 code=0 ms=1.500 rid=-");
  // Fields left unset must print as "-" so that the line keeps its columns. The path of 300
  // characters is cut to its first 128, followed by "...".
  AccessRecord bare;
  bare.status = 400;
  bare.code = 8012;
  const std::string long_path(300, 'a');
  bare.path = long_path;
  const std::string line = AccessLog::Format(bare, when);
  // The fields only some requests have come last, after the request id.
  AccessRecord link = record;
  link.link_outcome = "wrong_session";
  link.failed_entries = 3;
  link.failed_codes = "6108,6114";
  const std::string tail = AccessLog::Format(link, when);
  // Comparing from " rid=" to the end of the line fixes both the order of the optional fields and
  // that nothing follows them.
  EXPECT_EQ(tail.substr(tail.find(" rid=")), " rid=- link=wrong_session failed=3 codes=6108,6114");
  EXPECT_NE(line.find(" - " + std::string(128, 'a') +
                      "... api=- version=- method=- uid=- "
                      "status=400 code=8012"),
            std::string::npos)
      << line;
}

}  // namespace
}  // namespace tarn::host
