// The platform's social-account service as a module sees it: the account
// objects of the networks, the factory that makes them, and the token store.
//
// The definitions live in the platform library (libtarn_social_account.so),
// which forwards every call to the backend that the hosting process installed
// at start-up. A module links the library; the host loads it before the
// module, so module and host share the one installed backend. The factory
// and token stores may be used from many threads at once; an account object
// belongs to the handler call that made it.
#ifndef TARN_SOCIAL_ACCOUNT_H_
#define TARN_SOCIAL_ACCOUNT_H_

#include <json/value.h>

#include <memory>
#include <string>

#include "tarn/webapi.h"

namespace TARN {

class SocialAccountBackend;

// A user's linked account on one network. It knows its network, its user and
// any page token from its creation; its operations receive nothing else.
//
// Account objects handed out by SocialAccountFactory are owned by the
// platform library and released when the handler call in which they were
// made ends (the host opens a request scope around each call). Callers never
// delete them.
class TARN_EXPORT SocialAccount {
 public:
  SocialAccount() = default;
  SocialAccount(const SocialAccount&) = delete;
  SocialAccount& operator=(const SocialAccount&) = delete;
  virtual ~SocialAccount();

  // The network this account belongs to.
  virtual std::string socialType() const = 0;

  // Fills `friends` with one page of the friend list. True when the list was
  // obtained; on false `friends` describes the failure.
  virtual bool getFriendList(Json::Value& friends) = 0;

  // Fills `info` with the user's profile, picture at `picSize`. True on
  // success; on false the reason is `info["error"]`.
  virtual bool getUserInfo(const std::string& picSize, Json::Value& info) = 0;

  // Sends `message` (members `to`, `message`, `links`, all strings). True
  // when the message was sent.
  virtual bool sendMessage(Json::Value& message) = 0;
};

// Makes account objects. Static operations, safe from many threads at once;
// meant for handler calls, outside which createSocialAccount answers null.
class TARN_EXPORT SocialAccountFactory {
 public:
  // The account object of network request["social_type"] acting for user
  // request["uid"], or null. The object stays valid until the current request
  // scope ends; the caller must not release it.
  static SocialAccount* createSocialAccount(Json::Value& request);

  // The code of the null that this thread's last createSocialAccount call
  // returned (0 after a call that returned an object).
  static int getError();
};

// The token store. Every operation takes a service request holding at least
// `social_type` and `uid` and answers true for success. An instance binds to
// the backend installed when it is constructed; with none, every operation
// answers false.
class TARN_EXPORT SocialAccountHelper {
 public:
  SocialAccountHelper();
  ~SocialAccountHelper();
  SocialAccountHelper(const SocialAccountHelper&) = delete;
  SocialAccountHelper& operator=(const SocialAccountHelper&) = delete;

  // On true `token` holds the user's token record for the network.
  bool getToken(const Json::Value& request, Json::Value& token);
  // False rejects the `social_id` / `access_token` offered for saving.
  bool checkTokenValid(const Json::Value& request);
  // Stores or replaces the user's token for the network.
  bool saveToken(const Json::Value& request);
  // Removes the user's token for the network; false when there was none.
  bool deleteToken(const Json::Value& request);

 private:
  std::shared_ptr<SocialAccountBackend> backend_;
};

}  // namespace TARN

#endif  // TARN_SOCIAL_ACCOUNT_H_
