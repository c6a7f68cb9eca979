/*
 * Parses URLs and Host headers with Boost.URL and turns the parsed parts into an HttpUrl, or into
 * an InvalidArgument with a fixed message that never quotes the input. ParseHttpUrl checks the
 * scheme and the start of the path, ParseHostHeader parses a bare authority, and both end in
 * ReadAuthority, so host, port and loopback are judged alike. SecureOrLoopback and WithQueryPairs
 * build on ParseHttpUrl. IsLoopbackHost takes a bare host and shares only the loopback tests.
 * Nothing is kept between calls.
 */
#include "base/url.h"

#include <boost/url.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/query_escape.h"

namespace tarn {
namespace {

namespace urls = boost::urls;

bool IsLoopback(const urls::ipv4_address& v4) { return (v4.to_uint() >> 24) == 127; }

bool IsLoopback(const urls::ipv6_address& v6) {
  if (v6.is_loopback()) return true;
  if (!v6.is_v4_mapped()) return false;
  const urls::ipv6_address::bytes_type bytes = v6.to_bytes();
  return bytes[12] == 127;
}

bool IsLoopbackName(std::string_view name) {
  constexpr std::string_view kLocalhost = "localhost";
  // Given both ends, std::equal also compares lengths, so `localhost.` fails. Only the name's
  // characters are lowered, as kLocalhost is lower-case already.
  return std::equal(
      name.begin(), name.end(), kLocalhost.begin(), kLocalhost.end(),
      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// A name whose last label is digits or 0x-hex: an IPv4 address to
// inet_aton and to browsers, a name to RFC 3986.
bool ReadsAsNumber(std::string_view name) {
  // One root dot is dropped, so `127.1.` is judged as `127.1`.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  const size_t dot = name.rfind('.');
  std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (last.empty()) return false;
  auto all = [](std::string_view text, int (*is)(int)) {
    return std::all_of(text.begin(), text.end(),
                       [is](char c) { return is(static_cast<unsigned char>(c)) != 0; });
  };
  if (all(last, std::isdigit)) return true;
  // std::all_of holds for empty text, so a bare `0x` counts as a number too.
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         all(last.substr(2), std::isxdigit);
}

Status Bad(std::string_view why) { return Status::InvalidArgument(std::string(why)); }

// The checks of a host and port, the same for a URL and a Host header.
template <typename View>
Result<HttpUrl> ReadAuthority(const View& view) {
  if (view.has_userinfo()) return Bad("the address may not name a user (\"@\" before its host)");
  // The name checks below read the encoded text, so an escape would hide a digit or a letter of
  // `localhost` from them.
  if (view.encoded_host().find('%') != urls::string_view::npos) {
    return Bad("the address's host may not be percent-encoded");
  }
  HttpUrl out;
  switch (view.host_type()) {
    case urls::host_type::ipv4:
      out.loopback = IsLoopback(view.host_ipv4_address());
      break;
    case urls::host_type::ipv6:
      out.loopback = IsLoopback(view.host_ipv6_address());
      break;
    case urls::host_type::name: {
      const urls::string_view name = view.encoded_host();
      if (name.empty()) return Bad("the address has no host");
      if (ReadsAsNumber(name)) {
        return Bad("the address's host is a number, not a dotted IPv4 address or a name");
      }
      out.loopback = IsLoopbackName(name);
      break;
    }
    // An IPvFuture literal in brackets, for one, ends here.
    default:
      return Bad("the address has no host it may name");
  }
  const urls::string_view port = view.port();
  if (!port.empty()) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Overflow sets `error`, and trailing characters leave `end` short. 0 and 65536 parse but fail
    // the range. `0080` passes as 80 and is kept as written.
    if (error != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
      return Bad("the address's port is not 1..65535");
    }
  }
  // Copied, because the view points into the caller's text. `https` keeps its default of false;
  // ParseHttpUrl sets it afterwards.
  out.host = std::string(view.encoded_host());
  out.port = std::string(port);
  out.authority = std::string(view.encoded_host_and_port());
  return out;
}

}  // namespace

std::string HttpUrl::WithPath(std::string_view path) const {
  urls::url built;
  built.set_scheme_id(https ? urls::scheme::https : urls::scheme::http);
  built.set_encoded_authority(authority);
  // The authority is stored encoded and goes in as it is, while `path` is plain text encoded here:
  // a "%" in it becomes "%25".
  built.set_path(path);
  return std::string(built.buffer());
}

Result<HttpUrl> ParseHttpUrl(std::string_view text) {
  const urls::result<urls::url_view> parsed = urls::parse_uri(text);
  if (!parsed) return Bad("not an absolute URL (RFC 3986)");
  const urls::url_view& url = *parsed;
  const urls::scheme scheme = url.scheme_id();
  if (scheme != urls::scheme::http && scheme != urls::scheme::https) {
    return Bad("not an http or https URL");
  }
  // `http:/x` is a valid URI without an authority, so parsing alone does not ensure a host.
  if (!url.has_authority()) return Bad("the address has no host");
  // After an authority a path is empty or begins with "/" (RFC 3986 3.3).
  // Boost.URL 1.81 ends an IP-literal or IPv4 host where the address ends
  // and reads what follows as the path: "http://127.0.0.1.example.invalid/"
  // would name 127.0.0.1 where every client reaches example.invalid.
  const urls::pct_string_view path = url.encoded_path();
  if (!path.empty() && path.front() != '/') return Bad("not an absolute URL (RFC 3986)");
  Result<HttpUrl> read = ReadAuthority(url);
  if (!read.ok()) return read;
  read->https = scheme == urls::scheme::https;
  read->has_query = url.has_query();
  read->has_fragment = url.has_fragment();
  return read;
}

Result<HttpUrl> SecureOrLoopback(std::string_view text) {
  Result<HttpUrl> read = ParseHttpUrl(text);
  if (!read.ok()) return read;
  if (read->has_fragment) return Bad("the address may not have a fragment (\"#\")");
  if (!read->https && !read->loopback) return Bad("must be https (or http to a loopback address)");
  return read;
}

Result<HttpUrl> ParseHostHeader(std::string_view header) {
  const urls::result<urls::authority_view> parsed = urls::parse_authority(header);
  if (!parsed) return Bad("not a host and port");
  return ReadAuthority(*parsed);
}

Result<std::string> WithQueryPairs(std::string_view url,
                                   const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Only the check matters here: constructing urls::url from text that does not parse throws, and
  // this returns a Status first.
  if (Result<HttpUrl> read = ParseHttpUrl(url); !read.ok()) return read.status();
  urls::url built(url);
  for (const auto& [name, value] : pairs) {
    const std::string escaped_name = EscapeQueryValue(name);
    const std::string escaped_value = EscapeQueryValue(value);
    built.encoded_params().append(urls::param_pct_view(escaped_name, escaped_value));
  }
  return std::string(built.buffer());
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const urls::result<urls::ipv6_address> v6 =
        urls::parse_ipv6_address(host.substr(1, host.size() - 2));
    return v6 && IsLoopback(*v6);
  }
  if (const urls::result<urls::ipv4_address> v4 = urls::parse_ipv4_address(host)) {
    return IsLoopback(*v4);
  }
  if (const urls::result<urls::ipv6_address> v6 = urls::parse_ipv6_address(host)) {
    return IsLoopback(*v6);
  }
  // What parses as neither address is compared as a name, so `127.1` and an empty host are not
  // loopback.
  return IsLoopbackName(host);
}

}  // namespace tarn
