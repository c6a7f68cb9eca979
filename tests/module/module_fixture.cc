/*
 * Runs one handler call against a probed request and response and checks the order of what the
 * handler did. Call uses Prepare to clear the old records and build both objects, then finds the
 * handler in the module's table and invokes it. The probes report request calls and take counts at
 * the first reply, which Call compares with the final totals. The JSON helpers turn replies into
 * text that tests compare.
 */
#include "tests/module/module_fixture.h"

#include <json/reader.h>
#include <json/writer.h>

#include <memory>

#include "tests/support/module_under_test.h"

namespace tarn::testing {

Json::Value Parse(std::string_view text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  // The end pointer bounds the text, so the view needs no terminator. A failed parse marks the
  // test failed but still returns a value.
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors))
      << text << ": " << errors;
  return value;
}

Json::Value WithUid(std::string_view text) {
  Json::Value value = Parse(text);
  auto replace = [](Json::Value& object) {
    // The type is tested first because isMember accepts only objects or null. Only the top level
    // and direct array elements are reached, not deeper objects.
    if (object.isObject() && object.isMember("uid")) object["uid"] = Json::Value(Json::UInt(kUid));
  };
  replace(value);
  if (value.isArray()) {
    for (Json::Value& element : value) replace(element);
  }
  return value;
}

std::string Text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // An empty indentation puts the JSON on one line.
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

std::string Text(const FakeResponse::Reply& reply) {
  return reply.success ? Success(reply.data) : Failure(reply.code, reply.data);
}
std::string Success(const Json::Value& data) { return "success " + Text(data); }
std::string Failure(int code, const Json::Value& data) {
  return "error " + std::to_string(code) + " " + Text(data);
}

bool ProbeRequest::HasParam(const std::string& name) const {
  onCall_("HasParam");
  return FakeRequest::HasParam(name);
}
Json::Value ProbeRequest::GetParam(const std::string& name, const Json::Value& defaultValue) const {
  onCall_("GetParam");
  return FakeRequest::GetParam(name, defaultValue);
}
unsigned int ProbeRequest::GetLoginUID() const {
  onCall_("GetLoginUID");
  return FakeRequest::GetLoginUID();
}

void ProbeResponse::Note() {
  // Note must run before the base class stores the reply; otherwise replies would not be empty and
  // the counts would stay at 0.
  if (!replies.empty()) return;
  requestCallsAtReply = request_.calls.size();
  backendCallsAtReply = backend_.calls.size();
}
void ProbeResponse::SetSuccess(const Json::Value& data) {
  Note();
  FakeResponse::SetSuccess(data);
}
void ProbeResponse::SetError(int code, const Json::Value& data) {
  Note();
  FakeResponse::SetError(code, data);
}

ModuleTest::ModuleTest() { TARN::InstallSocialAccountBackend(backend); }
// Runs before the members are destroyed, so the backend is uninstalled while it still exists.
ModuleTest::~ModuleTest() { TARN::InstallSocialAccountBackend(nullptr); }

APIHandler ModuleTest::HandlerOf(const Method& method) {
  APIHandler handler = Module().Find(method.api, method.version, method.name);
  EXPECT_NE(handler, nullptr) << method.api << " " << method.version << " " << method.name;
  return handler;
}

void ModuleTest::Prepare(const Json::Value& params) {
  backend->ClearRecords();
  // The lambda reads onRequestCall at each call, so a test may set or change it after Prepare. An
  // empty function is skipped.
  request = std::make_unique<ProbeRequest>(params, [this](const std::string& what) {
    if (onRequestCall) onRequestCall(what);
  });
  response = std::make_unique<ProbeResponse>(*request, *backend);
}

const FakeResponse::Reply& ModuleTest::Call(const Method& method, const Json::Value& params) {
  Prepare(params);
  HandlerOf(method)(request.get(), response.get());

  const std::vector<std::string>& calls = request->calls;
  size_t gets = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    // For "GetParam:to", substr(3) leaves "Param:to", so the entry just before must be
    // "HasParam:to".
    if (calls[i].rfind("GetParam:", 0) != 0) continue;
    EXPECT_TRUE(i > 0 && calls[i - 1] == "Has" + calls[i].substr(3))
        << calls[i] << " must follow HasParam of the same name";
    EXPECT_TRUE(request->getParamDefaults.at(gets++).isNull()) << calls[i];
  }
  EXPECT_EQ(response->requestCallsAtReply, calls.size()) << "request asked after the reply";
  EXPECT_EQ(response->backendCallsAtReply, backend->calls.size()) << "service called after reply";
  // The reference points into the current response, and the next Prepare replaces that object.
  return response->only();
}

namespace {
std::string Join(const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}
}  // namespace

std::string ModuleTest::RequestCalls() const { return Join(request->calls); }
std::string ModuleTest::BackendCalls() const { return Join(backend->calls); }
Json::Value ModuleTest::BackendRequests() const {
  Json::Value all(Json::arrayValue);
  for (const Json::Value& received : backend->requests) all.append(received);
  return all;
}

}  // namespace tarn::testing
