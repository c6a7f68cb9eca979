/*
 * Plays an OAuth 2.0 provider and its social API on a loopback port, with a server thread and a
 * handler pool inside the test process. The authorize route hands out a code, the token route
 * trades codes or refresh tokens for a new pair, and the API routes look up the bearer token's
 * user, play the scripted fault if there is one and otherwise answer from a small table of users.
 * Test calls change or read the same state that the handlers use, under one mutex. The port stays
 * the same across Stop() and Start(), so addresses given out in network blocks remain valid.
 */
#include "tests/service/stand_in_network.h"

#include <httplib.h>
#include <json/reader.h>
#include <json/writer.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <stdexcept>

#include "base/encoding.h"

namespace tarn::testing {
namespace {

// The entries of friends are keys of Impl::users, such as "bob", and not ids such as "1002".
struct User {
  std::string id, name;
  std::vector<std::string> friends;
};

// 12 random bytes give 24 hex digits after the prefix, so tokens do not collide, and the prefix
// shows in a failure message what kind of token it is.
std::string Random(const char* prefix) {
  unsigned char bytes[12];
  randombytes_buf(bytes, sizeof bytes);
  return std::string(prefix) + Hex(bytes, sizeof bytes);
}

std::string Write(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // An empty indentation makes the writer put the whole document on one line.
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// The PKCE "S256" form: SHA-256 of the verifier, then base64url. The token route compares the
// result as text with the challenge from the authorize step.
std::string S256(const std::string& verifier) {
  unsigned char digest[32];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()),
                     verifier.size());
  return Base64Url(digest, sizeof digest);
}

}  // namespace

