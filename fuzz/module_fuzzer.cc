// Drives every row of the module's API table with parameters and
// service answers taken from the input, and aborts unless the handler answers
// exactly once and lets no exception out.
//
// Input: the first byte picks the row; the rest is JSON text. When it is an
// array, element 0 is the request's parameters and the following elements are
// the backend's answers, one per service call in call order; otherwise the
// whole value is the parameters and every service call succeeds. An answer
//   true / false     succeeds / fails, leaving the output empty;
//   a number         fails, and as a factory answer gives that error code;
//   a string, array  succeeds with that value as the output;
//   an object        fails when it has a member "fail", otherwise succeeds;
//                    its "out" is the output and its integer "code" the code;
//   null, or none    succeeds, leaving the output empty.
#include <json/reader.h>
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/social_account/backend.h"
#include "tarn/social_account.h"
#include "tarn/webapi.h"
#include "webapi_socialaccount/api_table.h"

namespace {

// Inputs past this size are skipped; nesting past the limit does not parse.
constexpr size_t kMaxInput = 64 * 1024;
constexpr int kMaxDepth = 128;

struct Answer {
  bool ok = true;
  Json::Value out;
  int code = 6100;
};

// Hands out the scripted answers in order, to the backend and its accounts.
class Script {
 public:
  explicit Script(Json::Value answers) : answers_(std::move(answers)) {}

  Answer Next() {
    Answer answer;
    if (next_ >= answers_.size()) return answer;
    const Json::Value& a = answers_[next_++];
    if (a.isBool()) {
      answer.ok = a.asBool();
    } else if (a.isNumeric()) {
      answer.ok = false;
      if (a.isInt()) answer.code = a.asInt();
    } else if (a.isString() || a.isArray()) {
      answer.out = a;
    } else if (a.isObject()) {
      answer.ok = !a.isMember("fail");
      answer.out = a.get("out", Json::Value());
      const Json::Value& code = a["code"];
      if (code.isInt()) answer.code = code.asInt();
    }
    return answer;
  }

 private:
  const Json::Value answers_;
  Json::ArrayIndex next_ = 0;
};

class ScriptedAccount : public TARN::SocialAccount {
 public:
  ScriptedAccount(Script& script, std::string type) : script_(script), type_(std::move(type)) {}

  std::string socialType() const override { return type_; }
  bool getFriendList(Json::Value& friends) override { return Fill(friends); }
  bool getUserInfo(const std::string&, Json::Value& info) override { return Fill(info); }
  bool sendMessage(Json::Value&) override { return script_.Next().ok; }

 private:
  bool Fill(Json::Value& output) {
    Answer answer = script_.Next();
    output = std::move(answer.out);
    return answer.ok;
  }

  Script& script_;
  const std::string type_;
};

class ScriptedBackend : public TARN::SocialAccountBackend {
 public:
  explicit ScriptedBackend(Json::Value answers) : script_(std::move(answers)) {}

  std::unique_ptr<TARN::SocialAccount> CreateAccount(Json::Value& request, int* error) override {
    const Answer answer = script_.Next();
    if (!answer.ok) {
      *error = answer.code;
      return nullptr;
    }
    const Json::Value& type = request["social_type"];
    return std::make_unique<ScriptedAccount>(script_, type.isString() ? type.asString() : "");
  }
  bool GetToken(const Json::Value&, Json::Value& token) override {
    Answer answer = script_.Next();
    token = std::move(answer.out);
    return answer.ok;
  }
  bool CheckTokenValid(const Json::Value&) override { return script_.Next().ok; }
  bool SaveToken(const Json::Value&) override { return script_.Next().ok; }
  bool DeleteToken(const Json::Value&) override { return script_.Next().ok; }

 private:
  Script script_;
};

class FuzzRequest : public TARN::APIRequest {
 public:
  explicit FuzzRequest(const Json::Value& params) : params_(params) {}

  bool HasParam(const std::string& name) const override {
    return params_.isObject() && params_.isMember(name);
  }
  Json::Value GetParam(const std::string& name, const Json::Value& defaultValue) const override {
    return HasParam(name) ? params_[name] : defaultValue;
  }
  unsigned int GetLoginUID() const override { return 1000; }

 private:
  const Json::Value& params_;
};

// Takes its own copy of the reply, as a host must.
class FuzzResponse : public TARN::APIResponse {
 public:
  void SetSuccess(const Json::Value& data) override {
    ++replies;
    success = true;
    this->data = data;
  }
  void SetError(int, const Json::Value& data) override {
    ++replies;
    success = false;
    this->data = data;
  }

  int replies = 0;
  bool success = false;
  Json::Value data;
};

// The module's table rows up to the end row, read as a host reads them.
std::vector<APITableEntry> TableRows() {
  std::vector<APITableEntry> rows;
  for (const APITableEntry* row = GetAPITable();
       row->apiName || row->version || row->methodName || row->handler; ++row) {
    rows.push_back(*row);
  }
  if (rows.empty()) {
    std::fprintf(stderr, "the module's API table is empty\n");
    std::abort();
  }
  return rows;
}

[[noreturn]] void Fail(const char* what, const APITableEntry& row) {
  std::fprintf(stderr, "%s %d %s: %s\n", row.apiName, row.version, row.methodName, what);
  std::abort();
}

bool ParseInput(const uint8_t* data, size_t size, Json::Value* value) {
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = kMaxDepth;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const char* text = reinterpret_cast<const char*>(data);
  try {
    return reader->parse(text, text + size, value, nullptr);
  } catch (const Json::Exception&) {  // the reader throws past its stack limit
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<APITableEntry> rows = TableRows();
  if (size < 1 || size > kMaxInput) return 0;
  const APITableEntry& row = rows[data[0] % rows.size()];

  Json::Value input;
  if (!ParseInput(data + 1, size - 1, &input)) return 0;
  Json::Value params;
  Json::Value answers(Json::arrayValue);
  if (input.isArray() && !input.empty()) {
    params = input[0];
    for (Json::ArrayIndex i = 1; i < input.size(); ++i) answers.append(input[i]);
  } else {
    params = input;
  }

  TARN::InstallSocialAccountBackend(std::make_shared<ScriptedBackend>(answers));
  FuzzRequest request(params);
  FuzzResponse response;
  try {
    TARN::SocialAccountRequestScope scope;
    row.handler(&request, &response);
  } catch (const std::exception& e) {
    Fail(e.what(), row);
  } catch (...) {
    Fail("an exception left the handler", row);
  }
  TARN::InstallSocialAccountBackend(nullptr);

  if (response.replies != 1) Fail("the handler did not reply exactly once", row);
  if (std::string(row.methodName) == "status") {
    const bool arrayData = params.isObject() && params["data"].isArray();
    if (response.success != arrayData) Fail("status answered against its data", row);
    const Json::Value& result =
        response.data.isObject() ? response.data["result"] : Json::Value::nullSingleton();
    if (arrayData && (!result.isArray() || result.size() != params["data"].size())) {
      Fail("status result has not one entry per element", row);
    }
  }
  return 0;
}
