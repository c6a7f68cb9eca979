#include "json/text_reader.h"

#include <json/reader.h>
#include <json/value.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace tarn::json {
namespace {

// The bytes a string holds as they are: all but the quote, the backslash
// and control characters.
struct VerbatimBytes {
  bool verbatim[256] = {};
  constexpr VerbatimBytes() {
    for (int c = 0x20; c < 256; ++c) verbatim[c] = c != '"' && c != '\\';
  }
};
constexpr VerbatimBytes kVerbatim;

// A strict JSON reader (RFC 8259) straight into Json::Value: the root is an
// object or an array; no comments, trailing commas, leading zeros, bare
// control characters in text, or lone or mismatched surrogate escapes;
// duplicate member names, nesting past kMaxDepth and anything after the
// root are refused; text must be UTF-8. Integers become signed values, or
// unsigned past the signed range, or reals past 64 bits, as the JSON
// library's own reader makes them; a number too large for a real is refused,
// as there. At most `max_values` values are read (every object, array,
// text, number and literal counts one); past that the parse fails and
// over_budget() says why. One per parse.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text, size_t max_values = SIZE_MAX)
      : at_(text.data()), end_(text.data() + text.size()), budget_(max_values) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  bool ReadDocument(Json::Value* out) {
    SkipSpace();
    if (at_ == end_ || (*at_ != '{' && *at_ != '[')) return false;
    if (!ReadValue(out, 1)) return false;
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

  // Values read here carry no comments or offsets: taking the new value's
  // payload is all an assignment would do, without moving those.
  static void Put(Json::Value value, Json::Value* out) { out->swapPayload(value); }

  bool ReadValue(Json::Value* out, int depth) {
    if (depth > kMaxDepth || at_ == end_) return false;
    if (budget_ == 0) {
      over_budget_ = true;
      return false;
    }
    --budget_;
    switch (*at_) {
      case '{':
        return ReadObject(out, depth);
      case '[':
        return ReadArray(out, depth);
      case '"': {
        std::string_view text;
        std::string decoded;
        if (!ReadString(&text, &decoded)) return false;
        Put(Json::Value(text.data(), text.data() + text.size()), out);
        return true;
      }
      case 't':
        return ReadLiteral("true", Json::Value(true), out);
      case 'f':
        return ReadLiteral("false", Json::Value(false), out);
      case 'n':
        return ReadLiteral("null", Json::Value(), out);
      default:
        return ReadNumber(out);
    }
  }

  bool ReadLiteral(std::string_view word, Json::Value value, Json::Value* out) {
    if (static_cast<size_t>(end_ - at_) < word.size() ||
        std::string_view(at_, word.size()) != word) {
      return false;
    }
    at_ += word.size();
    Put(std::move(value), out);
    return true;
  }

  bool ReadObject(Json::Value* out, int depth) {
    ++at_;
    Put(Json::Value(Json::objectValue), out);
    SkipSpace();
    if (Take('}')) return true;
    std::string_view name;
    std::string decoded;
    for (;;) {
      SkipSpace();
      if (at_ == end_ || *at_ != '"' || !ReadString(&name, &decoded)) return false;
      SkipSpace();
      if (!Take(':')) return false;
      SkipSpace();
      const Json::ArrayIndex before = out->size();
      Json::Value* member = out->demand(name.data(), name.data() + name.size());
      if (out->size() == before) return false;  // a name seen before
      if (!ReadValue(member, depth + 1)) return false;
      SkipSpace();
      if (Take('}')) return true;
      if (!Take(',')) return false;
    }
  }

  bool ReadArray(Json::Value* out, int depth) {
    ++at_;
    Put(Json::Value(Json::arrayValue), out);
    SkipSpace();
    if (Take(']')) return true;
    for (;;) {
      SkipSpace();
      if (!ReadValue(&out->append(Json::Value()), depth + 1)) return false;
      SkipSpace();
      if (Take(']')) return true;
      if (!Take(',')) return false;
    }
  }

  bool ReadHex4(unsigned* value) {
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

  static void AppendUtf8(unsigned point, std::string* out) {
    if (point < 0x80) {
      *out += static_cast<char>(point);
    } else if (point < 0x800) {
      *out += static_cast<char>(0xC0 | (point >> 6));
      *out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
      *out += static_cast<char>(0xE0 | (point >> 12));
      *out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (point >> 18));
      *out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (point & 0x3F));
    }
  }

  // At the opening quote; passes the string and sets `*text` to its text:
  // the input's own bytes when the string holds no escape, else `*decoded`,
  // which then holds the decoded text.
  bool ReadString(std::string_view* text, std::string* decoded) {
    ++at_;
    const char* first = at_;
    while (at_ != end_ && kVerbatim.verbatim[static_cast<unsigned char>(*at_)]) ++at_;
    if (at_ != end_ && *at_ == '"') {
      *text = std::string_view(first, static_cast<size_t>(at_ - first));
      ++at_;
      return IsUtf8(*text);
    }
    decoded->assign(first, static_cast<size_t>(at_ - first));
    if (!ReadEscapedRest(decoded)) return false;
    *text = *decoded;
    return true;
  }