// The mutex is shared by the handlers, which run on pool threads, and the test's setters and
// getters. server, thread and port are set and cleared outside it, by whichever thread starts and
// stops the network.
struct StandInNetwork::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  // 0 until the first Listen(), which then keeps the port it was given for later restarts.
  int port = 0;
  // In seconds. With 0 the token reply has no "expires_in", and a client learns of an expiry only
  // from a 401.
  int token_lifetime = 0;
  int token_delay_ms = 0;
  int revocation_requests = 0;

  mutable std::mutex mutex;
  // Wakes two kinds of waiting handler: slow replies and held token requests. Each rechecks its
  // own condition, so a wake-up meant for the other does no harm.
  std::condition_variable stopping_cv;
  bool stopping = false;
  Fault fault = Fault::kNone;
  // The key of the user who agrees at the authorize route; an empty string means that consent is
  // refused.
  std::string consent_as = "alice";
  std::map<std::string, User> users;
  std::map<std::string, std::string> access_tokens;   // token -> user
  std::map<std::string, std::string> refresh_tokens;  // token -> user
  // What the authorize step saw. The token step must present the same redirect_uri and a verifier
  // that fits the challenge.
  struct Grant {
    std::string user, redirect_uri, challenge;
  };
  std::map<std::string, Grant> codes;
  int token_requests = 0;
  // Refresh tokens already traded in are kept here, so that a second use can be told from a token
  // that never existed.
  std::map<std::string, std::string> spent_refresh_tokens;  // token -> user
  int refresh_reuses = 0;
  bool hold_tokens = false;
  // How many token requests are waiting right now; it falls again as they are let go.
  int held_tokens = 0;
  // Counted in Misbehave(), so it covers /me, /friends and /messages, and only requests whose
  // token was accepted. friends_requests and userinfo_requests rise before the token is looked at
  // and include refused ones.
  int api_requests = 0;
  int friends_requests = 0;
  Iss iss = Iss::kNone;
  std::string metadata_issuer;  // "" for the base URL
  bool iss_supported = false;
  std::string userinfo_path = "/userinfo";
  bool metadata_available = true;
  std::string picture;  // the /me picture of every user when not ""
  int metadata_requests = 0;
  int userinfo_requests = 0;
  std::vector<Message> inbox;
  std::map<std::string, std::string> last_authorization;
  std::string last_verifier;

  // The user of the request's bearer token; on failure the reply is made.
  std::optional<std::string> Authorised(const httplib::Request& req, httplib::Response& res) {
    std::string header = req.get_header_value("Authorization");
    // A network that takes the token in the query (token_in "query").
    if (header.empty() && req.has_param("access_token")) {
      header = "Bearer " + req.get_param_value("access_token");
    }
    std::lock_guard<std::mutex> guard(mutex);
    // "Bearer " has 7 characters, so the token starts at index 7. A header with another scheme, or
    // none, takes the same path as an unknown token and ends in a 401.
    auto found = header.rfind("Bearer ", 0) == 0 ? access_tokens.find(header.substr(7))
                                                 : access_tokens.end();
    if (found == access_tokens.end()) {
      res.status = 401;
      res.set_content(R"({"error":"invalid_token"})", "application/json");
      return std::nullopt;
    }
    return found->second;
  }

  // Plays the scripted fault; true when it made the reply.
  bool Misbehave(httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mutex);
    ++api_requests;
    // Read once: a SetFault() made while a slow reply is waiting does not change that reply.
    Fault now = fault;
    switch (now) {
      case Fault::kNone:
      // Plays no part here: the route builds its normal body and Reply() takes the field out.
      case Fault::kMissingField:
        return false;
      case Fault::kSlow:
        // The wait gives up the mutex, so other requests and the test's own calls go on meanwhile.
        // The destructor sets stopping to cut the 30 s short.
        stopping_cv.wait_for(lock, std::chrono::seconds(30), [this] { return stopping; });
        res.set_content("{}", "application/json");
        return true;
      case Fault::kStatus500:
        res.status = 500;
        res.set_content(R"({"error":"server_error"})", "application/json");
        return true;
      case Fault::kMalformed:
        // The status is left alone and so is a success; only the body is unusable.
        res.set_content("<html>not json", "text/html");
        return true;
      case Fault::kOversized:
        // 2 << 20 is 2,097,152 characters inside a valid JSON array, so the size is the only thing
        // a client can object to.
        res.set_content("[\"" + std::string(2 << 20, 'x') + "\"]", "application/json");
        return true;
      case Fault::kRedirect:
        res.set_redirect("http://127.0.0.1:9/elsewhere");
        return true;
      case Fault::kForbidden:
        res.status = 403;
        res.set_content(R"({"error":"not_friends"})", "application/json");
        return true;
    }
    return false;
  }

  // Sends a normal body, less one top-level field under kMissingField. Each route names the field
  // whose loss its client must notice; the body is a copy, so taking the field out touches nothing
  // shared.
  void Reply(httplib::Response& res, Json::Value body, const char* drop_when_missing) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (fault == Fault::kMissingField) body.removeMember(drop_when_missing);
    }
    res.set_content(Write(body), "application/json");
  }

  // Returns void so that a handler can leave with "return TokenError(...)". The word goes into the
  // JSON unescaped, which the callers' fixed words allow.
  void TokenError(httplib::Response& res, const char* error) {
    res.status = 400;
    res.set_content(std::string(R"({"error":")") + error + "\"}", "application/json");
  }

  // Expects the credentials as form fields, not in a Basic header. It takes no lock, because both
  // callers already hold the mutex; on failure the 401 is complete and the caller just returns.
  bool ClientAuthenticated(const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("client_id") == kClientId &&
        req.get_param_value("client_secret") == kClientSecret) {
      return true;
    }
    res.status = 401;
    res.set_content(R"({"error":"invalid_client"})", "application/json");
    return false;
  }

  // Serves on `port` (0: any free port) from a thread of its own.
  void Listen() {
    server = std::make_unique<httplib::Server>();
    Routes(*server);
    // A slow or held request keeps its thread while it waits. 32 threads leave enough for the
    // other calls of a test with several clients.
    server->new_task_queue = [] { return new httplib::ThreadPool(32); };
    // The first start takes any free port. A restart must get the same one again, since the blocks
    // already written name it, and fails if another process has taken it.
    if (port == 0) {
      port = server->bind_to_any_port("127.0.0.1");
    } else if (!server->bind_to_port("127.0.0.1", port)) {
      port = -1;
    }
    if (port <= 0) throw std::runtime_error("stand-in network: cannot listen");
    // Shared ownership, because the server thread sets the flag when its loop ends, which is
    // normally long after Listen() has returned.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    thread = std::thread([this, ended] {
      server->listen_after_bind();
      *ended = true;
    });
    // A server stopped before its loop runs would run on for good, and a
    // network that is stopped at once would never be joined.
    while (!server->is_running() && !*ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void StopListening() {
    // Makes a second stop harmless, as when a test calls Stop() and the destructor follows.
    if (!server) return;
    server->stop();
    // stop() makes the loop return so that the join can finish. The server may be destroyed only
    // after that, since the thread runs inside it.
    thread.join();
    server.reset();
  }

  // The mutex is not recursive. Authorised(), Misbehave() and Reply() lock it themselves, so a
  // route must not hold it when it calls them; that is why several routes lock in short inner
  // blocks. ClientAuthenticated() and TokenError() take no lock and may be called with it held.
  void Routes(httplib::Server& routes) {
    routes.Post("/oauth/revoke", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> guard(mutex);
      // Counted before the client is checked, so refused attempts count too.
      ++revocation_requests;
      if (!ClientAuthenticated(req, res)) return;
      const std::string token = req.get_param_value("token");
      const std::string hint = req.get_param_value("token_type_hint");
      if (hint != "access_token" && hint != "refresh_token") {
        res.status = 400;
        res.set_content(R"({"error":"unsupported_token_type"})", "application/json");
        return;
      }
      // An unknown token is no error: it is as revoked as it can be.
      access_tokens.erase(token);
      // Erased from both maps whatever the hint said. The hint only has to be one of the two known
      // words.
      refresh_tokens.erase(token);
      res.status = 200;
    });
    routes.Get("/oauth/authorize", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> guard(mutex);
      // Keeps only the latest request's parameters, for the test to inspect.
      last_authorization.clear();
      for (const auto& [name, value] : req.params) last_authorization[name] = value;
      std::string redirect = req.get_param_value("redirect_uri");
      std::string state = req.get_param_value("state");
      // A redirect address that already has a query, such as "/cb?x=1", must be continued with
      // "&".
      std::string separator = redirect.find('?') == std::string::npos ? "?" : "&";
      // The values are percent-encoded by hand because they are pasted into the address. Decoded,
      // kOwn is the same text as base_url(), and the last case is an issuer that does not match.
      const std::string issuer = iss == Iss::kNone ? ""
                                 : iss == Iss::kOwn
                                     ? "&iss=http%3A%2F%2F127.0.0.1%3A" + std::to_string(port)
                                     : "&iss=https%3A%2F%2Fother.example";
      if (consent_as.empty()) {
        res.set_redirect(redirect + separator + "error=access_denied&state=" + state + issuer);
        return;
      }
      std::string code = Random("code-");
      // Without a code_challenge an empty one is stored. The code can then not be redeemed, since
      // S256() of any verifier is never empty.
      codes[code] = {consent_as, redirect, req.get_param_value("code_challenge")};
      res.set_redirect(redirect + separator + "code=" + code + "&state=" + state + issuer);
    });
    routes.Post("/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
      int delay_ms;
      {
        std::lock_guard<std::mutex> guard(mutex);
        // Copied under the lock, then slept on without it, so delayed token requests do not block
        // the other routes.
        delay_ms = token_delay_ms;
      }
      if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      std::unique_lock<std::mutex> guard(mutex);
      // Counts every token request that gets past the delay, including those then held or refused.
      ++token_requests;
      if (hold_tokens) {
        ++held_tokens;
        // The wait gives up the mutex until the test releases the hold or the network shuts down.
        // Either way the request ends in a 503 and no token is issued or spent, so the client may
        // use its refresh token again.
        stopping_cv.wait(guard, [this] { return !hold_tokens || stopping; });
        --held_tokens;
        res.status = 503;
        res.set_content(R"({"error":"temporarily_unavailable"})", "application/json");
        return;
      }
      if (!ClientAuthenticated(req, res)) return;
      std::string grant = req.get_param_value("grant_type");
      std::string user;
      if (grant == "authorization_code") {
        auto found = codes.find(req.get_param_value("code"));
        if (found == codes.end()) return TokenError(res, "invalid_grant");
        last_verifier = req.get_param_value("code_verifier");
        // Copied because erasing the entry invalidates found. The code is erased before the
        // checks, so a wrong redirect_uri or verifier uses it up as well.
        Grant granted = found->second;
        codes.erase(found);  // single use
        if (granted.redirect_uri != req.get_param_value("redirect_uri") ||
            granted.challenge != S256(req.get_param_value("code_verifier"))) {
          return TokenError(res, "invalid_grant");
        }
        user = granted.user;
      } else if (grant == "refresh_token") {
        const std::string presented = req.get_param_value("refresh_token");
        // Looked up before the live tokens, because a spent token is no longer among them and
        // would otherwise pass for an unknown one.
        auto spent = spent_refresh_tokens.find(presented);
        if (spent != spent_refresh_tokens.end()) {
          // A replayed refresh token: the grant is taken to be stolen.
          ++refresh_reuses;
          const std::string owner = spent->second;
          // Every token of the user goes, including those held by other links, so a client that
          // renews twice with one token loses the account at once.
          std::erase_if(access_tokens, [&](const auto& entry) { return entry.second == owner; });
          std::erase_if(refresh_tokens, [&](const auto& entry) { return entry.second == owner; });
          return TokenError(res, "invalid_grant");
        }
        auto found = refresh_tokens.find(presented);
        if (found == refresh_tokens.end()) return TokenError(res, "invalid_grant");
        user = found->second;
        // The old refresh token moves from the live map to the spent one. Access tokens issued
        // earlier stay valid through a renewal.
        spent_refresh_tokens[presented] = user;
        refresh_tokens.erase(found);  // rotated
      } else {
        return TokenError(res, "unsupported_grant_type");
      }
      std::string access = Random("at-");
      std::string refresh = Random("rt-");
      access_tokens[access] = user;
      refresh_tokens[refresh] = user;
      Json::Value body(Json::objectValue);
      body["access_token"] = access;
      body["refresh_token"] = refresh;
      body["token_type"] = "Bearer";
      if (token_lifetime > 0) body["expires_in"] = token_lifetime;
      res.set_content(Write(body), "application/json");
    });
    routes.Get("/.well-known/openid-configuration",
               [this](const httplib::Request&, httplib::Response& res) {
                 std::lock_guard<std::mutex> guard(mutex);
                 // Rises before the availability check, so a test can wait for reads that fail.
                 ++metadata_requests;
                 if (!metadata_available) {
                   res.status = 500;
                   return;
                 }
                 const std::string base = "http://127.0.0.1:" + std::to_string(port);
                 Json::Value doc(Json::objectValue);
                 doc["issuer"] = metadata_issuer.empty() ? base : metadata_issuer;
                 doc["authorization_endpoint"] = base + "/oauth/authorize";
                 doc["token_endpoint"] = base + "/oauth/token";
                 doc["userinfo_endpoint"] = base + userinfo_path;
                 doc["revocation_endpoint"] = base + "/oauth/revoke";
                 doc["authorization_response_iss_parameter_supported"] = iss_supported;
                 res.set_content(Write(doc), "application/json");
               });
    // Both routes are served at all times; the metadata only decides which one it names. The
    // "-moved" in the picture address shows which route a client used. Neither route plays faults
    // or counts as an API request.
    for (const std::string path : {"/userinfo", "/userinfo-moved"}) {
      routes.Get(path, [this, path](const httplib::Request& req, httplib::Response& res) {
        {
          // The block ends before Authorised() is called, which locks the same mutex.
          std::lock_guard<std::mutex> guard(mutex);
          ++userinfo_requests;
        }
        std::optional<std::string> user = Authorised(req, res);
        if (!user) return;
        std::lock_guard<std::mutex> guard(mutex);
        Json::Value body(Json::objectValue);
        body["sub"] = users[*user].id;
        body["name"] = users[*user].name;
        body["picture"] = "https://pictures.stand-in.test/" + users[*user].id +
                          (path == "/userinfo" ? "" : "-moved") + ".jpg";
        res.set_content(Write(body), "application/json");
      });
    }
    routes.Get("/me", [this](const httplib::Request& req, httplib::Response& res) {
      std::optional<std::string> user = Authorised(req, res);
      // The token is checked before the fault, so an expired one gets its 401 under any fault.
      if (!user || Misbehave(res)) return;
      Json::Value body(Json::objectValue);
      {
        std::lock_guard<std::mutex> guard(mutex);
        body["id"] = users[*user].id;
        body["name"] = users[*user].name;
        // A picture set by the test replaces the address for every user. Otherwise the size asked
        // for becomes part of it: size=96 for alice gives 1001/96.jpg.
        body["picture"]["url"] = !picture.empty()
                                     ? picture
                                     : "https://pictures.stand-in.test/" + users[*user].id + "/" +
                                           req.get_param_value("size") + ".jpg";
      }
      Reply(res, std::move(body), "name");
    });
    routes.Get("/friends", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> guard(mutex);
        ++friends_requests;
      }
      std::optional<std::string> user = Authorised(req, res);
      if (!user || Misbehave(res)) return;
      Json::Value body(Json::objectValue);
      {
        std::lock_guard<std::mutex> guard(mutex);
        const std::vector<std::string>& friends = users[*user].friends;
        size_t start = 0;
        std::string after = req.get_param_value("after");
        // "p2" without its first letter is "2", so the page starts at the third friend. An empty
        // "after" means the start of the list, and an offset past the end gives an empty page.
        if (!after.empty()) start = std::stoul(after.substr(1));  // "p<offset>"
        Json::Value& data = body["data"] = Json::Value(Json::arrayValue);
        for (size_t i = start; i < friends.size() && i < start + kFriendsPage; ++i) {
          Json::Value entry(Json::objectValue);
          entry["id"] = users[friends[i]].id;
          entry["name"] = users[friends[i]].name;
          data.append(std::move(entry));
        }
        // A cursor is sent only when friends remain after this page. The last page has no "paging"
        // at all, which is how a client knows to stop.
        if (start + kFriendsPage < friends.size()) {
          body["paging"]["cursor"] = "p" + std::to_string(start + kFriendsPage);
        }
      }
      Reply(res, std::move(body), "data");
    });
    routes.Post("/messages", [this](const httplib::Request& req, httplib::Response& res) {
      std::optional<std::string> user = Authorised(req, res);
      if (!user || Misbehave(res)) return;
      Json::Value sent;
      Json::CharReaderBuilder builder;
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      std::string errors;
      // The recipient and the text must be strings. The link is not checked: when it is absent,
      // the null value reads as "" and the message is stored with an empty link.
      if (!reader->parse(req.body.data(), req.body.data() + req.body.size(), &sent, &errors) ||
          !sent.isObject() || !sent["recipient"].isString() || !sent["text"].isString()) {
        res.status = 400;
        res.set_content(R"({"error":"bad_message"})", "application/json");
        return;
      }
      std::lock_guard<std::mutex> guard(mutex);
      // The sender comes from the token, not from the body, and is stored as an id, so it can be
      // compared with the recipient.
      inbox.push_back({users[*user].id, sent["recipient"].asString(), sent["text"].asString(),
                       sent["link"].asString()});
      res.status = 204;  // sent; no body
    });
  }
};

