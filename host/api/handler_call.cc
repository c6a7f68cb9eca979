/*
 * Runs one handler against a request that reads straight from the caller's JSON and a response
 * that encodes the first reply as text. CallHandler builds both on its stack, turns an escaping
 * exception into an outcome, and otherwise moves the recorded reply out according to the
 * response's state.
 */
#include "host/api/handler_call.h"

#include <exception>

#include "host/api/wire.h"

#include "platform/social_account/backend.h"

namespace tarn::host {

bool HostRequest::HasParam(const std::string& name) const {
  return params_.isObject() && params_.isMember(name);
}

Json::Value HostRequest::GetParam(const std::string& name, const Json::Value& defaultValue) const {
  if (!params_.isObject()) return defaultValue;
  const Json::Value* found = params_.find(name.data(), name.data() + name.size());
  // A member that is present but null comes back as null; the default stands in only for a missing
  // name or for params that are not an object.
  return found != nullptr ? *found : defaultValue;
}

// Leaves state_ alone when it returns true, so the caller must set it; after SetSuccess, a later
// SetError then only raises the count.
bool HostResponse::First() {
  if (state_ == State::kNoReply) return true;
  ++extra_replies_;
  return false;
}

void HostResponse::SetSuccess(const Json::Value& data) {
  if (!First()) return;
  state_ = State::kSuccess;
  reply_ = EncodeSuccess(data);
  batch_ = FailedEntries(data);
}

void HostResponse::SetError(int code, const Json::Value& data) {
  if (!First()) return;
  state_ = State::kError;
  code_ = code;
  reply_ = EncodeError(code, data);
}

CallOutcome CallHandler(APIHandler handler, const Json::Value& params, unsigned int login_uid,
                        TARN::RequestClock::time_point deadline) {
  CallOutcome outcome;
  HostRequest request(params, login_uid);
  HostResponse response;
  try {
    // The scope ends before the outcome is read: account objects the call
    // made are gone by the time the reply is sent.
    TARN::SocialAccountRequestScope scope(deadline);
    handler(&request, &response);
  } catch (const std::exception& e) {
    outcome.kind = CallOutcome::Kind::kThrew;
    outcome.thrown = e.what();
  } catch (...) {
    outcome.kind = CallOutcome::Kind::kThrew;
    outcome.thrown = "an exception not derived from std::exception";
  }
  outcome.extra_replies = response.extra_replies();
  // A throw wins over a reply already recorded: its text and code are dropped, and only the count
  // of extra replies is kept.
  if (outcome.kind == CallOutcome::Kind::kThrew) return outcome;
  switch (response.state()) {
    case HostResponse::State::kNoReply:
      outcome.kind = CallOutcome::Kind::kNoReply;
      break;
    case HostResponse::State::kSuccess:
      outcome.kind = CallOutcome::Kind::kSuccess;
      outcome.reply.swap(response.reply());
      outcome.batch = std::move(response.batch());
      break;
    case HostResponse::State::kError:
      outcome.kind = CallOutcome::Kind::kError;
      outcome.code = response.code();
      outcome.reply.swap(response.reply());
      break;
  }
  return outcome;
}

}  // namespace tarn::host
