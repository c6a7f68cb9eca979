/*
 * Serialises a Json::Value tree as compact JSON text in pure ASCII, appending to a string the
 * caller owns. Both public functions go through AppendJson, which calls itself for elements and
 * members. Text values and member names take the same path through AppendQuoted, which copies
 * plain runs and escapes the rest by code point. No state is kept between calls.
 */
#include "json/text_writer.h"

#include <json/value.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

namespace tarn::json {
namespace {

void AppendHex16(unsigned value, std::string* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Holds exactly six characters and no terminating NUL, hence the append by size. 0x20AC yields
  // the digits 2, 0, a, c.
  const char escape[] = {'\\',
                         'u',
                         kDigits[(value >> 12) & 0xf],
                         kDigits[(value >> 8) & 0xf],
                         kDigits[(value >> 4) & 0xf],
                         kDigits[value & 0xf]};
  out->append(escape, sizeof escape);
}

// The code point of the UTF-8 sequence at `*at`, which it passes, as the
// JSON library's writer reads it: a truncated, overlong or surrogate
// sequence is U+FFFD, and continuation bytes are taken as they come.
unsigned NextCodePoint(const unsigned char*& at, const unsigned char* end) {
  constexpr unsigned kReplacement = 0xFFFD;
  const unsigned first = *at;
  if (first < 0x80) return first;
  if (first < 0xE0) {
    // A cut sequence leaves `at` where it is, so only the lead byte is replaced and the bytes
    // after it are read in their own right.
    if (end - at < 2) return kReplacement;
    const unsigned point = ((first & 0x1F) << 6) | (at[1] & 0x3F);
    // Stops on the last byte of the sequence, not past it, because the loop in AppendQuoted steps
    // once more. Advancing by the full length would skip a character.
    at += 1;
    return point < 0x80 ? kReplacement : point;
  }
  if (first < 0xF0) {
    if (end - at < 3) return kReplacement;
    const unsigned point = ((first & 0x0F) << 12) | ((at[1] & 0x3F) << 6) | (at[2] & 0x3F);
    at += 2;
    if (point >= 0xD800 && point <= 0xDFFF) return kReplacement;
    return point < 0x800 ? kReplacement : point;
  }
  if (first < 0xF8) {
    if (end - at < 4) return kReplacement;
    const unsigned point =
        ((first & 0x07) << 18) | ((at[1] & 0x3F) << 12) | ((at[2] & 0x3F) << 6) | (at[3] & 0x3F);
    at += 3;
    return point < 0x10000 ? kReplacement : point;
  }
  // 0xF8 to 0xFF begin no sequence.
  return kReplacement;
}

// The bytes written as they are: printable ASCII but the quote and the
// backslash.
struct PlainBytes {
  bool plain[256] = {};
  constexpr PlainBytes() {
    // Entries from 0x80 up stay false, which sends every non-ASCII byte to the escaping code.
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainBytes kPlain;

void AppendQuoted(const char* begin, const char* end, std::string* out) {
  *out += '"';
  // Unsigned bytes are needed because plain char may be signed, and a byte such as 0xE2 would then
  // index the table with a negative number.
  const auto* at = reinterpret_cast<const unsigned char*>(begin);
  const auto* stop = reinterpret_cast<const unsigned char*>(end);
  for (; at < stop; ++at) {
    // Runs of plain characters are copied at once.
    const unsigned char* plain = at;
    while (plain < stop && kPlain.plain[*plain]) ++plain;
    if (plain != at) {
      out->append(reinterpret_cast<const char*>(at), static_cast<size_t>(plain - at));
      at = plain;
      // Text that ends in a plain run must leave here, before the switch reads the byte at `stop`.
      if (at == stop) break;
    }
    switch (*at) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\b':
        *out += "\\b";
        break;
      case '\f':
        *out += "\\f";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      // Takes control characters without a short escape, and everything outside ASCII.
      default: {
        unsigned point = NextCodePoint(at, stop);
        if (point < 0x10000) {
          AppendHex16(point, out);
        } else {
          // Points past 0xFFFF need a surrogate pair. 0x1F600 less 0x10000 is 0xF600; its upper
          // bits give 0x3D and its low ten bits 0x200, so the pair is d83d, de00.
          point -= 0x10000;
          AppendHex16(0xD800 + ((point >> 10) & 0x3FF), out);
          AppendHex16(0xDC00 + (point & 0x3FF), out);
        }
      }
    }
  }
  *out += '"';
}

void AppendReal(double value, std::string* out) {
  // JSON has no NaN, so the value reads back as null.
  if (std::isnan(value)) {
    *out += "null";
    return;
  }
  // JSON has no infinity either. 1e+9999 fits the grammar but overflows a double, so ReadNumber in
  // json/text_reader.cc refuses it.
  if (std::isinf(value)) {
    *out += value < 0 ? "-1e+9999" : "1e+9999";
    return;
  }
  char text[32];
  // Seventeen significant digits are enough to read back the same double. The longest result is 24
  // characters, so the buffer suffices. 3.0 prints as "3" and gets ".0" below, while 1e+20 already
  // has an exponent and stays.
  const int length = std::snprintf(text, sizeof text, "%.17g", value);
  const std::string_view written(text, static_cast<size_t>(length));
  *out += written;
  // Written as a real, read back as one.
  if (written.find('.') == std::string_view::npos && written.find('e') == std::string_view::npos) {
    *out += ".0";
  }
}

// Recursion goes as deep as the value is nested; there is no depth limit here.
void AppendJson(const Json::Value& value, std::string* out) {
  switch (value.type()) {
    case Json::nullValue:
      *out += "null";
      return;
    case Json::intValue:
      *out += std::to_string(value.asLargestInt());
      return;
    case Json::uintValue:
      *out += std::to_string(value.asLargestUInt());
      return;
    case Json::realValue:
      AppendReal(value.asDouble(), out);
      return;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      // Works from pointers, not a C string, so an embedded NUL is escaped and the text after it
      // is kept.
      if (value.getString(&begin, &end)) AppendQuoted(begin, end, out);
      return;
    }
    case Json::booleanValue:
      *out += value.asBool() ? "true" : "false";
      return;
    case Json::arrayValue: {
      *out += '[';
      // The elements in index order. An index the array lacks is written
      // null, as the library's own writer does.
      Json::ArrayIndex next = 0;
      for (auto it = value.begin(); it != value.end(); ++it, ++next) {
        // With elements only at 0 and 3, `next` is 1 when index 3 comes up; the loop writes two
        // nulls for 1 and 2, then the comma and the element follow.
        for (; next < it.index(); ++next) *out += next > 0 ? ",null" : "null";
        if (next > 0) *out += ',';
        AppendJson(*it, out);
      }
      *out += ']';
      return;
    }
    case Json::objectValue: {
      *out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) *out += ',';
        first = false;
        const char* end = nullptr;
        const char* begin = it.memberName(&end);
        AppendQuoted(begin, end, out);
        *out += ':';
        AppendJson(*it, out);
      }
      *out += '}';
      return;
    }
  }
}
}  // namespace

std::string CompactJson(const Json::Value& value) {
  std::string out;
  // Only saves early reallocations; longer text still grows the string.
  out.reserve(128);
  AppendJson(value, &out);
  return out;
}

// Keeps what `*out` already holds, so a caller can build a larger document around the value.
void AppendCompactJson(const Json::Value& value, std::string* out) { AppendJson(value, out); }

}  // namespace tarn::json
