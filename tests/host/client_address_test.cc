// The client's address and whether it came over HTTPS, from the peer, the
// trusted proxies and the forwarding headers.
#include "host/http/client_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/app/settings.h"
#include "tests/support/url_cases.h"

namespace tarn::host::http {
namespace {

http::Request RequestFrom(const std::string& peer, const std::vector<http::Header>& headers) {
  // Sets just the two fields these tests vary, the peer and the headers; the rest of the request
  // keeps its defaults.
  http::Request request;
  request.remote_addr = peer;
  request.headers = headers;
  return request;
}

TEST(ProxyTrust, ClientAddressBelievesOnlyTrustedProxies) {
  const ProxyTrust trust({"10.0.0.1", "10.0.0.2", "::1"}, "");
  struct Case {
    const char* what;
    std::string peer;
    std::vector<http::Header> headers;
    std::string client;
  };
  const Case cases[] = {
      {"direct client", "192.0.2.5", {}, "192.0.2.5"},
      {"untrusted peer's header is ignored",
       "192.0.2.5",
       {{"X-Forwarded-For", "203.0.113.7"}},
       "192.0.2.5"},
      {"trusted proxy without a header", "10.0.0.1", {}, "10.0.0.1"},
      {"trusted proxy names the client",
       "10.0.0.1",
       {{"x-forwarded-for", "203.0.113.7"}},
       "203.0.113.7"},
      {"the hop a trusted proxy wrote, not what the client claimed",
       "10.0.0.1",
       {{"X-Forwarded-For", "198.51.100.1, 203.0.113.7"}},
       "203.0.113.7"},
      {"chained trusted proxies are skipped",
       "10.0.0.1",
       {{"X-Forwarded-For", "203.0.113.7, 10.0.0.2"}},
       "203.0.113.7"},
      {"several header lines are one list",
       "10.0.0.1",
       {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", "203.0.113.7"}},
       "203.0.113.7"},
      {"a hop that is no address leaves the peer",
       "10.0.0.1",
       {{"X-Forwarded-For", "203.0.113.7, not-an-address"}},
       "10.0.0.1"},
      {"IPv6 proxy and client", "::1", {{"X-Forwarded-For", "2001:db8::7"}}, "2001:db8::7"},
      {"IPv4-mapped peer is the IPv4 proxy",
       "::ffff:10.0.0.1",
       {{"X-Forwarded-For", "203.0.113.7"}},
       "203.0.113.7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trust.ClientAddress(RequestFrom(c.peer, c.headers)), c.client) << c.what;
  }
}

TEST(ProxyTrust, HttpsFromThePublicAddressOrATrustedProxy) {
  struct Case {
    const char* what;
    std::vector<std::string> trusted;
    std::string public_url;
    std::string peer;
    std::vector<http::Header> headers;
    bool https;
  };
  const std::vector<http::Header> forwarded_https = {{"X-Forwarded-Proto", "https"}};
  const Case cases[] = {
      {"nothing configured", {}, "", "127.0.0.1", forwarded_https, false},
      {"public https address", {}, "https://tarn.example.org", "127.0.0.1", {}, true},
      {"public http address", {}, "http://tarn.example.org", "127.0.0.1", {}, false},
      {"trusted proxy says https", {"127.0.0.1"}, "", "127.0.0.1", forwarded_https, true},
      {"trusted proxy says http",
       {"127.0.0.1"},
       "",
       "127.0.0.1",
       {{"X-Forwarded-Proto", "http"}},
       false},
      {"trusted proxy says nothing", {"127.0.0.1"}, "", "127.0.0.1", {}, false},
      {"untrusted peer says https", {"10.0.0.1"}, "", "127.0.0.1", forwarded_https, false},
  };
  for (const Case& c : cases) {
    // Built anew for each case, because here the trusted list and the public address are
    // themselves the inputs.
    const ProxyTrust trust(c.trusted, c.public_url);
    EXPECT_EQ(trust.ReachedOverHttps(RequestFrom(c.peer, c.headers)), c.https) << c.what;
  }
}

// --public-url takes an http or https address as base/url.h reads one, and
// only an https one marks the clients as having come over HTTPS.
TEST(ProxyTrust, ThePublicAddressOfTheCraftedUrls) {
  for (const testing::UrlCase& row : testing::kUrlCases) {
    SCOPED_TRACE(row.url);
    const char* argv[] = {"tarn-host", "--public-url", row.url};
    EXPECT_EQ(ParseCommandLine(3, argv).ok(), row.parsed);
    const ProxyTrust trust({}, row.url);
    EXPECT_EQ(trust.ReachedOverHttps(RequestFrom("127.0.0.1", {})), row.parsed && row.picture);
  }
}

TEST(ProxyTrust, AddressLiterals) {
  for (const char* good : {"127.0.0.1", "::1", "2001:db8::1", "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(IsIpAddress(good)) << good;
  }
  // These are near misses: a name, a port, URL brackets and a prefix length. "10.0.0" matters
  // because the older inet_aton reading accepts such short forms, and here it must be refused.
  for (const char* bad : {"", "localhost", "10.0.0.1:80", "[::1]", "10.0.0", "10.0.0.1/8"}) {
    EXPECT_FALSE(IsIpAddress(bad)) << bad;
  }
}

}  // namespace
}  // namespace tarn::host::http
