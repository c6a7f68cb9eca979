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
#include <json/value.h>
#include <json/writer.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "json/text_reader.h"
#include "json/text_writer.h"

namespace {

constexpr size_t kMaxValues = 10000;  // the host's default max_json_elements
constexpr size_t kMaxBody = 1 << 20;  // the host's default max_body_bytes

// What jsoncpp's strict reader does not refuse itself, checked on the text
// in one pass before it reads: the RFC 8259 grammar, nesting deeper than
// the host allows, text that is not UTF-8 (raw, or an escaped lone
// surrogate) and more than a count of values, refused as soon as the count
// is passed. Duplicate names and numbers too large for a real are left to
// jsoncpp. An explicit stack of the closers awaited, no recursion.
class TextScan {
 public:
  TextScan(std::string_view text, size_t max_values) : text_(text), budget_(max_values) {}

  tarn::json::ReadOutcome Run() {
    using tarn::json::ReadOutcome;
    std::string closers;
    size_t i = Space(0);
    if (i == text_.size() || (text_[i] != '{' && text_[i] != '[')) return ReadOutcome::kMalformed;
    bool value_next = true;
    for (;;) {
      if (value_next) {
        if (closers.size() >= tarn::json::kMaxDepth || i == text_.size()) {
          return ReadOutcome::kMalformed;
        }
        if (budget_ == 0) return ReadOutcome::kTooManyValues;
        --budget_;
        const char c = text_[i];
        if (c == '{' || c == '[') {
          closers += c == '{' ? '}' : ']';
          i = Space(i + 1);
          if (i < text_.size() && text_[i] == closers.back()) {
            closers.pop_back();
            ++i;
            value_next = false;
          } else if (c == '{' && !Key(&i)) {
            return ReadOutcome::kMalformed;
          }
          continue;
        }
        if (!Scalar(&i)) return ReadOutcome::kMalformed;
        value_next = false;
        continue;
      }
      i = Space(i);
      if (closers.empty()) return i == text_.size() ? ReadOutcome::kRead : ReadOutcome::kMalformed;
      if (i == text_.size()) return ReadOutcome::kMalformed;
      if (text_[i] == closers.back()) {
        closers.pop_back();
        ++i;
        continue;
      }
      if (text_[i] != ',') return ReadOutcome::kMalformed;
      i = Space(i + 1);
      if (closers.back() == '}' && !Key(&i)) return ReadOutcome::kMalformed;
      value_next = true;
    }
  }

 private:
  size_t Space(size_t i) const {
    const size_t next = text_.find_first_not_of(" \t\n\r", i);
    return next == std::string_view::npos ? text_.size() : next;
  }

  // A member name and its colon; `*i` ends at the member's value.
  bool Key(size_t* i) const {
    if (*i == text_.size() || text_[*i] != '"' || !String(i)) return false;
    *i = Space(*i);
    if (*i == text_.size() || text_[*i] != ':') return false;
    *i = Space(*i + 1);
    return true;
  }

  bool Scalar(size_t* i) const {
    for (std::string_view word : {"true", "false", "null"}) {
      if (text_[*i] == word[0]) {
        if (text_.substr(*i, word.size()) != word) return false;
        *i += word.size();
        return true;
      }
    }
    return text_[*i] == '"' ? String(i) : Number(i);
  }

  // Four hex digits at `at`, or nothing.
  std::optional<unsigned> Hex(size_t at) const {
    if (text_.size() < at + 4) return std::nullopt;
    unsigned value = 0;
    const char* first = text_.data() + at;
    auto [end, ec] = std::from_chars(first, first + 4, value, 16);
    if (ec != std::errc() || end != first + 4) return std::nullopt;
    return value;
  }

  // At the opening quote; past the closing one.
  bool String(size_t* i) const {
    size_t j = *i + 1;
    while (j < text_.size()) {
      const auto byte = static_cast<unsigned char>(text_[j]);
      if (byte == '"') {
        *i = j + 1;
        return true;
      }
      if (byte < 0x20) return false;
      if (byte >= 0x80) {
        const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
        if (length == 0 || !tarn::json::IsUtf8(text_.substr(j, length)) ||
            j + length > text_.size()) {
          return false;
        }
        j += length;
      } else if (byte != '\\') {
        ++j;
      } else if (j + 1 == text_.size()) {
        return false;
      } else if (text_[j + 1] != 'u') {
        if (std::string_view("\"\\/bfnrt").find(text_[j + 1]) == std::string_view::npos) {
          return false;
        }
        j += 2;
      } else {
        const std::optional<unsigned> point = Hex(j + 2);
        if (!point || (*point >= 0xDC00 && *point <= 0xDFFF)) return false;
        j += 6;
        if (*point >= 0xD800 && *point <= 0xDBFF) {
          if (text_.substr(j, 2) != "\\u") return false;
          const std::optional<unsigned> low = Hex(j + 2);
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
          j += 6;
        }
      }
    }
    return false;
  }

  bool Number(size_t* i) const {
    auto digits = [&](size_t from) {
      size_t to = from;
      while (to < text_.size() && text_[to] >= '0' && text_[to] <= '9') ++to;
      return to - from;
    };
    size_t j = *i;
    if (text_[j] == '-') ++j;
    const size_t whole = digits(j);
    if (whole == 0 || (whole > 1 && text_[j] == '0')) return false;
    j += whole;
    if (j < text_.size() && text_[j] == '.') {
      const size_t fraction = digits(j + 1);
      if (fraction == 0) return false;
      j += 1 + fraction;
    }
    if (j < text_.size() && (text_[j] == 'e' || text_[j] == 'E')) {
      ++j;
      if (j < text_.size() && (text_[j] == '+' || text_[j] == '-')) ++j;
      const size_t exponent = digits(j);
      if (exponent == 0) return false;
      j += exponent;
    }
    *i = j;
    return true;
  }

  const std::string_view text_;
  size_t budget_;
};

// jsoncpp's strict reader with the host's limits, one reader reused.
bool JsoncppBare(std::string_view body, Json::Value* out) {
  return tarn::json::LibraryParseJson(body, out);
}

bool JsoncppChecked(std::string_view body, Json::Value* out) {
  if (TextScan(body, kMaxValues).Run() != tarn::json::ReadOutcome::kRead) return false;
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
    entry["name"] =
        (i % 10 == 0 ? "Zo\xc3\xab M\xc3\xbcller " : "Friend Number ") + std::to_string(i + 1);
    page.append(std::move(entry));
  }
  Json::Value data(Json::objectValue);
  data["friends"] = std::move(page);
  data["next_token"] = "p1.9f2c4e6a8b0d1f3e5a7c9b2d4f6e8a0c.100";
  return Envelope(std::move(data));
}

using Reader = bool (*)(std::string_view, Json::Value*);

// The host's reader (ParseJson), into the caller's value as the others read.
bool HostReader(std::string_view body, Json::Value* out) {
  return tarn::json::ReadJson(body, SIZE_MAX, out) == tarn::json::ReadOutcome::kRead;
}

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
    std::string text = tarn::json::CompactJson(reply);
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
      {"host", HostReader},
      {"jsoncpp_checked", JsoncppChecked},
      {"jsoncpp_bare", JsoncppBare},
  };
  for (const auto& [body_name, body] : bodies) {
    Json::Value ours;
    Json::Value theirs;
    if (!HostReader(body, &ours) || !JsoncppChecked(body, &theirs) || ours != theirs) {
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
    if (tarn::json::CompactJson(reply) != Json::writeString(compact, reply)) {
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
