// Compact JSON text of a Json::Value, written without jsoncpp's stream
// machinery: byte for byte what jsoncpp's StreamWriter writes with no
// indentation (members in the value's order, characters past ASCII and
// control characters as \u escapes, surrogate pairs past U+FFFF, bytes that
// are not UTF-8 as U+FFFD, reals with 17 significant digits and read back
// as reals, NaN as null and infinities as 1e+9999 and -1e+9999).
//
// Pure functions, safe from any thread; the value is only read.
#ifndef TARN_JSON_TEXT_WRITER_H_
#define TARN_JSON_TEXT_WRITER_H_

#include <json/value.h>

#include <string>

namespace tarn::json {

// The compact JSON text of `value`.
std::string CompactJson(const Json::Value& value);

// Appends the compact JSON text of `value` to `*out`, which must not be null;
// what `*out` held stays.
void AppendCompactJson(const Json::Value& value, std::string* out);

}  // namespace tarn::json

#endif  // TARN_JSON_TEXT_WRITER_H_
