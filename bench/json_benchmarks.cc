// The host's JSON text reader and writer against jsoncpp's, on the host's
// real bodies and replies.
//
// Reading: the host's reader (ParseJson) against jsoncpp's strict reader
// with the limits the host sets (`jsoncpp_checked`), which on its own lets
// through what the host refuses (leading zeros, "1.", bare control
// characters, mismatched surrogate escapes, bytes that are not UTF-8) and
// cannot stop after a count of values; so it runs behind a validating scan
// of the text that refuses those and counts the values against the limit
// before jsoncpp reads anything, as a host on jsoncpp would need.
// `jsoncpp_bare` is jsoncpp's strict reader alone, refusing less: the least
// any reader on jsoncpp costs.
//
// Writing: the host's CompactJson against jsoncpp's StreamWriter with no
// indentation, which writes the same bytes (checked once before measuring).
#include <benchmark/benchmark.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "host/api/wire.h"

namespace {

constexpr size_t kMaxValues = 10000;  // the host's default max_json_elements
constexpr size_t kMaxBody = 1 << 20;  // the host's default max_body_bytes

// What jsoncpp's strict reader does not refuse itself, checked on the text
// in one pass: the RFC 8259 grammar, nesting deeper than the host allows,
// text that is not UTF-8 (raw, or an escaped lone surrogate) and more than
// a count of values, refused when the count is passed without reading on.
// Duplicate names and numbers too large for a real are left to jsoncpp.
class TextScan {
 public:
  TextScan(std::string_view text, size_t max_values)
      : at_(text.data()), end_(text.data() + text.size()), budget_(max_values) {}

  bool Document() {
    SkipSpace();
    if (at_ == end_ || (*at_ != '{' && *at_ != '[')) return false;
    if (!Value(1)) return false;
    SkipSpace();
    return at_ == end_;
  }
  bool over_budget() const { return over_budget_; }

 private:
  void SkipSpace() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }
  bool Take(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }
  bool Word(std::string_view word) {
    if (static_cast<size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word)
      return false;
    at_ += word.size();
    return true;
  }

  bool Value(int depth) {
    if (depth > tarn::host::kMaxJsonDepth || at_ == end_) return false;
    if (budget_ == 0) {
      over_budget_ = true;
      return false;
    }
    --budget_;
    switch (*at_) {
      case '{':
        return Object(depth);
      case '[':
        return Array(depth);
      case '"':
        return String();
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return Number();
    }
  }

  bool Object(int depth) {
    ++at_;
    SkipSpace();
    if (Take('}')) return true;
    for (;;) {
      SkipSpace();
      if (at_ == end_ || *at_ != '"' || !String()) return false;
      SkipSpace();
      if (!Take(':')) return false;
      SkipSpace();
      if (!Value(depth + 1)) return false;
      SkipSpace();
      if (Take('}')) return true;
      if (!Take(',')) return false;
    }
  }

  bool Array(int depth) {
    ++at_;
    SkipSpace();
    if (Take(']')) return true;
    for (;;) {
      SkipSpace();
      if (!Value(depth + 1)) return false;
      SkipSpace();
      if (Take(']')) return true;
      if (!Take(',')) return false;
    }
  }

