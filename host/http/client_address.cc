/*
 * Decides on whose behalf a request arrives by comparing addresses as text. Canonical gives every
 * spelling of an address one form, both when the constructor fills the trusted set and when a
 * request is checked, so trust is a plain set lookup. Forwarding headers are consulted only after
 * the peer itself has passed that lookup.
 */
#include "host/http/client_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstring>
#include <optional>

#include "base/url.h"

namespace tarn::host::http {
namespace {

bool IsHttpsUrl(const std::string& url) {
  Result<HttpUrl> read = ParseHttpUrl(url);
  return read.ok() && read->https;
}

// The canonical text of an address literal, or nullopt when it is none.
std::optional<std::string> Canonical(std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminating NUL, so at most 45 characters pass. The copy below
  // gives inet_pton the terminated string it needs.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string literal(text);
  char out[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (inet_pton(AF_INET, literal.c_str(), &v4) == 1) {
    return std::string(inet_ntop(AF_INET, &v4, out, sizeof out));
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, literal.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    return std::string(inet_ntop(AF_INET, &v4, out, sizeof out));
  }
  return std::string(inet_ntop(AF_INET6, &v6, out, sizeof out));
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool IsIpAddress(std::string_view text) { return Canonical(text).has_value(); }

ProxyTrust::ProxyTrust(const std::vector<std::string>& trusted, const std::string& public_url)
    : public_https_(IsHttpsUrl(public_url)) {
  for (const std::string& address : trusted) {
    if (std::optional<std::string> canonical = Canonical(address)) trusted_.insert(*canonical);
  }
}

std::string ProxyTrust::ClientAddress(const Request& request) const {
  // Without proxies, an IPv4 peer is its own canonical text (a text that is
  // no address stays as it is either way).
  if (trusted_.empty() && request.remote_addr.find(':') == std::string::npos) {
    return request.remote_addr;
  }
  std::string peer = Canonical(request.remote_addr).value_or(request.remote_addr);
  if (!Trusted(peer)) return peer;
  // Every X-Forwarded-For line, in order, as one list.
  std::string forwarded;
  for (const Header& header : request.headers) {
    if (strcasecmp(header.name.c_str(), "X-Forwarded-For") != 0) continue;
    if (!forwarded.empty()) forwarded += ',';
    forwarded += header.value;
  }
  std::string_view rest(forwarded);
  while (!rest.empty()) {
    const size_t comma = rest.rfind(',');
    const std::string_view item =
        Trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    std::optional<std::string> hop = Canonical(item);
    // An empty item or one with a port ends the walk too, even after trusted hops were skipped.
    if (!hop) return peer;  // a hop the proxies did not write
    if (!Trusted(*hop)) return *hop;
  }
  // Reached when there was no header text or every hop was trusted.
  return peer;
}

bool ProxyTrust::ReachedOverHttps(const Request& request) const {
  if (public_https_) return true;
  if (!Trusted(Canonical(request.remote_addr).value_or(std::string()))) return false;
  const std::string_view proto = Trim(request.HeaderValue("X-Forwarded-Proto"));
  // The view need not end in a NUL, hence the length check and bounded compare. A list such as
  // "https, http" does not match.
  return proto.size() == 5 && strncasecmp(proto.data(), "https", 5) == 0;
}

}  // namespace tarn::host::http
