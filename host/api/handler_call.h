// One call of a module's handler: the request and response objects the host
// hands it, the request scope that releases the call's account objects, and
// what came of the call.
#ifndef TARN_HOST_API_HANDLER_CALL_H_
#define TARN_HOST_API_HANDLER_CALL_H_

#include <json/value.h>

#include <string>

#include "host/api/wire.h"
#include "platform/social_account/backend.h"
#include "tarn/webapi.h"

namespace tarn::host {

// The request as a handler sees it. Parameters are the members of `params`
// (a JSON object the caller keeps alive for the call); the login user id is
// fixed by the host.
class HostRequest final : public TARN::APIRequest {
 public:
  HostRequest(const Json::Value& params, unsigned int login_uid)
      : params_(params), login_uid_(login_uid) {}
  HostRequest(const HostRequest&) = delete;
  HostRequest& operator=(const HostRequest&) = delete;

  bool HasParam(const std::string& name) const override;
  Json::Value GetParam(const std::string& name, const Json::Value& defaultValue) const override;
  unsigned int GetLoginUID() const override { return login_uid_; }

 private:
  const Json::Value& params_;
  const unsigned int login_uid_;
};

// Keeps the first reply a handler makes, as the JSON text of the reply (the
// data is written out at once, not copied). Later reply calls are ignored
// and counted.
class HostResponse final : public TARN::APIResponse {
 public:
  enum class State { kNoReply, kSuccess, kError };

  HostResponse() = default;
  HostResponse(const HostResponse&) = delete;
  HostResponse& operator=(const HostResponse&) = delete;

  void SetSuccess(const Json::Value& data) override;
  void SetError(int code, const Json::Value& data) override;

  State state() const { return state_; }
  int code() const { return code_; }
  std::string& reply() { return reply_; }
  int extra_replies() const { return extra_replies_; }
  // For a success reply that is a batch: its failed entries.
  BatchFailures& batch() { return batch_; }

 private:
  bool First();

  int extra_replies_ = 0;
  BatchFailures batch_;
  State state_ = State::kNoReply;
  int code_ = 0;
  std::string reply_;
};

struct CallOutcome {
  enum class Kind { kSuccess, kError, kThrew, kNoReply };
  Kind kind = Kind::kNoReply;
  int code = 0;        // for kError: the handler's code
  std::string reply;   // for kSuccess and kError: the reply's JSON text
  std::string thrown;  // for kThrew: the exception's text, for the log only
  int extra_replies = 0;
  BatchFailures batch;  // for kSuccess: the failed entries of a batch reply
};

// Calls `handler` once with `params` and `login_uid`, inside a
// TARN::SocialAccountRequestScope that carries `deadline`: the network calls
// the handler makes through the service end by then. Never throws: an
// exception out of the handler becomes kThrew, even after a reply.
CallOutcome CallHandler(
    APIHandler handler, const Json::Value& params, unsigned int login_uid,
    TARN::RequestClock::time_point deadline = TARN::RequestClock::time_point::max());

}  // namespace tarn::host

#endif  // TARN_HOST_API_HANDLER_CALL_H_