  // Within a string, at the first byte that is not its own; appends the
  // decoded rest of the string to `*out`, which holds its start, and passes
  // the closing quote.
  bool ReadEscapedRest(std::string* out) {
    for (;;) {
      const char* run = at_;
      while (at_ != end_ && kVerbatim.verbatim[static_cast<unsigned char>(*at_)]) ++at_;
      out->append(run, static_cast<size_t>(at_ - run));
      if (at_ == end_) return false;
      const char c = *at_++;
      if (c == '"') break;
      if (c != '\\' || at_ == end_) return false;  // a bare control character, or a cut escape
      switch (*at_++) {
        case '"':
          *out += '"';
          break;
        case '\\':
          *out += '\\';
          break;
        case '/':
          *out += '/';
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          unsigned point = 0;
          if (!ReadHex4(&point)) return false;
          if (point >= 0xDC00 && point <= 0xDFFF) return false;
          if (point >= 0xD800 && point <= 0xDBFF) {
            unsigned low = 0;
            if (!Take('\\') || !Take('u') || !ReadHex4(&low) || low < 0xDC00 || low > 0xDFFF) {
              return false;
            }
            point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(point, out);
          break;
        }
        default:
          return false;
      }
    }
    // Escapes make well-formed sequences; the bytes sent as they are must
    // be too.
    return IsUtf8(*out);
  }

  bool ReadDigits() {
    const char* first = at_;
    while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    return at_ != first;
  }

  bool ReadNumber(Json::Value* out) {
    const char* start = at_;
    const bool negative = Take('-');
    if (at_ == end_) return false;
    if (*at_ == '0') {
      ++at_;
    } else if (*at_ < '1' || *at_ > '9' || !ReadDigits()) {
      return false;
    }
    bool integral = true;
    if (Take('.')) {
      integral = false;
      if (!ReadDigits()) return false;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      ++at_;
      integral = false;
      if (!Take('+')) Take('-');
      if (!ReadDigits()) return false;
    }
    if (integral) {
      const char* digits = start + (negative ? 1 : 0);
      uint64_t magnitude = 0;
      auto [end, ec] = std::from_chars(digits, at_, magnitude);
      const uint64_t most = negative ? uint64_t{1} << 63 : UINT64_MAX;
      if (ec == std::errc() && end == at_ && magnitude <= most) {
        if (negative) {
          Put(Json::Value(static_cast<Json::Int64>(
                  magnitude == most ? INT64_MIN : -static_cast<int64_t>(magnitude))),
              out);
        } else if (magnitude <= static_cast<uint64_t>(INT64_MAX)) {
          Put(Json::Value(static_cast<Json::Int64>(magnitude)), out);
        } else {
          Put(Json::Value(static_cast<Json::UInt64>(magnitude)), out);
        }
        return true;
      }
    }
    // Reals, and integers past 64 bits. strtod reads the C locale's
    // decimal point, which is this program's. A number too large for a real
    // is refused, as the JSON library refuses it.
    const std::string text(start, at_);
    const double real = std::strtod(text.c_str(), nullptr);
    if (std::isinf(real)) return false;
    Put(Json::Value(real), out);
    return true;
  }

  const char* at_;
  const char* const end_;
  size_t budget_;
  bool over_budget_ = false;
};
}  // namespace

// True when `text` is well-formed UTF-8: no stray or overlong bytes, no
// surrogate code points, nothing past U+10FFFF.
bool IsUtf8(std::string_view text) {
  size_t i = 0;
  // ASCII, the usual text, eight bytes at a time.
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  for (uint64_t word; i + sizeof word <= text.size(); i += sizeof word) {
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((word & kHighBits) != 0) break;
  }
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint32_t point;
    if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
      point = byte & 0x1F;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
      point = byte & 0x0F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
      point = byte & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[length] || point > 0x10FFFF) return false;
    if (point >= 0xD800 && point <= 0xDFFF) return false;
    i += length;
  }
  return true;
}

bool AllTextIsUtf8(const Json::Value& value) {
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    return !value.getString(&begin, &end) || IsUtf8(std::string_view(begin, end - begin));
  }
  if (value.isArray()) {
    for (const Json::Value& element : value) {
      if (!AllTextIsUtf8(element)) return false;
    }
    return true;
  }
  if (value.isObject()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const char* end = nullptr;
      const char* begin = it.memberName(&end);
      if (!IsUtf8(std::string_view(begin, end - begin)) || !AllTextIsUtf8(*it)) return false;
    }
  }
  return true;
}
ReadOutcome ReadJson(std::string_view text, size_t max_values, Json::Value* out) {
  JsonReader reader(text, max_values);
  if (reader.ReadDocument(out)) return ReadOutcome::kRead;
  return reader.over_budget() ? ReadOutcome::kTooManyValues : ReadOutcome::kMalformed;
}

Result<Json::Value> ParseJson(std::string_view text) {
  Json::Value value;
  if (ReadJson(text, SIZE_MAX, &value) != ReadOutcome::kRead) {
    return Status::InvalidArgument("not valid JSON");
  }
  return value;
}

bool LibraryParseJson(std::string_view text, Json::Value* out) {
  thread_local const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["stackLimit"] = kMaxDepth;
    builder["rejectDupKeys"] = true;
    builder["failIfExtra"] = true;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), out, &errors);
  } catch (const std::exception&) {
    return false;  // nesting past the limit
  }
}

}  // namespace tarn::json
