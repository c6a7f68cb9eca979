/*
 * Reads JSON through jsoncpp and turns parse failures into a Status; ReadJsonFile loads the whole
 * file, then leaves the parsing to ReadJsonText.
 */
#include "json/json_file.h"

#include <json/reader.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace tarn::json {

Result<Json::Value> ReadJsonText(std::string_view text) {
  Json::CharReaderBuilder builder;
  builder["rejectDupKeys"] = true;
  builder["stackLimit"] = 64;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  // jsoncpp reports bad syntax by returning false but throws past the stack limit; both must end
  // as InvalidArgument.
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
      return Status::InvalidArgument(errors);
    }
  } catch (const std::exception& e) {
    return Status::InvalidArgument(e.what());  // nested past the limit
  }
  return root;
}

Result<Json::Value> ReadJsonFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::NotFound("cannot open " + path);
  std::ostringstream text;
  // An empty file leaves the text empty, which the parser refuses.
  text << in.rdbuf();
  Result<Json::Value> read = ReadJsonText(text.str());
  if (!read.ok()) return Status::InvalidArgument(path + ": not JSON: " + read.status().message());
  return read;
}

}  // namespace tarn::json
