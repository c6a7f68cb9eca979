// A stand-in social network for tests: an OAuth 2.0 provider with users,
// friends and an inbox, served over HTTP on 127.0.0.1 at a free port, that
// can be told to misbehave.
//
// The API routes take the access token as a bearer header or as the query
// parameter `access_token`. Routes: GET /oauth/authorize (consents at once for the user named by
// ConsentAs, or denies), POST /oauth/token (authorization_code with PKCE
// S256, refresh_token: single use, a spent one revokes the grant), GET /me?size=N, GET
// /friends?after=CURSOR (pages of kFriendsPage), POST /messages {"recipient", "text", "link"} (204,
// no body), POST /oauth/revoke (token, token_type_hint; client authenticated as at the token
// endpoint); as an OpenID provider whose issuer is base_url(): GET
// /.well-known/openid-configuration and GET /userinfo {"sub", "name",
// "picture"} (also at /userinfo-moved, its picture named "-moved").
#ifndef TARN_TESTS_SERVICE_STAND_IN_NETWORK_H_
#define TARN_TESTS_SERVICE_STAND_IN_NETWORK_H_

#include <json/value.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tarn::testing {

class StandInNetwork {
 public:
  static constexpr int kFriendsPage = 2;

  enum class Fault {
    kNone,
    kSlow,       // waits (up to 30 s, or until stopped) before answering
    kStatus500,  // HTTP 500
    kMalformed,  // not JSON
    kMissingField,
    kOversized,  // a 2 MiB answer
    kRedirect,   // 302 elsewhere
    kForbidden,  // HTTP 403 {"error":"not_friends"}
  };

  struct Message {
    std::string from, to, text, link;
  };

  // Starts serving; users alice (friends bob, carol, dave) and bob.
  StandInNetwork();
  ~StandInNetwork();
  StandInNetwork(const StandInNetwork&) = delete;
  StandInNetwork& operator=(const StandInNetwork&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:PORT"
  static constexpr const char* kClientId = "tarn-test-client";
  static constexpr const char* kClientSecret = "stand-in-client-secret";

  // A networks-file block (driver "oauth2") for this network, the client
  // secret read from `secret_file`.
  Json::Value NetworkBlock(const std::string& social_type, const std::string& secret_file,
                           int timeout_ms = 3000) const;

  // A networks-file block set up from the issuer: no endpoint named, the
  // user operation left to the userinfo endpoint.
  Json::Value IssuerBlock(const std::string& social_type, const std::string& secret_file) const;

  // What the authorization endpoint puts as `iss` in its answers.
  enum class Iss { kNone, kOwn, kOther };
  void SendIss(Iss iss);
  // The metadata document: its `issuer` ("" for base_url()), whether it
  // says `iss` is always sent, the path of its userinfo endpoint
  // ("/userinfo" or "/userinfo-moved"), and whether it answers at all (HTTP
  // 500 when not).
  void SetMetadata(const std::string& issuer, bool iss_supported,
                   const std::string& userinfo_path = "/userinfo", bool available = true);
  int metadata_requests() const;
  // The picture /me names for every user ("": its own at the size asked).
  void SetPicture(const std::string& url);
  // Requests that reached a userinfo path.
  int userinfo_requests() const;

  // The API routes answer with `fault` until it is changed.
  void SetFault(Fault fault);
  // Stops listening (connections are refused), and starts again on the same
  // port, with every token and grant as it was.
  void Stop();
  void Start();
  // Issued tokens say they expire this many seconds after issue (0: they
  // say nothing).
  void SetTokenLifetime(int seconds);
  // The token endpoint answers this much later (0: at once).
  void SetTokenDelay(int milliseconds);
  // True while `token` is an access or refresh token the network accepts.
  bool Accepts(const std::string& token) const;
  int revocation_requests() const;
  // Who consents at the authorization endpoint; "" denies.
  void ConsentAs(const std::string& user);
  // A token the network issued for `user` now, with a refresh token.
  std::string IssueAccessToken(const std::string& user);
  std::string IssueRefreshToken(const std::string& user);
  // Every access token of `user` stops working (HTTP 401).
  void ExpireTokens(const std::string& user);
  // Every refresh token of `user` is refused.
  void RevokeRefreshTokens(const std::string& user);

  // While on, token requests wait until it is turned off (or the network
  // stops) and then answer 503 without touching any grant, as a token
  // endpoint that never got to them.
  void HoldTokenRequests(bool hold);
  // Token requests waiting in such a hold now.
  int held_token_requests() const;

  int token_requests() const;
  // Refresh requests that presented a refresh token already spent. Each one
  // revokes every token of its user, as providers that rotate refresh
  // tokens do.
  int refresh_reuses() const;
  // Authorised calls of the API routes (/me, /friends, /messages) so far.
  int api_requests() const;
  // Requests that reached the friends route, whatever their outcome.
  int friends_requests() const;
  std::vector<Message> inbox() const;
  // The PKCE verifier of the last code exchange.
  std::string last_code_verifier() const;
  // The last authorization request's query parameters.
  std::map<std::string, std::string> last_authorization() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::testing

#endif  // TARN_TESTS_SERVICE_STAND_IN_NETWORK_H_
