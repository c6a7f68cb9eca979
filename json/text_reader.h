// A strict JSON text reader (RFC 8259) straight into Json::Value, and the
// UTF-8 checks it makes on text.
//
// Refused: a root that is not an object or an array, anything outside the
// grammar (comments, trailing commas, leading zeros, "1.", bare control
// characters in text, a lone or mismatched surrogate escape), duplicate
// member names, nesting deeper than kMaxDepth, anything after the root, text
// that is not UTF-8 and a number too large for a real. Numbers are typed as
// jsoncpp's reader types them: integers signed, or unsigned past the signed
// range, or reals past 64 bits.
//
// Pure functions, safe from any thread and on any bytes; nothing is kept
// between calls.
#ifndef TARN_JSON_TEXT_READER_H_
#define TARN_JSON_TEXT_READER_H_

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/status.h"

namespace tarn::json {

// The deepest nesting read: the root is at depth 1.
inline constexpr int kMaxDepth = 64;

enum class ReadOutcome {
  kRead,           // `*out` holds the value
  kMalformed,      // not one JSON object or array by the rules above
  kTooManyValues,  // more than `max_values` values came before any fault
};

// Reads `text` into `*out` (not null). At most `max_values` values are read,
// every object, array, text, number and literal counting one; at the next
// one reading stops, without looking at the rest of the text. On a refusal
// `*out` holds a partial value, to be thrown away.
ReadOutcome ReadJson(std::string_view text, size_t max_values, Json::Value* out);

// ReadJson with no count limit: the value read, or InvalidArgument when the
// text is not one JSON object or array by the rules above.
Result<Json::Value> ParseJson(std::string_view text);

// jsoncpp's own strict reader with the same depth limit, refusing duplicate
// names and anything after the root: what ParseJson is checked and measured
// against. It lets through some text ParseJson refuses (number forms,
// control characters, surrogates). False on any fault, nesting past the
// limit included. Each thread keeps a reader of its own.
bool LibraryParseJson(std::string_view text, Json::Value* out);

// True when `text` is well-formed UTF-8: no stray or overlong bytes, no
// surrogate code points, nothing past U+10FFFF.
bool IsUtf8(std::string_view text);

// True when every text in `value`, member names included, is well-formed
// UTF-8. jsoncpp's own reader passes raw bytes through and turns a lone
// surrogate escape into bytes that are not UTF-8; such text would not read
// back as sent.
bool AllTextIsUtf8(const Json::Value& value);

}  // namespace tarn::json

#endif  // TARN_JSON_TEXT_READER_H_
