#include "service/networks/oauth2_account.h"

#include <json/writer.h>

#include <optional>
#include <utility>

#include "base/url.h"
#include "service/networks/oauth2_call.h"
#include "service/store/error_codes.h"

namespace tarn::service {
namespace {

// Rebuilds the template recursively and leaves `body` unchanged. A string is replaced only when
// the whole of it is a key of `values`: "{to}" becomes the recipient, while "Hi {to}" is sent as
// written. The replacement goes in as a JSON string value, so quotes or braces in a user's text
// are escaped by the writer and cannot alter the structure of the body.
Json::Value ExpandBody(const Json::Value& body, const Values& values) {
  if (body.isString()) {
    auto found = values.find(body.asString());
    return found == values.end() ? body : Json::Value(found->second);
  }
  if (body.isArray()) {
    Json::Value out(Json::arrayValue);
    for (const Json::Value& item : body) out.append(ExpandBody(item, values));
    return out;
  }
  if (body.isObject()) {
    Json::Value out(Json::objectValue);
    // Member names are copied as they are; placeholders work in values alone.
    for (const std::string& name : body.getMemberNames())
      out[name] = ExpandBody(body[name], values);
    return out;
  }
  return body;
}

// The texts are fixed, so nothing from the network's answer enters them; its status and reason are
// added separately by Fail.
const char* MessageOf(int code) {
  switch (code) {
    case error::kNotLinked:
      return "no account of this network is linked";
    case error::kTokenUnreadable:
      return "the stored token cannot be read";
    case error::kStoreFailure:
      return "the token store failed";
    case error::kTokenRejected:
      return "the network no longer accepts the linked token; link the account again";
    case error::kNetworkUnreachable:
      return "the network cannot be reached";
    case error::kNetworkTimeout:
      return "the network did not answer in time";
    case error::kNetworkStatus:
      return "the network answered with an error";
    case error::kNetworkBadAnswer:
      return "the network's answer cannot be read";
    case error::kNetworkAnswerTooLarge:
      return "the network's answer is too large";
    case error::kNetworkBusy:
      return "the network is busy; try again later";
    default:
      return "the network request failed";
  }
}

}  // namespace

namespace {

// Held by shared_ptr from the network object and from each account it opens, so an account stays
// usable after the network object is gone.
struct Shared {
  std::shared_ptr<const OAuth2Provider> provider;
  std::shared_ptr<TokenRefresher> refresher;
  std::shared_ptr<const PageTokens> page_tokens;
  DriverHooks hooks;
};

// Renews the stored token of `linked` through the refresher: the one
// renewal every path takes, whether a call met a refused token or the
// background refresher found the token about to expire, so that each grant
// is refreshed once across threads and hosts.
//
// At call time (`due_before` 0) `linked` holds the token the network just
// refused (`refused` says how). Ahead of expiry (`due_before` set) the token
// is renewed only while the stored one is still `linked`'s and still
// expires before `due_before`; otherwise there is nothing to do.
//
// 0 when `linked` holds a usable token, or a code. `*asked` tells whether
// this call sent the token request, and `*answer` what the network said to
// it. When the network refuses the token and its refresh, the refresher has
// marked the record as needing its user.
int RenewStored(Shared& shared, LinkedAccount& linked, int64_t due_before, const Attention& refused,
                Attention* answer, bool* asked) {
  *asked = false;
  *answer = Attention{};
  TokenStore* tokens = shared.hooks.tokens.get();
  if (due_before != 0) {
    if (tokens == nullptr) return 0;
    Result<TokenRecord> found = tokens->Get(linked.uid, linked.social_type);
    if (int failed = StoreErrorCode(found.status())) return failed;
    const TokenRecord& stored = *found;
    if (stored.social_id != linked.social_id || stored.access_token != linked.access_token ||
        stored.expires_at == 0 || stored.expires_at >= due_before || stored.refresh_token.empty() ||
        stored.attention.needed()) {
      return 0;
    }
  }
  const OAuth2Provider& provider = *shared.provider;
  Renewal renewal = shared.refresher->Renew(
      linked.uid, linked.social_type, linked.social_id, linked.access_token,
      [&](const std::string& refresh_token) {
        RefreshAnswer renewed = provider.Refresh(refresh_token);
        *asked = renewed.sent;
        *answer = renewed.cause;
        return renewed;
      },
      provider.refresh_policy(), refused);
  if (renewal.error != 0) return renewal.error;
  linked.access_token = std::move(renewal.record.access_token);
  return 0;
}

// Tells of a renewal that reached the network, for whoever counts them.
void Report(const Shared& shared, const LinkedAccount& linked, bool ahead, int code,
            const Attention& cause) {
  // Calling an empty std::function throws, so the optional hook is tested first.
  if (!shared.hooks.on_refresh) return;
  RefreshEvent event;
  event.uid = linked.uid;
  event.social_type = linked.social_type;
  event.ahead = ahead;
  event.code = code;
  // After a successful call-time renewal `cause` still holds the 401 that started it, so the
  // status is copied only for a failure.
  if (code != 0) event.status = cause.status;
  shared.hooks.on_refresh(event);
}

class OAuth2Account final : public TARN::SocialAccount {
 public:
  OAuth2Account(std::shared_ptr<Shared> shared, LinkedAccount linked, std::string next_token)
      : shared_(std::move(shared)),
        linked_(std::move(linked)),
        next_token_(std::move(next_token)) {}