StandInNetwork::StandInNetwork() : impl_(std::make_unique<Impl>()) {
  // The table is filled before Listen() starts the thread, so no lock is needed here. Friendship
  // is one-way: alice lists carol and dave, but they list nobody.
  impl_->users["alice"] = {"1001", "Alice Stand-In", {"bob", "carol", "dave"}};
  impl_->users["bob"] = {"1002", "Bob Stand-In", {"alice"}};
  impl_->users["carol"] = {"1003", "Carol Stand-In", {}};
  impl_->users["dave"] = {"1004", "Dave Stand-In", {}};
  impl_->Listen();
}

StandInNetwork::~StandInNetwork() {
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    // Must come before StopListening(), whose join waits for handlers still running. Without it a
    // slow reply would delay the end by up to 30 s, and a held token request would block it for
    // good.
    impl_->stopping = true;
  }
  impl_->stopping_cv.notify_all();
  impl_->StopListening();
}

// Only the listener goes. Users, tokens, counters and the port stay, so after Start() clients meet
// the same network at the same address.
void StandInNetwork::Stop() { impl_->StopListening(); }

void StandInNetwork::Start() {
  if (!impl_->server) impl_->Listen();
}

void StandInNetwork::SetTokenDelay(int milliseconds) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->token_delay_ms = milliseconds;
}