  bool Hex4(unsigned* value) {
    if (end_ - at_ < 4) return false;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *at_++;
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return false;
      v = v * 16 + static_cast<unsigned>(digit);
    }
    *value = v;
    return true;
  }

  // One UTF-8 sequence starting at a byte past ASCII.
  bool Utf8Sequence() {
    const auto first = static_cast<unsigned char>(*at_);
    size_t length;
    unsigned point;
    if (first >= 0xC2 && first <= 0xDF) {
      length = 2;
      point = first & 0x1Fu;
    } else if (first >= 0xE0 && first <= 0xEF) {
      length = 3;
      point = first & 0x0Fu;
    } else if (first >= 0xF0 && first <= 0xF4) {
      length = 4;
      point = first & 0x07u;
    } else {
      return false;
    }
    if (static_cast<size_t>(end_ - at_) < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(at_[k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3Fu);
    }
    static constexpr unsigned kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[length] || point > 0x10FFFF) return false;
    if (point >= 0xD800 && point <= 0xDFFF) return false;
    at_ += length;
    return true;
  }

  bool String() {
    ++at_;
    for (;;) {
      while (at_ != end_ && *at_ != '"' && *at_ != '\\' &&
             static_cast<unsigned char>(*at_) >= 0x20 && static_cast<unsigned char>(*at_) < 0x80) {
        ++at_;
      }
      if (at_ == end_) return false;
      const auto c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c >= 0x80) {
        if (!Utf8Sequence()) return false;
        continue;
      }
      if (c != '\\') return false;  // a bare control character
      ++at_;
      if (at_ == end_) return false;
      switch (*at_++) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u': {
          unsigned point = 0;
          if (!Hex4(&point)) return false;
          if (point >= 0xDC00 && point <= 0xDFFF) return false;
          if (point >= 0xD800 && point <= 0xDBFF) {
            unsigned low = 0;
            if (!Take('\\') || !Take('u') || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF) {
              return false;
            }
          }
          break;
        }
        default:
          return false;
      }
    }
  }

  bool Digits() {
    const char* first = at_;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    return at_ != first;
  }

  bool Number() {
    Take('-');
    if (at_ == end_) return false;
    if (*at_ == '0') {
      ++at_;
    } else if (*at_ < '1' || *at_ > '9' || !Digits()) {
      return false;
    }
    if (Take('.') && !Digits()) return false;
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      ++at_;
      if (!Take('+')) Take('-');
      if (!Digits()) return false;
    }
    return true;
  }

  const char* at_;
  const char* const end_;
  size_t budget_;
  bool over_budget_ = false;
};

// jsoncpp's strict reader with the host's limits. One reader, reused: a
// CharReader is not safe to share between threads, so a host would keep one
// per worker.
const Json::CharReader& StrictReader() {
  static const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["stackLimit"] = tarn::host::kMaxJsonDepth;
    builder["rejectDupKeys"] = true;
    builder["failIfExtra"] = true;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  return *reader;
}

bool JsoncppBare(std::string_view body, Json::Value* out) {
  std::string errors;
  try {
    return const_cast<Json::CharReader&>(StrictReader())
        .parse(body.data(), body.data() + body.size(), out, &errors);
  } catch (const std::exception&) {
    return false;  // nesting past the limit
  }
}

bool JsoncppChecked(std::string_view body, Json::Value* out) {
  TextScan scan(body, kMaxValues);
  if (!scan.Document()) return false;
  return JsoncppBare(body, out);
}

// Bodies as clients send them (see bench/harness.py and bench/memory.py).
std::string Call(const std::string& api, int version, const std::string& method,
                 const std::string& params) {
  return R"({"api":")" + api + R"(","version":)" + std::to_string(version) + R"(,"method":")" +
         method + R"(","params":)" + params + "}";
}

std::string StatusBody(int entries) {
  static const char* const kNetworks[] = {"sandbox", "sandbox-b", "sandbox-c", "sandbox-d"};
  static const char* const kSizes[] = {"128", "64", "256", "32"};
  std::string data = "[";
  for (int i = 0; i < entries; ++i) {
    if (i > 0) data += ',';
    data += R"({"social_type":")" + std::string(kNetworks[i % 4]) + R"(","pic_size":")" +
            kSizes[i % 4] + "\"}";
  }
  data += ']';
  return Call("TARN.SocialAccount", 2, "status", R"({"data":)" + data + "}");
}

// The largest call the default limits allow: a status body of max_body_bytes
// whose entries are an object and a text each, the texts filling the body.
std::string LargestBody() {
  const size_t entries = kMaxValues / 2 - 4;
  const std::string prefix =
      R"({"api":"TARN.SocialAccount","version":2,"method":"status","params":{"data":[)";
  const std::string suffix = "]}}";
  const std::string shell = R"({"social_type":""},)";
  const size_t room = kMaxBody - prefix.size() - suffix.size() - entries * shell.size();
  const std::string name(room / entries, 'n');
  std::string body = prefix;
  for (size_t i = 0; i < entries; ++i) {
    if (i > 0) body += ',';
    body += R"({"social_type":")" + name + "\"}";
  }
  return body + suffix;
}

Json::Value Envelope(Json::Value data) {
  Json::Value reply(Json::objectValue);
  reply["success"] = true;
  reply["data"] = std::move(data);
  return reply;
}

Json::Value TokenReply() {
  Json::Value token(Json::objectValue);
  token["social_type"] = "sandbox";
  token["social_id"] = "1001";
  token["access_token"] = "at-3f9c2a7e51b84d06a1c9e8f7d2b5a4c3";
  token["refresh_token"] = "rt-8e1d4b7a2c5f9e3d6b0a1c4f7e2d5b8a";
  token["stored_at"] = Json::Int64{1766540000};
  return Envelope(std::move(token));
}