  std::string socialType() const override { return linked_.social_type; }

  bool getUserInfo(const std::string& picSize, Json::Value& info) override {
    if (!IsPictureSize(picSize)) {
      info = Failure(error::kBadPictureSize, "the picture size must be a decimal number");
      return false;
    }
    const auto& c = shared_->provider->config();
    Called called = Call(shared_->provider->UserOperation(),
                         {{"{pic_size}", picSize}, {"{social_id}", linked_.social_id}});
    if (called.error != 0) return Fail(called, info);
    std::optional<std::string> id = TextAt(called.answer, c.user_id);
    std::optional<std::string> name = TextAt(called.answer, c.user_name);
    std::optional<std::string> picture = TextAt(called.answer, c.user_picture);
    if (!id || !name || !picture) return Fail(error::kNetworkBadAnswer, info);
    if (*id != linked_.social_id) return Fail(error::kTokenRejected, info);
    info = Json::Value(Json::objectValue);
    info["social_id"] = *id;
    info["name"] = *name;
    // A page loads the picture as it is: only an https address goes on,
    // anything else as "" (no picture).
    Result<HttpUrl> shown = ParseHttpUrl(*picture);
    info["picture"] = shown.ok() && shown->https ? *picture : std::string();
    return true;
  }

  bool getFriendList(Json::Value& friends) override {
    const auto& c = shared_->provider->config();
    // The same owner unwraps the incoming page token and wraps the outgoing one. Both uses must
    // agree, or the next request could not unwrap what this one issued.
    const PageOwner owner{linked_.social_type, linked_.uid, linked_.social_id};
    // A client names a page only by a token this service issued for this
    // list; the network sees its own cursor, never the client's text.
    std::string network_cursor;
    // An empty token asks for the first page. The cursor then stays empty and the URL expansion
    // drops its pair, so "?limit=20&after={cursor}" is sent as "?limit=20".
    if (!next_token_.empty()) {
      std::optional<std::string> unwrapped = shared_->page_tokens->UnwrapCursor(owner, next_token_);
      if (!unwrapped) {
        friends = Failure(error::kBadPageToken, "next_token is not a page of this friend list");
        return false;
      }
      network_cursor = std::move(*unwrapped);
    }
    Called called =
        Call(c.friends, {{"{cursor}", network_cursor}, {"{social_id}", linked_.social_id}});
    if (called.error != 0) return Fail(called, friends);
    const Json::Value* list = Resolve(called.answer, c.friends_list);
    // An empty array is a valid page with no friends; a missing list or another type is a bad
    // answer.
    if (list == nullptr || !list->isArray()) return Fail(error::kNetworkBadAnswer, friends);
    Json::Value page(Json::arrayValue);
    for (const Json::Value& item : *list) {
      std::optional<std::string> id = TextAt(item, c.friend_id);
      std::optional<std::string> name = TextAt(item, c.friend_name);
      // One entry without a readable id or name fails the whole page, so the caller does not get a
      // silently shortened list.
      if (!id || !name) return Fail(error::kNetworkBadAnswer, friends);
      Json::Value entry(Json::objectValue);
      entry["social_id"] = *id;
      entry["name"] = *name;
      page.append(std::move(entry));
    }
    std::string next;
    // A missing, null or empty cursor marks the last page. A cursor of a type TextAt cannot read,
    // such as an object, is an error, because treating it as the end would cut the list short.
    const Json::Value* cursor = Resolve(called.answer, c.friends_next);
    if (cursor != nullptr && !cursor->isNull()) {
      std::optional<std::string> text = TextAt(called.answer, c.friends_next);
      if (!text) return Fail(error::kNetworkBadAnswer, friends);
      next = std::move(*text);
    }
    friends = Json::Value(Json::objectValue);
    friends["friends"] = std::move(page);
    friends["next_token"] = next.empty() ? next : shared_->page_tokens->WrapCursor(owner, next);
    return true;
  }

