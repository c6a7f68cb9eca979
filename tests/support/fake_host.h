// A host's request and response as tests need them: parameters set from a
// JSON object, and every call the handler makes recorded.
#ifndef TARN_TESTS_SUPPORT_FAKE_HOST_H_
#define TARN_TESTS_SUPPORT_FAKE_HOST_H_

#include <json/value.h>

#include <string>
#include <vector>

#include "tarn/webapi.h"

namespace tarn::testing {

// Parameters are the members of `params` (an object, or null for none).
class FakeRequest : public TARN::APIRequest {
 public:
  explicit FakeRequest(Json::Value params = Json::Value(), unsigned int uid = 1000)
      : params_(std::move(params)), uid_(uid) {}

  bool HasParam(const std::string& name) const override {
    calls.push_back("HasParam:" + name);
    return params_.isObject() && params_.isMember(name);
  }
  Json::Value GetParam(const std::string& name, const Json::Value& defaultValue) const override {
    calls.push_back("GetParam:" + name);
    getParamDefaults.push_back(defaultValue);
    if (!params_.isObject() || !params_.isMember(name)) return defaultValue;
    return params_[name];
  }
  unsigned int GetLoginUID() const override {
    calls.push_back("GetLoginUID");
    ++loginUidCalls;
    return uid_;
  }

  mutable std::vector<std::string> calls;
  mutable std::vector<Json::Value> getParamDefaults;
  mutable int loginUidCalls = 0;

 private:
  Json::Value params_;
  unsigned int uid_;
};

// Records every reply; a correct handler makes exactly one.
class FakeResponse : public TARN::APIResponse {
 public:
  struct Reply {
    bool success;
    int code;
    Json::Value data;
  };

  void SetSuccess(const Json::Value& data) override { replies.push_back({true, 0, data}); }
  void SetError(int code, const Json::Value& data) override {
    replies.push_back({false, code, data});
  }

  // The one reply; fails the calling test when there is not exactly one.
  const Reply& only() const;

  std::vector<Reply> replies;
};

}  // namespace tarn::testing

#endif  // TARN_TESTS_SUPPORT_FAKE_HOST_H_
