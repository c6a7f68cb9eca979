/*
 * Speaks the client side of OAuth 2.0 for one configured network: it builds the consent address,
 * trades codes and refresh tokens for new tokens, revokes tokens and asks whose account a token
 * opens. ExchangeCode and Refresh share TokenRequest, which like Revoke sends form POSTs made by
 * ClientRequest, where the client's credentials are added. An endpoint comes from the block or,
 * when its discovered flag is set, from the issuer's current metadata, looked up again at each
 * call. Those flags need a non-null discovery_, which FromBlock makes only for a block with an
 * issuer.
 */
#include "service/networks/oauth2_provider.h"

#include <sodium.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "base/url.h"
#include "service/networks/oauth2_call.h"
#include "service/store/error_codes.h"

namespace tarn::service {
namespace {

// The form body of a token request: each value escaped.
std::string Form(const std::vector<std::pair<std::string, std::string>>& fields) {
  // Names are written as they stand, so callers pass names that need no escaping. Two fields give
  // "a=1&b=2", with no separator at either end; no fields give an empty string.
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += name + "=" + EscapeQueryValue(value);
  }
  return out;
}

std::string Base64(const std::string& text) {
  // The macro's length counts the NUL that sodium_bin2base64 writes: the 3 bytes "a:b" need 5, and
  // cutting the last one off leaves "YTpi".
  std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                    text.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

OAuth2Provider::OAuth2Provider(OAuth2Config config, std::unique_ptr<DiscoveredMetadata> discovery)
    : config_(std::move(config)), discovery_(std::move(discovery)) {}
OAuth2Provider::~OAuth2Provider() = default;

Result<std::shared_ptr<const OAuth2Provider>> OAuth2Provider::FromBlock(
    const Json::Value& block, const std::filesystem::path& folder, const std::string& where,
    const ShareSettings& shares) {
  Result<OAuth2Config> config = ReadOAuth2Config(block, folder, where, shares, FetchMetadata);
  if (!config.ok()) return config.status();
  // Stays null without an issuer. It has to be built before the return below moves the config
  // away, since it is made from the config's metadata, limits and refresh interval.
  std::unique_ptr<DiscoveredMetadata> discovery;
  if (!config->issuer.empty()) {
    discovery = std::make_unique<DiscoveredMetadata>(
        config->metadata, config->limits, std::chrono::seconds(config->discovery_refresh));
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<const OAuth2Provider>(
      new OAuth2Provider(std::move(*config), std::move(discovery)));
}

const std::string& OAuth2Provider::social_type() const { return config_.social_type; }

bool OAuth2Provider::AcceptsIssuer(const std::optional<std::string>& iss) const {
  // Returning here also keeps the next line from using discovery_, which is null without an
  // issuer.
  if (config_.issuer.empty()) return true;  // nothing to compare with
  if (!iss) return !discovery_->current()->iss_parameter_supported;
  // The match is exact, character for character: a trailing slash on one side alone is enough to
  // turn the response down.
  return *iss == config_.issuer;
}
const std::string& OAuth2Provider::redirect_uri() const { return config_.redirect_uri; }

std::string OAuth2Provider::AuthorizationUrl(const std::string& redirect_uri,
                                             const std::string& state,
                                             const std::string& code_challenge) const {
  // Held by value, so the address stays the same for the rest of the call even if the metadata is
  // read again meanwhile.
  const std::string base = config_.discovered_authorization
                               ? discovery_->current()->authorization_endpoint
                               : config_.authorization_endpoint;
  std::vector<std::pair<std::string, std::string>> fields = {
      {"response_type", "code"},          {"client_id", config_.client_id},
      {"redirect_uri", redirect_uri},     {"state", state},
      {"code_challenge", code_challenge}, {"code_challenge_method", "S256"}};
  if (!config_.scopes.empty()) fields.emplace_back("scope", config_.scopes);
  fields.insert(fields.end(), config_.authorize_params.begin(), config_.authorize_params.end());
  Result<std::string> url = WithQueryPairs(base, fields);
  return url.ok() ? std::move(url).value() : std::string();
}

// The form must already hold a field, because the client's own fields are joined to it with a
// leading "&".
HttpRequest OAuth2Provider::ClientRequest(const std::string& url, std::string form) const {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"}};
  if (config_.basic_auth) {
    // OAuth 2.0 wants the id and the secret form-escaped before they are joined, and the pair
    // Base64-encoded after. The credentials then travel in this header and not in the body.
    request.headers.emplace_back("Authorization",
                                 "Basic " + Base64(EscapeQueryValue(config_.client_id) + ":" +
                                                   EscapeQueryValue(config_.client_secret)));
  } else {
    form += "&" + Form({{"client_id", config_.client_id}});
    // A client without a secret is named by its client_id alone.
    if (!config_.client_secret.empty()) {
      form += "&" + Form({{"client_secret", config_.client_secret}});
    }
  }
  request.body = std::move(form);
  return request;
}

// Sends one form to the token endpoint and sorts the outcome: a transport fault, a refusal,
// another bad status, an unusable body, or tokens. The caller picks refused_code, because a
// refusal means a bad code in one case and a bad refresh token in the other.
RefreshAnswer OAuth2Provider::TokenRequest(const std::string& form, int refused_code,
                                           Admission admission) const {
  const std::string endpoint =
      config_.discovered_token ? discovery_->current()->token_endpoint : config_.token_endpoint;
  HttpAnswer answer = PerformHttp(ClientRequest(endpoint, form), config_.limits, admission);
  int code = 0;
  // The fault is looked at before the status, which counts only once an answer has arrived. Then
  // 400 and 401 give refused_code, while 403 or 500 gives kNetworkStatus.
  if (answer.fault != HttpFault::kNone) {
    code = ErrorOfFault(answer.fault);
  } else if (answer.status == 400 || answer.status == 401) {
    code = refused_code;
  } else if (answer.status < 200 || answer.status > 299) {
    code = error::kNetworkStatus;
  }
  if (code != 0) {
    RefreshAnswer failed(FailureOf(code));
    failed.cause = CauseOf(code, answer);
    failed.sent = !NotSent(answer.fault);
    return failed;
  }
  auto bad_answer = [] {
    RefreshAnswer failed(FailureOf(error::kNetworkBadAnswer));
    failed.cause = Attention{error::kNetworkBadAnswer, 0, {}};
    return failed;
  };
  std::optional<Json::Value> root = ParseAnswer(answer.body);
  if (!root || !root->isObject() || !(*root)["access_token"].isString() ||
      (*root)["access_token"].asString().empty()) {
    return bad_answer();
  }
  const Json::Value& refresh = (*root)["refresh_token"];
  // A missing or null refresh token is fine and becomes "" below, but one of another type, such as
  // a number, makes the whole answer bad.
  if (!refresh.isNull() && !refresh.isString()) return bad_answer();
  IssuedTokens issued;
  issued.access_token = (*root)["access_token"].asString();
  issued.refresh_token = refresh.isString() ? refresh.asString() : std::string();
  const Json::Value& expires_in = (*root)["expires_in"];
  issued.expires_in = expires_in.isIntegral() && expires_in.asInt64() > 0 &&
                              expires_in.asInt64() < (int64_t{1} << 40)
                          ? expires_in.asInt64()
                          : 0;
  return RefreshAnswer(std::move(issued));
}

std::string OAuth2Provider::RevocationEndpoint() const {
  return config_.discovered_revocation ? discovery_->current()->revocation_endpoint
                                       : config_.revocation_endpoint;
}

bool OAuth2Provider::Revokes() const { return !RevocationEndpoint().empty(); }

Revocation OAuth2Provider::Revoke(const std::string& access_token,
                                  const std::string& refresh_token) const {
  // Read once, so that both tokens go to the same address even if the metadata changes between the
  // two requests.
  const std::string endpoint = RevocationEndpoint();
  if (endpoint.empty()) return Revocation::kNotSupported;
  // The refresh token first: revoking it ends the grant at most networks.
  Revocation outcome = Revocation::kRevoked;
  for (const auto& [token, hint] :
       {std::pair{&refresh_token, "refresh_token"}, std::pair{&access_token, "access_token"}}) {
    // An empty token is skipped without a request; with both empty the outcome stays kRevoked.
    if (token->empty()) continue;
    HttpAnswer answer =
        PerformHttp(ClientRequest(endpoint, Form({{"token", *token}, {"token_type_hint", hint}})),
                    config_.limits);
    // The worse outcome is kept across the two tokens, and kPending outranks kFailed: 400 then 503
    // ends as kPending, and so does 503 then 400. A success on the second token does not clear a
    // failure on the first.
    if (answer.fault != HttpFault::kNone || answer.status == 429 || answer.status >= 500) {
      outcome = Revocation::kPending;  // may work later
    } else if ((answer.status < 200 || answer.status > 299) && outcome != Revocation::kPending) {
      outcome = Revocation::kFailed;
    }
  }
  return outcome;
}

Result<IssuedTokens> OAuth2Provider::ExchangeCode(const std::string& code,
                                                  const std::string& code_verifier,
                                                  const std::string& redirect_uri) const {
  // The redirect URI must be the one the authorization request carried, and the verifier the one
  // its code_challenge was made from, or the network refuses the code. Only the tokens or the
  // failure are passed on; the answer's cause and sent flag are dropped.
  return TokenRequest(Form({{"grant_type", "authorization_code"},
                            {"code", code},
                            {"redirect_uri", redirect_uri},
                            {"code_verifier", code_verifier}}),
                      error::kGrantRefused)
      .issued;
}

RefreshAnswer OAuth2Provider::Refresh(const std::string& refresh_token) const {
  return TokenRequest(Form({{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}}),
                      error::kTokenRejected, Admission::kAwaited);
}

OAuth2Operation OAuth2Provider::UserOperation() const {
  // Works on a copy, as config_ is const and shared between threads; only the URL is replaced.
  OAuth2Operation user = config_.user;
  if (config_.discovered_user) user.url = discovery_->current()->userinfo_endpoint;
  return user;
}

RefreshPolicy OAuth2Provider::refresh_policy() const {
  RefreshPolicy policy;
  // With a total timeout of 10000 ms the lease is 12000 ms, so it outlasts the slowest request
  // allowed.
  policy.lease_ms = config_.limits.total_timeout_ms + 2000;
  return policy;
}

NetworkResult<ReportedAccount> OAuth2Provider::FetchUserId(const std::string& access_token) const {
  Called called =
      Interpret(PerformHttp(BuildCall(UserOperation(), {}, access_token), config_.limits));
  if (called.error != 0) return {FailureOf(called.error), std::move(called.cause)};
  std::optional<std::string> found = TextAt(called.answer, config_.user_id);
  // A successful answer without a usable id counts as a bad answer, which keeps
  // ReportedAccount::id non-empty. A missing name is no failure and becomes "".
  if (!found || found->empty()) return {FailureOf(error::kNetworkBadAnswer), Attention{}};
  ReportedAccount account{std::move(*found), TextAt(called.answer, config_.user_name).value_or("")};
  return {std::move(account), Attention{}};
}

}  // namespace tarn::service