  bool sendMessage(Json::Value& message) override {
    // Must come before the lookups: JsonCpp does not allow indexing an array or a string by member
    // name.
    if (!message.isObject()) return false;
    // Looking up a missing key in a non-const object adds it as null, so a missing field fails the
    // isString test below just as a wrong type does.
    const Json::Value& to = message["to"];
    const Json::Value& text = message["message"];
    const Json::Value& links = message["links"];
    if (!to.isString() || !text.isString() || !links.isString()) return false;
    const auto& c = shared_->provider->config();
    Values values = {{"{to}", to.asString()},
                     {"{message}", text.asString()},
                     {"{links}", links.asString()},
                     {"{social_id}", linked_.social_id}};
    Json::StreamWriterBuilder writer;
    // An empty indentation makes JsonCpp write the body on one line.
    writer["indentation"] = "";
    std::string body = Json::writeString(writer, ExpandBody(c.send_body, values));
    // A network may answer a sent message with no body at all.
    Called called = Call(c.send, values, &body, /*need_json=*/false);
    // The reply to a failed send carries no data; the cause stays in the
    // request, where the host's instruments read it.
    if (called.error != 0) Fail(called, message["failure"]);
    return called.error == 0;
  }

 private:
  // Returns false in both overloads, so a caller can fill the output and leave in one statement.
  bool Fail(int code, Json::Value& out) {
    out = Failure(code, MessageOf(code));
    return false;
  }

  // The failure output of a call, with the network's status and reason when
  // it answered.
  bool Fail(const Called& called, Json::Value& out) {
    out = Failure(called.error, MessageOf(called.error));
    if (called.cause.status != 0) out["status"] = called.cause.status;
    if (!called.cause.detail.empty()) out["detail"] = called.cause.detail;
    return false;
  }