Json::Value StatusReply(int entries) {
  Json::Value result(Json::arrayValue);
  for (int i = 0; i < entries; ++i) {
    Json::Value info(Json::objectValue);
    const std::string id = std::to_string(1001 + i);
    info["social_id"] = id;
    info["name"] = "Sandbox User " + id;
    info["picture"] = "https://sandbox.invalid/avatars/" + id + ".png?size=128";
    result.append(std::move(info));
  }
  Json::Value data(Json::objectValue);
  data["result"] = std::move(result);
  return Envelope(std::move(data));
}

// One page of a friend list; a name in ten carries letters past ASCII,
// which the writer escapes.
Json::Value FriendPage(int friends) {
  Json::Value page(Json::arrayValue);
  for (int i = 0; i < friends; ++i) {
    Json::Value entry(Json::objectValue);
    entry["social_id"] = "friend-" + std::to_string(i + 1);
    entry["name"] = (i % 10 == 0 ? "Zo\xc3\xab M\xc3\xbcller " : "Friend Number ") +
                    std::to_string(i + 1);
    page.append(std::move(entry));
  }
  Json::Value data(Json::objectValue);
  data["friends"] = std::move(page);
  data["next_token"] = "p1.9f2c4e6a8b0d1f3e5a7c9b2d4f6e8a0c.100";
  return Envelope(std::move(data));
}

using Reader = bool (*)(std::string_view, Json::Value*);

void Read(benchmark::State& state, Reader reader, const std::string& body) {
  for (auto _ : state) {
    Json::Value value;
    if (!reader(body, &value)) {
      state.SkipWithError("the body was refused");
      return;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void WriteHost(benchmark::State& state, const Json::Value& reply) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = tarn::host::CompactJson(reply);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// jsoncpp at its quickest: one writer and one stream, reused.
void WriteJsoncpp(benchmark::State& state, const Json::Value& reply) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  const std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  std::ostringstream stream;
  size_t bytes = 0;
  for (auto _ : state) {
    stream.str(std::string());
    writer->write(reply, &stream);
    std::string text = stream.str();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

}  // namespace

int main(int argc, char** argv) {
  const std::pair<const char*, std::string> bodies[] = {
      {"token_get", Call("TARN.SocialAccount.Token", 1, "get", R"({"social_type":"sandbox"})")},
      {"status_4", StatusBody(4)},
      {"status_1000", StatusBody(1000)},
      {"largest_1mib", LargestBody()},
      {"login", R"({"username":"alice","password":"correct horse battery staple"})"},
  };
  const std::pair<const char*, Reader> readers[] = {
      {"host", tarn::host::ParseJson},
      {"jsoncpp_checked", JsoncppChecked},
      {"jsoncpp_bare", JsoncppBare},
  };
  for (const auto& [body_name, body] : bodies) {
    Json::Value ours;
    Json::Value theirs;
    if (!tarn::host::ParseJson(body, &ours) || !JsoncppChecked(body, &theirs) || ours != theirs) {
      std::fprintf(stderr, "the readers disagree on %s\n", body_name);
      return 2;
    }
    for (const auto& [reader_name, reader] : readers) {
      benchmark::RegisterBenchmark(
          (std::string("read/") + body_name + "/" + reader_name).c_str(),
          [reader = reader, &body = body](benchmark::State& state) { Read(state, reader, body); });
    }
  }

  const std::pair<const char*, Json::Value> replies[] = {
      {"token_get", TokenReply()},
      {"status_4", StatusReply(4)},
      {"friends_100", FriendPage(100)},
  };
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  for (const auto& [reply_name, reply] : replies) {
    if (tarn::host::CompactJson(reply) != Json::writeString(compact, reply)) {
      std::fprintf(stderr, "the writers disagree on %s\n", reply_name);
      return 2;
    }
    benchmark::RegisterBenchmark(
        (std::string("write/") + reply_name + "/host").c_str(),
        [&reply = reply](benchmark::State& state) { WriteHost(state, reply); });
    benchmark::RegisterBenchmark(
        (std::string("write/") + reply_name + "/jsoncpp").c_str(),
        [&reply = reply](benchmark::State& state) { WriteJsoncpp(state, reply); });
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
