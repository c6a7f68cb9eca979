// The one reading of the http and https URLs the service and the host are
// given or build (endpoints, issuers, redirect addresses, pictures, icons,
// the host's public address, a Host header), and the one rule of what is
// loopback. URLs are parsed by Boost.URL (RFC 3986) and judged on their
// parsed parts, never on their text. Plain functions; thread-safe.
//
// Loopback is an address test: the IPv4 addresses 127.0.0.0/8, the IPv6
// address ::1 and IPv4-mapped ::ffff:127.0.0.0/104, and the name
// `localhost` in any case (the name every resolver of this system answers
// from its hosts file). `localhost.` and `x.localhost` are names like any
// other, and so is `127.0.0.1.example.invalid`.
//
// A host that RFC 3986 reads as a name but resolvers and browsers read as
// an IPv4 address in another form (a last label of digits or 0x-hex:
// `2130706433`, `0x7f000001`, `127.1`, `0x7f.1`, `127.0.0.01`) is refused
// outright: what such a host reaches depends on who reads it. So is a name
// that begins with a dotted IPv4 or a bracketed IPv6 address
// (`127.0.0.1.example.invalid`): Boost.URL 1.81 reads the address as the
// host and the rest as the path.
#ifndef TARN_BASE_URL_H_
#define TARN_BASE_URL_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace tarn {

// An absolute http or https URL as ParseHttpUrl read it.
struct HttpUrl {
  bool https = false;     // the scheme is https (in any case); else http
  bool loopback = false;  // the host is a loopback address
  bool has_query = false;
  bool has_fragment = false;
  std::string host;       // as written: a name, dotted IPv4, or [IPv6]
  std::string port;       // its digits, "" when the URL names none
  std::string authority;  // host and port as written ("127.0.0.1:8080")

  // This URL's scheme and authority with `path` (percent-encoded where it
  // needs to be) and nothing after it.
  std::string WithPath(std::string_view path) const;
};

// Reads `text` as an absolute URL whose scheme is http or https in any case,
// with a host (a name, a dotted IPv4 address or an IPv6 address in
// brackets), an optional port 1..65535, and no user information (nothing
// before an "@"). A host may not be percent-encoded, nor a number (see
// above). InvalidArgument saying what is wrong otherwise (never quoting
// the text, which may hold a secret).
Result<HttpUrl> ParseHttpUrl(std::string_view text);

// An address a secret, a code or a user's token is sent to: ParseHttpUrl's
// URL without a fragment, https, or http to a loopback host.
Result<HttpUrl> SecureOrLoopback(std::string_view text);

// The host and port of an HTTP Host header ("127.0.0.1:8080", "[::1]",
// "localhost"), checked as ParseHttpUrl checks a URL's; the scheme is http.
Result<HttpUrl> ParseHostHeader(std::string_view header);

// `url`, as ParseHttpUrl reads it, with `pairs` added at the end of its
// query, each name and value escaped as EscapeQueryValue (query_escape.h)
// escapes it; a fragment stays after the query.
Result<std::string> WithQueryPairs(std::string_view url,
                                   const std::vector<std::pair<std::string, std::string>>& pairs);

// Whether `host` (a name, an IPv4 address, an IPv6 address with or without
// brackets, as a URL or a listening address names it) is loopback.
bool IsLoopbackHost(std::string_view host);

}  // namespace tarn

#endif  // TARN_BASE_URL_H_
