// The web root: which URL paths reach which files.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>
#include <vector>

#include "host/http/static_files.h"
#include "host/link/network_list.h"
#include "tests/host/host_process.h"
#include "tests/support/url_cases.h"

namespace tarn::host::http {
namespace {

// A path is refused for its spelling as well as for its target: "/css/../index.html" would end
// inside the root and is still turned down, and so is a directory, with or without its slash.
TEST(HostStaticFiles, ServesOnlyFilesInsideTheRoot) {
  tarn::host_test::TempDir dir;
  const std::filesystem::path root = dir.path() + "/web";
  std::filesystem::create_directories(root / "css");
  std::ofstream(root / "index.html") << "<html></html>";
  std::ofstream(root / "css" / "site.css") << "body{}";
  std::ofstream(dir.path() + "/secret.txt") << "secret";
  // Both links look like ordinary names inside the root but lead out of it, one as a file and one
  // as a directory on the way. Checking the URL text cannot catch them; the resolved path has to
  // be compared with the root.
  std::filesystem::create_symlink(dir.path() + "/secret.txt", root / "link.txt");
  std::filesystem::create_directory_symlink(dir.path(), root / "up");

  // Results are canonical paths, so the expected ones start from the canonical root; the temporary
  // directory may itself be reached through a link.
  const std::filesystem::path base = std::filesystem::canonical(root);
  EXPECT_EQ(ResolveStaticPath(root, "/"), base / "index.html");
  EXPECT_EQ(ResolveStaticPath(root, "/index.html"), base / "index.html");
  EXPECT_EQ(ResolveStaticPath(root, "/css/site.css"), base / "css" / "site.css");
  for (const char* refused :
       {"", "index.html", "/../secret.txt", "/css/../index.html", "/./index.html", "//index.html",
        "/css/", "/css", "/link.txt", "/up/secret.txt", "/css\\..\\index.html", "/missing.html"}) {
    EXPECT_FALSE(ResolveStaticPath(root, refused).has_value()) << refused;
  }
  // The explicit length of 13 covers 11 characters, the NUL and the "x". Without it the view would
  // end at the NUL and name the valid "/index.html".
  EXPECT_FALSE(ResolveStaticPath(root, std::string_view("/index.html\0x", 13)).has_value());
  // A root that does not exist gives no value, not an exception.
  EXPECT_FALSE(ResolveStaticPath(dir.path() + "/none", "/").has_value());

  EXPECT_EQ(ContentTypeFor("a/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("app.js"), "text/javascript; charset=utf-8");
  // A name without an extension falls back to plain bytes.
  EXPECT_EQ(ContentTypeFor("blob"), "application/octet-stream");
}

// These parsers work on header text that a client may write in many ways, so the cases vary letter
// case, spacing, list position and empty elements.
TEST(HostStaticFiles, ReadsContentCodingAndValidatorLists) {
  struct Case {
    const char* accept_encoding;
    bool gzip;
  };
  // A coding counts when its whole name matches in any letter case, or through "*" or the old
  // alias "x-gzip". A quality of zero, however it is written, is a refusal, and "gzipped" shows
  // that a prefix is not enough.
  for (const Case& c : std::initializer_list<Case>{{"gzip", true},
                                                   {"deflate, GZIP;q=0.5", true},
                                                   {"br, *", true},
                                                   {"x-gzip", true},
                                                   {"gzip;q=0", false},
                                                   {"gzip; q=0.000", false},
                                                   {"identity, br", false},
                                                   {"gzipped", false},
                                                   {"", false}}) {
    EXPECT_EQ(AcceptsGzip(c.accept_encoding), c.gzip) << c.accept_encoding;
  }
  EXPECT_TRUE(EtagMatches("\"a\"", "\"a\""));
  // The weak mark W/ is ignored in the comparison, and a match anywhere in the list is enough.
  EXPECT_TRUE(EtagMatches("\"x\", W/\"a\"", "\"a\""));
  EXPECT_TRUE(EtagMatches("*", "\"a\""));
  EXPECT_FALSE(EtagMatches("\"ab\"", "\"a\""));
  // A list of nothing but separators matches no tag.
  EXPECT_FALSE(EtagMatches(" , ", "\"a\""));

  EXPECT_EQ(HttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  // One date form is read and nothing near it: the older form with a dash, another zone name,
  // trailing text and a day of 32 each give no value, as does an empty header.
  for (const char* bad : {"", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 UTC",
                          "Sun, 06 Nov 1994 08:49:37 GMTx", "Sun, 32 Nov 1994 08:49:37 GMT"}) {
    EXPECT_FALSE(ParseHttpDate(bad).has_value()) << bad;
  }
}

// Unpacks a gzip body for comparison. The output must fit the fixed 64 KiB buffer; with Z_FINISH,
// inflate reports the end of the stream only when everything fitted, so a larger or a truncated
// body fails the expectation.
std::string Gunzip(const std::string& data) {
  z_stream stream{};
  // 15 is the largest window, and adding 16 makes zlib demand a gzip header and trailer, so a bare
  // zlib stream would not pass.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  std::string out(1 << 16, '\0');
  // The zlib field is not const by default, hence the cast; inflate reads its input and does not
  // write to it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  // The buffer starts at full size, so it is cut to the bytes actually produced before it is
  // returned.
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

class StaticSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "/web";
    std::filesystem::create_directories(root_ / "js");
    // The page mixes references that get a version prefix (files of the site) with ones that must
    // stay untouched: a missing file, another host and another page.
    std::ofstream(root_ / "index.html")
        << "<link href=\"/app.css\"><script src=\"/js/app.js?x=1\"></script>"
           "<a href=\"/missing.css\"></a><a href=\"//elsewhere/app.css\"></a>"
           "<a href=\"/other.html\"></a>";
    std::ofstream(root_ / "other.html") << "<p>other</p>";
    // 2000 equal bytes compress well, while the one-byte script below has nothing to gain and the
    // PNG is left alone for its type. The compression checks depend on these sizes and extensions.
    std::ofstream(root_ / "app.css") << std::string(2000, 'a');
    std::ofstream(root_ / "js" / "app.js") << "x";
    std::ofstream(root_ / "logo.png") << std::string(2000, 'p');
    std::ofstream(root_ / "favicon.svg") << "<svg/>";
    // The site is built last, so the files are there whether it reads them now or at the first
    // request.
    site_ = std::make_unique<StaticSite>(root_);
  }

  // Calls the site directly, without a server. An empty argument leaves its header out entirely,
  // which is how a test asks without a condition or without accepting compression.
  http::Response Get(const std::string& path, const std::string& accept_encoding = {},
                     const std::string& if_none_match = {},
                     const std::string& if_modified_since = {}) {
    http::Request req;
    req.method = "GET";
    req.path = path;
    if (!accept_encoding.empty()) req.headers.push_back({"Accept-Encoding", accept_encoding});
    if (!if_none_match.empty()) req.headers.push_back({"If-None-Match", if_none_match});
    if (!if_modified_since.empty()) {
      req.headers.push_back({"If-Modified-Since", if_modified_since});
    }
    http::Response res;
    // Zero is no HTTP status, so a Serve that returned true without setting one would show up in
    // the checks.
    res.status = 0;
    // A false return means that the site does not answer this path; turning it into 404 lets the
    // tests check a single field.
    if (!site_->Serve(req, res)) res.status = 404;
    return res;
  }

  // A header that is absent and one that is empty both come back as "", so comparing with "" is
  // the check for absence.
  static std::string Header(const http::Response& res, const char* name) {
    const std::string* value = http::FindHeader(res.headers, name);
    return value ? *value : std::string();
  }

  tarn::host_test::TempDir dir_;
  std::filesystem::path root_;
  std::unique_ptr<StaticSite> site_;
};

TEST_F(StaticSiteTest, PagesReferToVersionedFilesThatAreCachedForAYear) {
  const std::string v = "/v/" + site_->version();
  http::Response page = Get("/");
  ASSERT_EQ(page.status, 200);
  // The query "?x=1" survives the rewriting, and the four kinds of reference are compared in one
  // string, so any stray change to the page fails.
  EXPECT_EQ(page.body, "<link href=\"" + v + "/app.css\"><script src=\"" + v +
                           "/js/app.js?x=1\"></script><a href=\"/missing.css\"></a>"
                           "<a href=\"//elsewhere/app.css\"></a><a href=\"/other.html\"></a>");
  // The page must be revalidated because it carries the current version in its references; the
  // files behind those may stay in a cache for 31536000 seconds, 365 days, as a new version gives
  // them a new URL.
  EXPECT_EQ(Header(page, "Cache-Control"), "no-cache");
  EXPECT_NE(Header(page, "Content-Security-Policy").find("form-action 'none'"), std::string::npos);

  http::Response versioned = Get(v + "/js/app.js");
  EXPECT_EQ(versioned.status, 200);
  EXPECT_EQ(versioned.body, "x");
  EXPECT_EQ(Header(versioned, "Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(Header(versioned, "Content-Security-Policy"), "");

  // An old page's reference still gets the current file, revalidated.
  http::Response stale = Get("/v/000000000000/js/app.js");
  EXPECT_EQ(stale.body, "x");
  EXPECT_EQ(Header(stale, "Cache-Control"), "no-cache");
  EXPECT_EQ(Get("/js/app.js").body, "x");
  // The icon browsers ask for by its old name is the site's SVG icon.
  http::Response icon = Get("/favicon.ico");
  EXPECT_EQ(icon.body, "<svg/>");
  // rfind from position 0 is a prefix test, which leaves room for parameters after the type.
  EXPECT_EQ(Header(icon, "Content-Type").rfind("image/svg+xml", 0), 0u);

  // Pages are not served under a version prefix, where they would be cached for a year. The prefix
  // without a file behind it and a bare directory are not found either.
  const std::string versioned_page = v + "/index.html";
  for (const std::string& missing :
       {std::string("/missing.css"), std::string("/v/"), std::string("/v/x"), versioned_page,
        std::string("/js"), std::string("/js/../app.css")}) {
    EXPECT_EQ(Get(missing).status, 404) << missing;
  }
}

TEST_F(StaticSiteTest, RevalidationAnswersNotModifiedForTheSameVariant) {
  http::Response first = Get("/app.css");
  const std::string etag = Header(first, "ETag");
  ASSERT_FALSE(etag.empty());
  // Sending the tag back gives 304 with no body but with the tag repeated.
  http::Response again = Get("/app.css", {}, etag);
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(Header(again, "ETag"), etag);

  // The compressed copy is another representation, with its own tag.
  http::Response zipped = Get("/app.css", "gzip, br");
  EXPECT_EQ(zipped.status, 200);
  EXPECT_EQ(Header(zipped, "Content-Encoding"), "gzip");
  EXPECT_EQ(Header(zipped, "Vary"), "Accept-Encoding");
  EXPECT_EQ(Gunzip(zipped.body), std::string(2000, 'a'));
  EXPECT_NE(Header(zipped, "ETag"), etag);
  // The tag of the plain copy does not validate the compressed one: with "gzip" accepted, the
  // compressed copy is chosen first and its own tag is compared.
  EXPECT_EQ(Get("/app.css", "gzip", etag).status, 200);
  EXPECT_EQ(Get("/app.css", "gzip", Header(zipped, "ETag")).status, 304);

  // Without a tag, the time decides; a tag that does not match decides too.
  const std::string modified = Header(first, "Last-Modified");
  // This must hold before the parsed value is dereferenced below.
  ASSERT_TRUE(ParseHttpDate(modified).has_value()) << modified;
  EXPECT_EQ(Get("/app.css", {}, {}, modified).status, 304);
  // A client copy one second older than the file is out of date and gets the full answer.
  EXPECT_EQ(Get("/app.css", {}, {}, HttpDate(*ParseHttpDate(modified) - 1)).status, 200);
  // The time alone would give 304 here; the tag that does not match takes precedence.
  EXPECT_EQ(Get("/app.css", {}, "\"other\"", modified).status, 200);
  // A date that cannot be read is ignored, and the file is sent as if no condition had been given.
  EXPECT_EQ(Get("/app.css", {}, {}, "yesterday").status, 200);

  // Pictures and files too small to gain are sent as they are.
  EXPECT_EQ(Header(Get("/logo.png", "gzip"), "Content-Encoding"), "");
  EXPECT_EQ(Header(Get("/js/app.js", "gzip"), "Content-Encoding"), "");
}

// The catalogue as the service hands it over; no network links this way.
class FixedCatalogue final : public service::NetworkCatalogue {
 public:
  // Takes the entries by value and owns them; Entries() hands out a reference, valid as long as
  // this object lives.
  explicit FixedCatalogue(std::vector<service::NetworkEntry> entries)
      : entries_(std::move(entries)) {}
  const std::vector<service::NetworkEntry>& Entries() const override { return entries_; }
  const service::LinkProvider* FindLinkProvider(std::string_view) const override { return nullptr; }

 private:
  std::vector<service::NetworkEntry> entries_;
};

TEST_F(StaticSiteTest, NetworkListShowsIconsTheBrowserMayLoad) {
  const std::string versioned = "/v/" + site_->version() + "/js/app.js";
  struct Case {
    const char* icon;
    std::string shown;  // "" when left out
  };
  // A path with or without its leading slash is shown when the file exists, and then in its
  // versioned form. An https address without a host, another scheme, a "//" reference and a path
  // out of the root are left out.
  std::vector<Case> cases = {{"js/app.js", versioned},
                             {"/js/app.js", versioned},
                             {"https://icons.example/b.svg", "https://icons.example/b.svg"},
                             {"https://", ""},
                             {"/missing.svg", ""},
                             {"javascript:alert(1)", ""},
                             {"//elsewhere/e.svg", ""},
                             {"../secret.txt", ""},
                             {"", ""}};
  // An absolute address is shown when it is https as base/url.h reads it.
  for (const testing::UrlCase& row : testing::kUrlCases) {
    // An accepted address must come back exactly as it was written, so the table's URL is both
    // input and expectation.
    cases.push_back({row.url, row.picture ? row.url : ""});
  }
  std::vector<service::NetworkEntry> entries;
  for (const Case& c : cases) {
    service::NetworkEntry entry;
    // The names n0, n1 and so on follow the position, which lets the loop at the end check that
    // the reply keeps the order of the entries.
    entry.social_type = std::string("n") + std::to_string(entries.size());
    entry.icon = c.icon;
    entries.push_back(std::move(entry));
  }
  // Only the first entry gets the optional properties; the others show what the reply looks like
  // without them.
  entries[0].authorization_code = true;
  entries[0].revocation = true;
  entries[0].display_name = "Network A";
  entries[0].scopes = {{"profile", "Your profile"}, {"friends", "friends"}};

  Json::Value reply;
  std::string errors;
  // The builder's newCharReader returns an object that the caller must delete, so it goes straight
  // into a unique_ptr.
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  // The temporary catalogue lives until the end of this statement, which is long enough because
  // the reply is a string of its own.
  const std::string text = NetworkListReply(FixedCatalogue(entries), site_.get());
  ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &reply, &errors)) << errors;
  const Json::Value& list = reply["data"]["networks"];
  // The sizes must agree before the loop below uses one index for the reply, the entries and the
  // cases.
  ASSERT_EQ(list.size(), cases.size());
  EXPECT_EQ(list[0]["link"], "authorization_code");
  EXPECT_EQ(list[0]["revocation"], true);
  // Revocation is written even when false, whereas "link", "display_name" and "scopes" are left
  // out when there is nothing to say.
  EXPECT_EQ(list[1]["revocation"], false);
  EXPECT_EQ(list[0]["display_name"], "Network A");
  ASSERT_EQ(list[0]["scopes"].size(), 2u);
  EXPECT_EQ(list[0]["scopes"][0]["scope"], "profile");
  EXPECT_EQ(list[0]["scopes"][0]["label"], "Your profile");
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i]["social_type"], entries[i].social_type);
    // The default "" makes an icon that was left out compare equal to an expectation of "".
    EXPECT_EQ(list[i].get("icon", "").asString(), cases[i].shown) << cases[i].icon;
    if (i > 0) {
      EXPECT_FALSE(list[i].isMember("link")) << i;
      EXPECT_FALSE(list[i].isMember("display_name")) << i;
      EXPECT_FALSE(list[i].isMember("scopes")) << i;
    }
  }
}

}  // namespace
}  // namespace tarn::host::http
