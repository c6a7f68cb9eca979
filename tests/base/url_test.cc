#include "base/url.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/url_cases.h"

namespace tarn {
namespace {

using testing::kUrlCases;

TEST(Url, EveryCraftedUrlIsJudgedOnItsParsedParts) {
  for (const testing::UrlCase& row : kUrlCases) {
    SCOPED_TRACE(row.url);
    Result<HttpUrl> parsed = ParseHttpUrl(row.url);
    EXPECT_EQ(parsed.ok(), row.parsed) << (parsed.ok() ? "" : parsed.status().message());
    if (parsed.ok()) {
      EXPECT_EQ(parsed->loopback, row.loopback);
      EXPECT_EQ(IsLoopbackHost(parsed->host), row.loopback);
    }
    EXPECT_EQ(SecureOrLoopback(row.url).ok(), row.endpoint);
    Result<HttpUrl> reached = ParseHostHeader(testing::AuthorityText(row.url));
    EXPECT_EQ(reached.ok() && reached->loopback, row.host_header);
  }
}

TEST(Url, NoMessageQuotesTheUrl) {
  for (const char* text : {"http://client:s3cret@example.com/", "http://s3cret.example.com/",
                           "ftp://s3cret/", "http://%73%33cret/"}) {
    Result<HttpUrl> read = SecureOrLoopback(text);
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.status().message().find("s3cret"), std::string::npos) << text;
  }
}

TEST(Url, ListeningAddressesAndHostsAreLoopbackByTheSameRule) {
  struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},    {"127.255.0.9", true},      {"::1", true},
      {"[::1]", true},        {"::ffff:127.0.0.1", true}, {"localhost", true},
      {"LocalHost", true},    {"0.0.0.0", false},         {"::", false},
      {"10.0.0.1", false},    {"localhost.", false},      {"localhost.example.com", false},
      {"2130706433", false},  {"127.1", false},           {"", false},
      {"[127.0.0.1]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(Url, PartsAreKeptAsWrittenAndAnAddressIsBuiltFromThem) {
  Result<HttpUrl> url = ParseHttpUrl("HTTP://[::1]:8080/a?b#c");
  ASSERT_TRUE(url.ok());
  EXPECT_FALSE(url->https);
  EXPECT_TRUE(url->has_fragment);
  EXPECT_EQ(url->host, "[::1]");
  EXPECT_EQ(url->port, "8080");
  EXPECT_EQ(url->authority, "[::1]:8080");
  EXPECT_EQ(url->WithPath("/webapi/link/x y/callback"),
            "http://[::1]:8080/webapi/link/x%20y/callback");

  Result<HttpUrl> header = ParseHostHeader("localhost");
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header->port, "");
  EXPECT_EQ(header->WithPath("/cb"), "http://localhost/cb");
  EXPECT_FALSE(ParseHostHeader("127.0.0.1:80/x").ok());
  EXPECT_FALSE(ParseHostHeader("").ok());
}

TEST(Url, QueryPairsAreAddedEscapedBeforeAFragment) {
  const struct {
    const char* url;
    const char* built;  // "" when refused
  } cases[] = {
      {"https://example.com/auth", "https://example.com/auth?a%20b=c%26d&e=http%3A%2F%2Fx%2F"},
      {"https://example.com/auth?x=1",
       "https://example.com/auth?x=1&a%20b=c%26d&e=http%3A%2F%2Fx%2F"},
      {"https://example.com/p#f", "https://example.com/p?a%20b=c%26d&e=http%3A%2F%2Fx%2F#f"},
      {"http://user@127.0.0.1/auth", ""},
  };
  for (const auto& c : cases) {
    Result<std::string> built = WithQueryPairs(c.url, {{"a b", "c&d"}, {"e", "http://x/"}});
    EXPECT_EQ(built.ok() ? *built : "", c.built) << c.url;
  }
}

}  // namespace
}  // namespace tarn
