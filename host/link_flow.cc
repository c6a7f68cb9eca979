/*
 * Serves the two steps by which a logged-in user links an account on an OAuth 2.0 network, using
 * an authorization code and PKCE. The start step records a pending flow in memory and redirects
 * the browser to the network. The callback step takes that record out, checks the browser, session
 * and issuer against it, exchanges the code for tokens and saves them. The record is found by a
 * hash of `state`, so both steps must reach the same object in the same process. Pending flows are
 * shared between threads under one mutex; providers and hooks are fixed at construction.
 */
#include "host/link_flow.h"

#include <json/reader.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "host/wire.h"
#include "platform/social_account/social_account.h"
#include "service/oauth2_network.h"

namespace tarn::host {
namespace {

using Clock = std::chrono::steady_clock;
using service::OAuth2Provider;

// Sets both the record's deadline and the cookie's Max-Age, which comes out as 600 seconds, so the
// two run out together. Deadlines use the steady clock, which changes to the system time do not
// move.
constexpr auto kStateLifetime = std::chrono::minutes(10);
// The cookie that binds a flow to the browser that started it. The session
// cookie is SameSite=Strict and so is not sent on the network's cross-site
// redirect back; this one is Lax, which top-level navigations carry.
constexpr char kLinkCookie[] = "tarn_link";
// Flows started and not finished, over all users; beyond this a start is
// refused until some expire.
constexpr size_t kMaxPending = 4096;
// Flows one user may have pending; a further start drops the oldest.
constexpr size_t kMaxPendingPerUser = 8;

// Encodes 32 random bytes as unpadded URL-safe base64: 43 characters plus the terminating zero
// that ENCODED_LEN counts, which lets the array be returned as a C string. The text needs no
// escaping in a cookie or URL.
std::string RandomText() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char text[sodium_base64_ENCODED_LEN(sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, bytes, sizeof bytes,
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return text;
}

// Returns the raw 32-byte digest, not hex or base64, so the result may contain zero bytes and is
// fit only for comparing or as a map key.
std::string Sha256(const std::string& text) {
  std::string digest(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()),
                     reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return digest;
}

std::string S256Challenge(const std::string& verifier) {
  std::string digest = Sha256(verifier);
  char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES,
                                      sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, reinterpret_cast<const unsigned char*>(digest.data()),
                    digest.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return text;
}

// The lengths must be compared first, because sodium_memcmp reads a.size() bytes from both
// strings. It takes the same time wherever the bytes differ, unlike ==.
bool SameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Overwrites the characters in place and leaves the length unchanged, so call it only after the
// last use of the value. sodium_memzero is not optimised away as a plain memset before destruction
// may be.
void Wipe(std::string& secret) { sodium_memzero(secret.data(), secret.size()); }

void SendHostError(http::Response& res, HostError error, std::string_view detail = {}) {
  res.status = HttpStatus(error);
  res.SetHeader("Cache-Control", "no-store");
  res.SetContent(EncodeHostError(error, detail), "application/json");
}

void Redirect(http::Response& res, const std::string& location) {
  res.status = 302;
  res.SetHeader("Location", location);
  res.SetHeader("Cache-Control", "no-store");
}

// The oauth2 blocks of the networks file, by social_type.
std::map<std::string, std::shared_ptr<const OAuth2Provider>> LoadProviders(
    const std::string& networks_file) {
  std::map<std::string, std::shared_ptr<const OAuth2Provider>> providers;
  if (networks_file.empty()) return providers;
  std::ifstream in(networks_file);
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  // A file that cannot be opened or parsed, or has no "networks" array, gives an empty map, which
  // turns linking off rather than stopping the host.
  if (!in || !Json::parseFromStream(builder, in, &root, &errors) || !root.isObject() ||
      !root["networks"].isArray()) {
    return providers;
  }
  const std::filesystem::path folder = std::filesystem::path(networks_file).parent_path();
  const Json::Value& entries = root["networks"];
  for (Json::ArrayIndex i = 0; i < entries.size(); ++i) {
    const Json::Value& entry = entries[i];
    // A missing "enabled" counts as true, while one that is not a boolean skips the entry. The
    // isBool test comes before asBool, which throws for values it cannot convert.
    if (!entry.isObject() || !entry.get("enabled", true).isBool() ||
        !entry.get("enabled", true).asBool() || entry["driver"] != "oauth2") {
      continue;
    }
    // Catching inside the loop means one bad block is logged and skipped while the remaining
    // networks still load.
    try {
      auto provider = OAuth2Provider::FromBlock(
          entry, folder, "networks_file: networks[" + std::to_string(i) + "]");
      // emplace keeps the existing element, so when two blocks share a social_type the earlier one
      // in the file wins.
      providers.emplace(provider->social_type(), std::move(provider));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tarn-host: linking unavailable: %s\n", e.what());
    }
  }
  return providers;
}

// A host name the browser reached this host by, fit for a derived redirect
// URI: loopback only, since a Host header is the client's to choose.
bool IsLoopbackHost(const std::string& host) {
  // After a matching prefix only digits may follow: "localhost:8080" passes,
  // "localhost:80.example.com" does not. A name such as "localhost.example.com" matches no prefix
  // and fails the exact comparison below.
  for (const char* prefix : {"127.0.0.1:", "localhost:", "[::1]:"}) {
    if (host.rfind(prefix, 0) == 0) {
      return host.find_first_not_of("0123456789", std::string(prefix).size()) == std::string::npos;
    }
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

}  // namespace

class LinkRoutes::Flow {
 public:
  Flow(const std::string& networks_file, LinkHooks hooks)
      : providers_(LoadProviders(networks_file)), hooks_(std::move(hooks)) {}

  bool empty() const { return providers_.empty(); }

  // The result starts with its own separator so it can be appended to a cookie string. An unset
  // hook gives no Secure attribute.
  const char* SecureAttribute(const http::Request& req) const {
    return hooks_.secure && hooks_.secure(req) ? "; Secure" : "";
  }

  void Start(const OAuth2Provider* provider, const http::Request& req, http::Response& res) {
    std::string token = hooks_.session_token(req);
    std::optional<unsigned int> uid = token.empty() ? std::nullopt : hooks_.session_uid(token);
    if (!uid) return SendHostError(res, HostError::kNotLoggedIn);
    std::string redirect_uri = provider->redirect_uri();
    if (redirect_uri.empty()) {
      std::string host(req.HeaderValue("Host"));
      if (!IsLoopbackHost(host)) {
        return SendHostError(res, HostError::kInternal, "the network has no redirect_uri");
      }
      redirect_uri = "http://" + host + "/webapi/link/" + provider->social_type() + "/callback";
    }
    Pending pending;
    pending.social_type = provider->social_type();
    pending.uid = *uid;
    pending.session_token = std::move(token);
    pending.verifier = RandomText();
    pending.redirect_uri = redirect_uri;
    pending.expires = Clock::now() + kStateLifetime;
    std::string binding = RandomText();
    pending.binding = Sha256(binding);
    const std::string state = RandomText();
    // Must be computed before `pending` is moved into the map, which takes the verifier with it.
    // Only this hash goes to the browser; the verifier stays here until the code exchange.
    const std::string challenge = S256Challenge(pending.verifier);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Pruning comes before the size test so that expired flows do not count towards the limit.
      // Both happen under the same lock as the insertion, so concurrent starts cannot overshoot
      // it.
      Prune(pending.uid);
      if (pending_.size() >= kMaxPending) {
        return SendHostError(res, HostError::kInternal, "too many links in progress");
      }
      pending_[Sha256(state)] = std::move(pending);
    }
    res.SetHeader("Set-Cookie", std::string(kLinkCookie) + "=" + binding +
                                    "; HttpOnly; SameSite=Lax; Path=/webapi/link/; Max-Age=" +
                                    std::to_string(std::chrono::seconds(kStateLifetime).count()) +
                                    SecureAttribute(req));
    Wipe(binding);
    Redirect(res, provider->AuthorizationUrl(redirect_uri, state, challenge));
  }

  void Callback(const OAuth2Provider* provider, const http::Request& req, http::Response& res) {
    const std::string& type = provider->social_type();
    // Each failure is a redirect to the page, with the number added only when it is not 0:
    // fail("exchange", 7) for "example" gives "/?link_error=exchange&social_type=example&code=7".
    auto fail = [&](const char* reason, int code = 0) {
      std::string location =
          "/?link_error=" + std::string(reason) + "&social_type=" + service::EscapeQueryValue(type);
      if (code != 0) location += "&code=" + std::to_string(code);
      Redirect(res, location);
    };
    const std::optional<std::string> state = req.Param("state");
    if (!state) return fail("state");
    // The flow leaves the map before it is checked, so two callbacks with the same state cannot
    // both go on, and the lock is not held during the network calls below.
    std::optional<Pending> taken = Take(*state);
    if (!taken || taken->social_type != type || taken->expires < Clock::now()) {
      return fail("state");
    }
    Pending& pending = *taken;
    // Set ahead of the checks below so the cookie is cleared whether they pass or fail. The Path
    // must match the one used at the start, or the browser would keep the old cookie.
    res.SetHeader("Set-Cookie", std::string(kLinkCookie) +
                                    "=; HttpOnly; SameSite=Lax; Path=/webapi/link/; Max-Age=0" +
                                    SecureAttribute(req));
    // The browser that finishes the flow must be the one that started it: a
    // state handed to someone else's browser links nothing.
    if (!SameSecret(Sha256(std::string(req.Cookie(kLinkCookie))), pending.binding))
      return fail("session");
    std::string caller = hooks_.session_token(req);
    // No caller session is accepted, since the Strict session cookie is missing on the redirect
    // back. A session that is present must be the one that started the flow.
    if (!caller.empty() && !SameSecret(caller, pending.session_token)) return fail("session");
    // A session that has ended yields nullopt, which differs from any uid, so logging out during
    // the flow also fails here.
    if (hooks_.session_uid(pending.session_token) != pending.uid) return fail("session");
    // An answer that names another issuer, or none where the network always
    // names itself, may come from a mix-up with another provider (RFC 9207).
    if (!provider->AcceptsIssuer(req.Param("iss"))) return fail("issuer");
    const std::optional<std::string> code = req.Param("code");
    if (req.Param("error") || !code) return fail("denied");

    service::IssuedTokens issued;
    // Passes the redirect URI stored at the start, because OAuth requires the same value here as
    // in the authorization request.
    int failed = provider->ExchangeCode(*code, pending.verifier, pending.redirect_uri, &issued);
    Wipe(pending.verifier);
    if (failed != 0) return fail("exchange", failed);
    std::string social_id;
    failed = provider->FetchUserId(issued.access_token, &social_id);
    if (failed != 0) {
      Wipe(issued.access_token);
      Wipe(issued.refresh_token);
      return fail("account", failed);
    }
    // The same path as the Token `set` method: validated, then saved.
    Json::Value request(Json::objectValue);
    request["social_type"] = type;
    request["social_id"] = social_id;
    request["access_token"] = issued.access_token;
    request["refresh_token"] = issued.refresh_token;
    request["uid"] = pending.uid;
    // Lets the service renew the token before it expires.
    if (issued.expires_in > 0) request["expires_in"] = static_cast<Json::Int64>(issued.expires_in);
    Wipe(issued.access_token);
    Wipe(issued.refresh_token);
    TARN::SocialAccountHelper store;
    if (!store.checkTokenValid(request)) return fail("rejected");
    if (!store.saveToken(request)) return fail("store");
    Redirect(res, "/?linked=" + service::EscapeQueryValue(type));
  }

  // The network a link path names, or null when none links this way.
  const OAuth2Provider* Find(std::string_view social_type) const {
    auto found = providers_.find(std::string(social_type));
    return found == providers_.end() ? nullptr : found->second.get();
  }

 private:
  // What the callback needs from the start. `expires` also gives the age of a flow: all flows get
  // the same lifetime, so the earliest deadline belongs to the oldest.
  struct Pending {
    std::string social_type;
    unsigned int uid = 0;
    std::string session_token;
    std::string verifier;
    std::string binding;  // SHA-256 of the browser binding cookie's value
    std::string redirect_uri;
    Clock::time_point expires;
  };

  // Removes and returns the flow of `state`: a state is used once, whatever
  // the callback's outcome.
  std::optional<Pending> Take(const std::string& state) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = pending_.find(Sha256(state));
    if (found == pending_.end()) return std::nullopt;
    Pending pending = std::move(found->second);
    pending_.erase(found);
    return pending;
  }

  // Drops expired flows, and the oldest of `uid`'s when it has its most.
  void Prune(unsigned int uid) {
    const Clock::time_point now = Clock::now();
    std::erase_if(pending_, [now](const auto& entry) { return entry.second.expires < now; });
    size_t own = 0;
    auto oldest = pending_.end();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->second.uid != uid) continue;
      ++own;
      if (oldest == pending_.end() || it->second.expires < oldest->second.expires) oldest = it;
    }
    // Removing one at eight leaves seven, so the flow about to be added makes eight again. With
    // `own` above zero, `oldest` points at a real element.
    if (own >= kMaxPendingPerUser) pending_.erase(oldest);
  }