void StandInNetwork::SetTokenLifetime(int seconds) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->token_lifetime = seconds;
}

// True for a live token of either kind, so a test can ask about both halves of a pair in the same
// way.
bool StandInNetwork::Accepts(const std::string& token) const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->access_tokens.count(token) > 0 || impl_->refresh_tokens.count(token) > 0;
}

int StandInNetwork::revocation_requests() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->revocation_requests;
}

std::string StandInNetwork::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

Json::Value StandInNetwork::NetworkBlock(const std::string& social_type,
                                         const std::string& secret_file, int timeout_ms) const {
  // The port is fixed when the block is made. This works because the constructor is already
  // listening and restarts keep the port.
  const std::string base = base_url();
  Json::Value block(Json::objectValue);
  block["social_type"] = social_type;
  block["driver"] = "oauth2";
  block["authorization_endpoint"] = base + "/oauth/authorize";
  block["token_endpoint"] = base + "/oauth/token";
  block["revocation_endpoint"] = base + "/oauth/revoke";
  block["client_id"] = kClientId;
  block["client_secret_file"] = secret_file;
  block["scopes"].append("profile");
  block["scopes"].append("friends");
  block["connect_timeout_ms"] = 1000;
  block["timeout_ms"] = timeout_ms;
  // Words in braces are left for the service to fill in for each call. The pointers below follow
  // the JSON that the routes build: "/picture/url" is the body["picture"]["url"] that /me sets.
  block["user"]["url"] = base + "/me?size={pic_size}";
  block["user"]["id"] = "/id";
  block["user"]["name"] = "/name";
  block["user"]["picture"] = "/picture/url";
  block["friends"]["url"] = base + "/friends?after={cursor}";
  block["friends"]["list"] = "/data";
  block["friends"]["id"] = "/id";
  block["friends"]["name"] = "/name";
  block["friends"]["next"] = "/paging/cursor";
  block["send"]["url"] = base + "/messages";
  // These keys are the fields that the /messages route reads, so the two must be changed together.
  block["send"]["body"]["recipient"] = "{to}";
  block["send"]["body"]["text"] = "{message}";
  block["send"]["body"]["link"] = "{links}";
  return block;
}

