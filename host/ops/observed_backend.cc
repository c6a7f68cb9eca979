/*
 * Wraps an account backend so that its calls are forwarded, timed and counted, and the inner
 * result is handed back unchanged. ObserveBackend builds the wrapper, and its CreateAccount wraps
 * each account opened in turn, giving it the network's label. Failed token checks, saves and
 * deletes also go to the audit trail. An HTTP refusal by a network is counted and left in the
 * thread's RequestContext. The metrics and audit pointers are borrowed: either may be null, and
 * otherwise must outlive the wrappers.
 */
#include "host/ops/observed_backend.h"

#include <algorithm>
#include <string_view>

#include "host/api/request_context.h"

namespace tarn::host {
namespace {

// Bounds, in bytes, how much of a request's network name reaches the audit trail.
constexpr size_t kMaxNetworkName = 64;

std::string NetworkOf(const Json::Value& request) {
  // JsonCpp's find accepts only an object or null, so other values are turned away first. No
  // object, no member and a member that is not a string all give an empty name.
  if (!request.isObject()) return {};
  constexpr std::string_view kMember = "social_type";
  const Json::Value* type = request.find(kMember.data(), kMember.data() + kMember.size());
  const char* begin = nullptr;
  const char* end = nullptr;
  // getString yields pointers into the value itself, so an overlong name is cut before anything is
  // copied.
  if (type == nullptr || !type->getString(&begin, &end)) return {};
  std::string name(begin, std::min(static_cast<size_t>(end - begin), kMaxNetworkName));
  for (char& c : name) {
    // A name with a line break cannot split a line it is shown on: "a", newline, "b" becomes
    // "a?b". Bytes from 0x80 up pass, which leaves UTF-8 letters alone.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return name;
}

std::optional<unsigned int> UidOf(const Json::Value& request) {
  // On a const value a missing member reads as null, so it fails isUInt just as -1 or a string
  // does, and the request stays as it was.
  if (!request.isObject() || !request["uid"].isUInt()) return std::nullopt;
  return request["uid"].asUInt();
}

// A network's refusal of a call: counted, and shown on the request's log
// line.
void NoteNetworkRefusal(Metrics* metrics, const std::string& label, const char* call, int status,
                        const std::string& detail) {
  // Anything but an HTTP status is dropped here, neither counted nor noted, so an earlier refusal
  // in the context survives it.
  if (status < 100 || status > 599) return;
  if (metrics) metrics->CountRefusal(label, call, status);
  RequestContext& context = CurrentContext();
  context.network_status = status;
  // Cut to 64 bytes to keep the log line short. A later refusal in the same request replaces both
  // fields.
  context.network_reason = detail.substr(0, 64);
}

class ObservedAccount final : public TARN::SocialAccount {
 public:
  // The label is a copy, so the account does not depend on the backend that opened it.
  ObservedAccount(std::unique_ptr<TARN::SocialAccount> inner, Metrics* metrics, std::string label)
      : inner_(std::move(inner)), metrics_(metrics), label_(std::move(label)) {}

  std::string socialType() const override { return inner_->socialType(); }
  bool getFriendList(Json::Value& friends) override {
    bool ok = Timed("friends", [&] { return inner_->getFriendList(friends); });
    // The output value doubles as the carrier of the failure: on false it may hold the network's
    // status and detail.
    if (!ok) NoteRefusal("friends", friends);
    return ok;
  }
  bool getUserInfo(const std::string& picSize, Json::Value& info) override {
    bool ok = Timed("profile", [&] { return inner_->getUserInfo(picSize, info); });
    if (!ok) NoteRefusal("profile", info);
    return ok;
  }
  bool sendMessage(Json::Value& message) override {
    bool ok = Timed("message", [&] { return inner_->sendMessage(message); });
    // The service leaves a failed send's cause in the request: the reply
    // to a failed send carries none.
    if (!ok && message.isObject()) NoteRefusal("message", message["failure"]);
    return ok;
  }

 private:
  // A failure output that names the network's HTTP status ({"status": N,
  // "detail": "..."}) is counted, and shown on the request's log line.
  void NoteRefusal(const char* call, const Json::Value& failure) {
    // The type is checked before asInt, which would throw on a string; a failure without a
    // whole-number status is simply not a network refusal.
    if (!failure.isObject() || !failure["status"].isInt()) return;
    const Json::Value& detail = failure["detail"];
    NoteNetworkRefusal(metrics_, label_, call, failure["status"].asInt(),
                       detail.isString() ? detail.asString() : std::string());
  }

  template <typename Call>
  bool Timed(const char* call, Call&& body) {
    // If the body throws, the exception passes through and the call is not counted.
    Stopwatch watch;
    bool ok = body();
    if (metrics_) metrics_->ObserveServiceCall(label_, call, ok, watch.Seconds());
    return ok;
  }

  std::unique_ptr<TARN::SocialAccount> inner_;
  Metrics* metrics_;
  std::string label_;
};

class ObservedBackend final : public TARN::SocialAccountBackend {
 public:
  ObservedBackend(std::shared_ptr<TARN::SocialAccountBackend> inner, Metrics* metrics,
                  AuditLog* audit, std::set<std::string> networks,
                  std::shared_ptr<service::AccountDirectory> directory)
      : inner_(std::move(inner)),
        metrics_(metrics),
        audit_(audit),
        networks_(std::move(networks)),
        directory_(std::move(directory)) {}

  std::unique_ptr<TARN::SocialAccount> CreateAccount(Json::Value& request, int* error) override {
    Stopwatch watch;
    std::unique_ptr<TARN::SocialAccount> account = inner_->CreateAccount(request, error);
    // Looked up after the inner call, which gets the request by non-const reference and may change
    // it.
    const std::string& label = Label(request);
    if (metrics_)
      metrics_->ObserveServiceCall(label, "open_account", account != nullptr, watch.Seconds());
    // The failure was counted above; the caller finds the cause in *error as the inner backend
    // left it.
    if (!account) return nullptr;
    return std::make_unique<ObservedAccount>(std::move(account), metrics_, label);
  }

  bool GetToken(const Json::Value& request, Json::Value& token) override {
    Stopwatch watch;
    bool ok = inner_->GetToken(request, token);
    if (metrics_) metrics_->ObserveStore("get", ok, watch.Seconds());
    return ok;
  }

  bool CheckTokenValid(const Json::Value& request) override {
    Stopwatch watch;
    bool ok = inner_->CheckTokenValid(request);
    if (metrics_) metrics_->ObserveServiceCall(Label(request), "check_token", ok, watch.Seconds());
    if (!ok) {
      // Only a failed check gets a row here; a valid token leaves just the metric.
      Audit(request, "token_check", false);
      std::optional<unsigned int> uid = UidOf(request);
      std::optional<service::Attention> refusal;
      // The refusal is kept per user and network, so without a uid there is nothing to ask for.
      if (directory_ && uid) refusal = directory_->TakeCheckRefusal(*uid, NetworkOf(request));
      if (refusal) {
        NoteNetworkRefusal(metrics_, Label(request), "check_token", refusal->status,
                           refusal->detail);
      }
    }
    return ok;
  }

  // A save or delete that succeeded wrote its account row with it, in the
  // service's store; one that failed changed nothing and is recorded here.
  bool SaveToken(const Json::Value& request) override {
    Stopwatch watch;
    bool ok = inner_->SaveToken(request);
    if (metrics_) metrics_->ObserveStore("save", ok, watch.Seconds());
    if (!ok) Audit(request, "token_save", false);
    return ok;
  }

  bool DeleteToken(const Json::Value& request) override {
    Stopwatch watch;
    bool ok = inner_->DeleteToken(request);
    if (metrics_) metrics_->ObserveStore("delete", ok, watch.Seconds());
    if (!ok) Audit(request, "token_delete", false);
    return ok;
  }

 private:
  // The metrics label of the request's network: a configured network's
  // name, else "other". Valid while this backend lives.
  const std::string& Label(const Json::Value& request) const {
    // Static, so that the returned reference stays valid like the one into networks_, which is
    // const and never drops an element.
    static const std::string kOther = "other";
    auto found = networks_.find(NetworkOf(request));
    return found != networks_.end() ? *found : kOther;
  }

  void Audit(const Json::Value& request, const char* action, bool ok) {
    // Without a trail, nothing is recorded. The time, user name, request id and client are left
    // empty for Record to fill from this thread's context, so this must run on the thread that
    // serves the request.
    if (!audit_) return;
    AuditEvent event;
    event.uid = UidOf(request);
    event.network = NetworkOf(request);
    event.action = action;
    event.outcome = ok ? "success" : "failure";
    // Record says a row it could not store on standard error itself.
    audit_->Record(std::move(event)).IgnoreError();
  }

  std::shared_ptr<TARN::SocialAccountBackend> inner_;
  Metrics* metrics_;
  AuditLog* audit_;
  const std::set<std::string> networks_;
  const std::shared_ptr<service::AccountDirectory> directory_;
};

}  // namespace

std::shared_ptr<TARN::SocialAccountBackend> ObserveBackend(
    std::shared_ptr<TARN::SocialAccountBackend> inner, Metrics* metrics, AuditLog* audit,
    std::set<std::string> networks, std::shared_ptr<service::AccountDirectory> directory) {
  // A null backend stays null instead of becoming a wrapper that would fail at its first call, so
  // callers can still test for it.
  if (!inner) return nullptr;
  return std::make_shared<ObservedBackend>(std::move(inner), metrics, audit, std::move(networks),
                                           std::move(directory));
}

}  // namespace tarn::host
