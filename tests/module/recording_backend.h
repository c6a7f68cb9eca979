// A social-account service for the module's tests: every call it receives is
// recorded, and every answer comes from a script the test sets beforehand.
#ifndef TARN_TESTS_MODULE_RECORDING_BACKEND_H_
#define TARN_TESTS_MODULE_RECORDING_BACKEND_H_

#include <json/value.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/social_account/backend.h"

namespace tarn::testing {

// One scripted answer: the operation's result and the output it leaves.
struct Answer {
  bool ok = true;
  Json::Value out;
};

// Single-threaded; install with TARN::InstallSocialAccountBackend. Account
// objects it makes refer back to it, so it must outlive them (the request
// scope that owns them keeps it alive).
class RecordingBackend : public TARN::SocialAccountBackend {
 public:
  // Script. Operation names: CreateAccount, getUserInfo, getFriendList,
  // sendMessage, getToken, checkTokenValid, saveToken, deleteToken.
  std::map<std::string, int> refuse;  // social_type -> code CreateAccount answers with null
  std::function<void(Json::Value&)> alterCreationRequest;  // run by CreateAccount, after recording
  std::deque<Answer> userInfo;  // one per getUserInfo call; when none is left the account's
                                // own record: {"social_type": ..., "pic_size": ...}
  Answer friends;
  bool sendOk = true;
  Answer token;
  bool valid = true;
  bool saved = true;
  bool deleted = true;
  std::string throwIn;  // the operation that throws std::runtime_error instead,
  int throwOnCall = 1;  // at this call of it (1: the first)

  // Records, in call order.
  std::vector<std::string> calls;      // operation names
  std::vector<Json::Value> requests;   // CreateAccount's and every token operation's request
  std::vector<std::string> picSizes;   // getUserInfo's picture sizes
  std::vector<Json::Value> outputsIn;  // output arguments of getUserInfo, getFriendList and
                                       // getToken as they arrive
  std::vector<Json::Value> messages;   // sendMessage's argument
  int accountsAlive = 0;               // account objects made and not yet destroyed

  // Forgets the records (not the script, not accountsAlive).
  void ClearRecords();

  std::unique_ptr<TARN::SocialAccount> CreateAccount(Json::Value& request, int* error) override;
  bool GetToken(const Json::Value& request, Json::Value& token) override;
  bool CheckTokenValid(const Json::Value& request) override;
  bool SaveToken(const Json::Value& request) override;
  bool DeleteToken(const Json::Value& request) override;

  // Records the call of `operation`; throws when the script says so.
  void Enter(const std::string& operation);
};

}  // namespace tarn::testing

#endif  // TARN_TESTS_MODULE_RECORDING_BACKEND_H_