  // Calls `op`; on HTTP 401 renews the token once and calls again once.
  Called Call(const OAuth2Operation& op, const Values& values, const std::string* body = nullptr,
              bool need_json = true) {
    auto perform = [&] {
      HttpRequest request = BuildCall(op, values, linked_.access_token);
      if (body != nullptr) {
        request.body = *body;
        request.headers.emplace_back("Content-Type", "application/json");
      }
      return PerformHttp(request, shared_->provider->config().limits);
    };
    HttpAnswer answer = perform();
    if (answer.fault == HttpFault::kNone && answer.status == 401) {
      Called refused = Interpret(answer, need_json);
      Attention refresh_answer;
      bool asked = false;
      int code = RenewStored(*shared_, linked_, 0, refused.cause, &refresh_answer, &asked);
      // The token request is counted as a refresh; what this call was
      // answered is its own 401, whoever made the token request.
      if (asked) Report(*shared_, linked_, false, code, refresh_answer);
      if (code == error::kTokenRejected) return Called{code, {}, refused.cause};
      if (code != 0) return Called{code, {}, Attention{code, 0, {}}};
      answer = perform();
    }
    return Interpret(answer, need_json);
  }

  std::shared_ptr<Shared> shared_;
  LinkedAccount linked_;
  std::string next_token_;
};

class OAuth2Network final : public Network {
 public:
  explicit OAuth2Network(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::unique_ptr<TARN::SocialAccount> OpenAccount(LinkedAccount linked,
                                                   std::string next_token) const override {
    return std::make_unique<OAuth2Account>(shared_, std::move(linked), std::move(next_token));
  }

  // Asks the network whose token this is and compares the answer with the claimed id; on success
  // the result is the account's name. A working token of another account gives NotFound with an
  // empty cause, since the network refused nothing.
  NetworkResult<std::string> CheckToken(const std::string& social_id,
                                        const std::string& access_token) const override {
    if (social_id.empty() || access_token.empty()) {
      return {Status::InvalidArgument("no account or no token"), Attention{}};
    }
    NetworkResult<ReportedAccount> reported = shared_->provider->FetchUserId(access_token);
    if (!reported.result.ok()) return {reported.result.status(), std::move(reported.cause)};
    if (reported.result->id != social_id) {
      return {Status::NotFound("the token is another account's"), Attention{}};
    }
    return {std::move(reported.result->name), Attention{}};
  }

  Revocation Revoke(const std::string& access_token,
                    const std::string& refresh_token) const override {
    return shared_->provider->Revoke(access_token, refresh_token);
  }

  // In seconds, from "refresh_ahead_seconds"; 300 when the block does not set it.
  int64_t RefreshMargin() const override { return shared_->provider->config().refresh_margin; }

  // Reads the record to learn which account and token are meant; whether it is due is decided by
  // RenewStored on its own read. `due_before` must not be 0, because 0 selects the call-time path,
  // which renews without looking at the expiry.
  int RenewAhead(unsigned int uid, const std::string& social_type,
                 int64_t due_before) const override {
    if (!shared_->hooks.tokens) return 0;
    Result<TokenRecord> found = shared_->hooks.tokens->Get(uid, social_type);
    if (int failed = StoreErrorCode(found.status())) return failed;
    TokenRecord& stored = *found;
    LinkedAccount linked;
    linked.uid = uid;
    linked.social_type = social_type;
    linked.social_id = std::move(stored.social_id);
    linked.access_token = std::move(stored.access_token);
    Attention cause;
    bool asked = false;
    int code = RenewStored(*shared_, linked, due_before, Attention{}, &cause, &asked);
    if (asked) Report(*shared_, linked, true, code, cause);
    return code;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

// `provider`, `refresher` and `page_tokens` must not be null, as the methods use them unchecked;
// both members of `hooks` may be empty.
std::shared_ptr<Network> MakeOAuth2Network(std::shared_ptr<const OAuth2Provider> provider,
                                           std::shared_ptr<TokenRefresher> refresher,
                                           std::shared_ptr<const PageTokens> page_tokens,
                                           DriverHooks hooks) {
  auto shared = std::make_shared<Shared>();
  shared->provider = std::move(provider);
  shared->refresher = std::move(refresher);
  shared->page_tokens = std::move(page_tokens);
  shared->hooks = std::move(hooks);
  return std::make_shared<OAuth2Network>(std::move(shared));
}

}  // namespace tarn::service
