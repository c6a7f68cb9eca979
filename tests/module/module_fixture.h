// The fixture of the module's tests: the built module loaded as a host loads
// it, a recording backend installed, a request scope open, and one call of a
// handler at a time with the checks every handler call must pass.
#ifndef TARN_TESTS_MODULE_MODULE_FIXTURE_H_
#define TARN_TESTS_MODULE_MODULE_FIXTURE_H_

#include <gtest/gtest.h>
#include <json/value.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/social_account/backend.h"
#include "tests/module/recording_backend.h"
#include "tests/support/fake_host.h"

namespace tarn::testing {

// A method of the module's API table.
struct Method {
  const char* api;
  int version;
  const char* name;
};

inline constexpr Method kStatusV1{"TARN.SocialAccount", 1, "status"};
inline constexpr Method kStatus{"TARN.SocialAccount", 2, "status"};
inline constexpr Method kFriendList{"TARN.SocialAccount.Friend", 1, "list"};
inline constexpr Method kSend{"TARN.SocialAccount.Message", 1, "send"};
inline constexpr Method kTokenGet{"TARN.SocialAccount.Token", 1, "get"};
inline constexpr Method kTokenSet{"TARN.SocialAccount.Token", 1, "set"};
inline constexpr Method kTokenDelete{"TARN.SocialAccount.Token", 1, "delete"};

// The login user id of every test request: above INT_MAX, so that only an
// unsigned JSON integer holds it.
inline constexpr unsigned int kUid = 4000000000u;

// JSON text to value; fails the test on bad text.
Json::Value Parse(std::string_view text);
// `text` parsed, with every member `uid` of it (or of its elements) replaced
// by kUid as an unsigned JSON integer.
Json::Value WithUid(std::string_view text);
// Compact JSON text.
std::string Text(const Json::Value& value);

// Replies as comparable text: "success <json>" or "error <code> <json>".
std::string Text(const FakeResponse::Reply& reply);
std::string Success(const Json::Value& data);
std::string Failure(int code, const Json::Value& data = Json::Value());

// A host request that also reports each of its calls to `onCall` first
// ("HasParam", "GetParam", "GetLoginUID"), which may throw.
class ProbeRequest : public FakeRequest {
 public:
  ProbeRequest(Json::Value params, std::function<void(const std::string&)> onCall)
      : FakeRequest(std::move(params), kUid), onCall_(std::move(onCall)) {}

  bool HasParam(const std::string& name) const override;
  Json::Value GetParam(const std::string& name, const Json::Value& defaultValue) const override;
  unsigned int GetLoginUID() const override;

 private:
  std::function<void(const std::string&)> onCall_;
};

// A response that notes, at its first reply, how many calls the request and
// the backend had seen by then.
class ProbeResponse : public FakeResponse {
 public:
  ProbeResponse(const FakeRequest& request, const RecordingBackend& backend)
      : request_(request), backend_(backend) {}

  void SetSuccess(const Json::Value& data) override;
  void SetError(int code, const Json::Value& data) override;

  size_t requestCallsAtReply = 0;
  size_t backendCallsAtReply = 0;

 private:
  void Note();
  const FakeRequest& request_;
  const RecordingBackend& backend_;
};

class ModuleTest : public ::testing::Test {
 protected:
  ModuleTest();
  ~ModuleTest() override;

  // Calls the handler of `method` once with `params` (a JSON object) and
  // returns its one reply. Checks what every completed call must keep:
  // GetParam only right after HasParam of the same name and with a null
  // default; exactly one reply; nothing asked of the request or the service
  // after it.
  const FakeResponse::Reply& Call(const Method& method, const Json::Value& params);
  const FakeResponse::Reply& Call(const Method& method, const char* params) {
    return Call(method, Parse(params));
  }

  // The request calls of the last Call, joined by spaces.
  std::string RequestCalls() const;
  // The backend calls of the last Call, joined by spaces.
  std::string BackendCalls() const;
  // The requests the backend received in the last Call, as a JSON array.
  Json::Value BackendRequests() const;

  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
  std::unique_ptr<TARN::SocialAccountRequestScope> scope =
      std::make_unique<TARN::SocialAccountRequestScope>();
  // Run on every request call of the handler, before the call answers.
  std::function<void(const std::string&)> onRequestCall;
  std::unique_ptr<ProbeRequest> request;
  std::unique_ptr<ProbeResponse> response;

  // Makes a fresh request and response for `params`; clears the records.
  void Prepare(const Json::Value& params);
  // The handler of `method` in the loaded module's table.
  static APIHandler HandlerOf(const Method& method);
};

}  // namespace tarn::testing

#endif  // TARN_TESTS_MODULE_MODULE_FIXTURE_H_
