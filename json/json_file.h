// JSON a person wrote, read with jsoncpp's reader: the networks file, the
// sandbox's demo accounts, an issuer's metadata. Comments are allowed, a
// name given twice in one object is not, and nesting stops at 64 levels.
// (Request bodies are read by text_reader, strictly and quicker.)
#ifndef TARN_JSON_JSON_FILE_H_
#define TARN_JSON_JSON_FILE_H_

#include <json/value.h>

#include <string>
#include <string_view>

#include "base/status.h"

namespace tarn::json {

// The value of `text`, or InvalidArgument carrying the reader's errors.
Result<Json::Value> ReadJsonText(std::string_view text);

// The value of the file at `path`: NotFound "cannot open PATH", or
// InvalidArgument "PATH: not JSON: ERRORS".
Result<Json::Value> ReadJsonFile(const std::string& path);

}  // namespace tarn::json

#endif  // TARN_JSON_JSON_FILE_H_
