/*
 * Plays the social-account service from scripted fields and records what the handlers send it.
 * Each operation goes through Enter first, which logs the name and may throw, then stores its
 * arguments and returns the scripted answer. Accounts made by CreateAccount keep a reference to
 * the backend and write into the same records.
 */
#include "tests/module/recording_backend.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace tarn::testing {
namespace {

class RecordingAccount : public TARN::SocialAccount {
 public:
  RecordingAccount(RecordingBackend& backend, std::string socialType)
      : backend_(backend), socialType_(std::move(socialType)) {
    ++backend_.accountsAlive;
  }
  ~RecordingAccount() override { --backend_.accountsAlive; }

  std::string socialType() const override { return socialType_; }

  bool getFriendList(Json::Value& friends) override {
    backend_.Enter("getFriendList");
    // Recorded before the overwrite, so a test sees what the caller passed in.
    backend_.outputsIn.push_back(friends);
    friends = backend_.friends.out;
    return backend_.friends.ok;
  }

  bool getUserInfo(const std::string& picSize, Json::Value& info) override {
    backend_.Enter("getUserInfo");
    backend_.picSizes.push_back(picSize);
    backend_.outputsIn.push_back(info);
    // With no script left the account echoes its inputs: type "a" and size "64" give
    // {"social_type":"a","pic_size":"64"}.
    if (backend_.userInfo.empty()) {
      info["social_type"] = socialType_;
      info["pic_size"] = picSize;
      return true;
    }
    // Moved out before pop_front, which destroys the front element.
    Answer answer = std::move(backend_.userInfo.front());
    backend_.userInfo.pop_front();
    info = std::move(answer.out);
    return answer.ok;
  }

  bool sendMessage(Json::Value& message) override {
    backend_.Enter("sendMessage");
    backend_.messages.push_back(message);
    // Set after the copy was stored, so the recorded message lacks this member.
    message["sent"] = true;  // never reaches the reply
    return backend_.sendOk;
  }

 private:
  RecordingBackend& backend_;
  std::string socialType_;
};

}  // namespace

void RecordingBackend::ClearRecords() {
  calls.clear();
  requests.clear();
  picSizes.clear();
  outputsIn.clear();
  messages.clear();
}

void RecordingBackend::Enter(const std::string& operation) {
  calls.push_back(operation);
  // The current call is already in the list, so with throwOnCall 2 the first call counts 1 and
  // passes, and the second throws. ClearRecords restarts the count.
  if (operation == throwIn && std::count(calls.begin(), calls.end(), operation) == throwOnCall)
    throw std::runtime_error("scripted failure in " + operation);
}

std::unique_ptr<TARN::SocialAccount> RecordingBackend::CreateAccount(Json::Value& request,
                                                                     int* error) {
  Enter("CreateAccount");
  requests.push_back(request);
  // Read before alterCreationRequest runs, so refusal and the new account go by the type the
  // handler sent.
  const std::string socialType = request.get("social_type", "").asString();
  if (alterCreationRequest) alterCreationRequest(request);
  if (auto refused = refuse.find(socialType); refused != refuse.end()) {
    *error = refused->second;
    return nullptr;
  }
  return std::make_unique<RecordingAccount>(*this, socialType);
}

bool RecordingBackend::GetToken(const Json::Value& request, Json::Value& out) {
  Enter("getToken");
  requests.push_back(request);
  outputsIn.push_back(out);
  out = token.out;
  return token.ok;
}

bool RecordingBackend::CheckTokenValid(const Json::Value& request) {
  Enter("checkTokenValid");
  requests.push_back(request);
  return valid;
}

bool RecordingBackend::SaveToken(const Json::Value& request) {
  Enter("saveToken");
  requests.push_back(request);
  return saved;
}

bool RecordingBackend::DeleteToken(const Json::Value& request) {
  Enter("deleteToken");
  requests.push_back(request);
  return deleted;
}

}  // namespace tarn::testing