Json::Value StandInNetwork::IssuerBlock(const std::string& social_type,
                                        const std::string& secret_file) const {
  // Starts from the full block and takes out what the metadata supplies. The friends and send
  // sections stay, since the document says nothing about them.
  Json::Value block = NetworkBlock(social_type, secret_file);
  block.removeMember("authorization_endpoint");
  block.removeMember("token_endpoint");
  block.removeMember("revocation_endpoint");
  block.removeMember("user");
  block["issuer"] = base_url();
  return block;
}

void StandInNetwork::SendIss(Iss iss) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->iss = iss;
}

void StandInNetwork::SetMetadata(const std::string& issuer, bool iss_supported,
                                 const std::string& userinfo_path, bool available) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->metadata_issuer = issuer;
  impl_->iss_supported = iss_supported;
  impl_->userinfo_path = userinfo_path;
  impl_->metadata_available = available;
}

void StandInNetwork::SetPicture(const std::string& url) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->picture = url;
}

int StandInNetwork::metadata_requests() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->metadata_requests;
}

int StandInNetwork::userinfo_requests() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->userinfo_requests;
}

void StandInNetwork::SetFault(Fault fault) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->fault = fault;
}

void StandInNetwork::ConsentAs(const std::string& user) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->consent_as = user;
}