  const std::map<std::string, std::shared_ptr<const OAuth2Provider>> providers_;
  const LinkHooks hooks_;
  std::mutex mutex_;
  std::map<std::string, Pending> pending_;  // by SHA-256 of the state
};

LinkRoutes::LinkRoutes(const std::string& networks_file, LinkHooks hooks) {
  // Must run before any other libsodium call here. It returns 1 when the library is already
  // initialised, so only a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("cannot initialise libsodium");
  auto flow = std::make_unique<Flow>(networks_file, std::move(hooks));
  // With no usable network `flow_` stays null, and Serve then declines every request.
  if (!flow->empty()) flow_ = std::move(flow);
}

// Defined here because unique_ptr needs the complete Flow type to delete it.
LinkRoutes::~LinkRoutes() = default;

bool LinkRoutes::Serve(const http::Request& request, http::Response& response) {
  constexpr std::string_view kPrefix = "/webapi/link/";
  std::string_view path = request.path;
  if (flow_ == nullptr || (request.method != "GET" && request.method != "HEAD") ||
      path.substr(0, kPrefix.size()) != kPrefix) {
    return false;
  }
  path.remove_prefix(kPrefix.size());
  const size_t slash = path.find('/');
  // Rejects an empty network name, as in "/webapi/link//start", and a path with no step. The step
  // must then match exactly, so "start/" is declined as well.
  if (slash == 0 || slash == std::string_view::npos) return false;
  const std::string_view social_type = path.substr(0, slash);
  const std::string_view step = path.substr(slash + 1);
  if (step != "start" && step != "callback") return false;
  const OAuth2Provider* provider = flow_->Find(social_type);
  if (provider == nullptr) {
    SendHostError(response, HostError::kNotFound);
  } else if (step == "start") {
    flow_->Start(provider, request, response);
  } else {
    flow_->Callback(provider, request, response);
  }
  return true;
}

}  // namespace tarn::host