std::string StandInNetwork::IssueAccessToken(const std::string& user) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  // Entered straight into the table: no code, no client check and no rise in token_requests().
  std::string token = Random("at-");
  impl_->access_tokens[token] = user;
  return token;
}

std::string StandInNetwork::IssueRefreshToken(const std::string& user) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  std::string token = Random("rt-");
  impl_->refresh_tokens[token] = user;
  return token;
}

void StandInNetwork::ExpireTokens(const std::string& user) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  // Expiry is played by forgetting the access tokens, after which they get a 401 like unknown
  // ones. Refresh tokens are kept, so a client can still renew.
  std::erase_if(impl_->access_tokens, [&](const auto& entry) { return entry.second == user; });
}

void StandInNetwork::RevokeRefreshTokens(const std::string& user) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  // The tokens are not added to the spent ones, so offering one gives "invalid_grant" without
  // counting as a reuse or costing the user other tokens.
  std::erase_if(impl_->refresh_tokens, [&](const auto& entry) { return entry.second == user; });
}

void StandInNetwork::HoldTokenRequests(bool hold) {
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->hold_tokens = hold;
  }
  // Told after the lock is released, so that woken handlers can take it at once. When holding
  // begins there is nobody to let go, and the call has no effect.
  impl_->stopping_cv.notify_all();
}

int StandInNetwork::held_token_requests() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  // Lets a test wait until its requests have really reached the token endpoint before it goes on.
  return impl_->held_tokens;
}

int StandInNetwork::refresh_reuses() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->refresh_reuses;
}

int StandInNetwork::token_requests() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->token_requests;
}

int StandInNetwork::api_requests() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->api_requests;
}

int StandInNetwork::friends_requests() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->friends_requests;
}

std::vector<StandInNetwork::Message> StandInNetwork::inbox() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  // Returned as a copy made under the lock, because a handler may append to the inbox while the
  // test reads it.
  return impl_->inbox;
}

std::map<std::string, std::string> StandInNetwork::last_authorization() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->last_authorization;
}

std::string StandInNetwork::last_code_verifier() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->last_verifier;
}

}  // namespace tarn::testing
