// The static web page: files under one web root folder, never outside it,
// read once at start and served from memory with revalidation, versioned
// long-lived URLs and precompressed copies.
#ifndef TARN_HOST_HTTP_STATIC_FILES_H_
#define TARN_HOST_HTTP_STATIC_FILES_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "host/http/http.h"

namespace tarn::host::http {

// The regular file that URL path `url_path` (already percent-decoded) names
// under `root`: "/" is index.html. Empty when the path has an empty, "." or
// ".." segment, a backslash or NUL, or resolves (through links too) outside
// the root, or names no regular file.
std::optional<std::filesystem::path> ResolveStaticPath(const std::filesystem::path& root,
                                                       std::string_view url_path);

// The Content-Type for a file, by its extension.
std::string ContentTypeFor(const std::filesystem::path& file);

// True when an Accept-Encoding value admits gzip (by name or `*`, q > 0).
bool AcceptsGzip(std::string_view accept_encoding);

// True when an If-None-Match value names `etag` (weakly compared) or is `*`.
bool EtagMatches(std::string_view if_none_match, std::string_view etag);

// `seconds` since the epoch as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string HttpDate(int64_t seconds);
// An HTTP date (the IMF-fixdate form) as seconds since the epoch, or
// nullopt when it is not one.
std::optional<int64_t> ParseHttpDate(std::string_view date);

// The files of a web root, read once when constructed. Immutable afterwards;
// thread-safe.
//
// Every file gets an ETag from its content hash and a Last-Modified time,
// and is revalidated (`Cache-Control: no-cache`; If-None-Match, or without
// it If-Modified-Since, answers 304). An HTML page's time is the latest of
// the site's, as its text names the other files' version. The files other
// than HTML pages together have a version, a hash over all of them; under
// /v/VERSION/PATH each is served with a year's `immutable` caching, and in
// every HTML page an attribute `href="/PATH"` or `src="/PATH"` that names a
// file of the site is rewritten to that versioned URL, so a page loads the
// current files and a browser asks again only when one changed. A /v/ URL
// with another version still serves the current file, revalidated. Text
// files are gzip-compressed once here and sent compressed to clients that
// accept it. HTML pages carry the page's Content-Security-Policy.
class StaticSite {
 public:
  // Files larger than this, or past kMaxTotalBytes together, are left out
  // (with a warning on standard error), as are files that cannot be read.
  static constexpr size_t kMaxFileBytes = size_t{4} << 20;
  static constexpr size_t kMaxTotalBytes = size_t{64} << 20;

  // Reads the files of `root` (a missing root serves nothing).
  explicit StaticSite(const std::filesystem::path& root);

  // The version of the site's non-HTML files (hex).
  const std::string& version() const { return version_; }

  // True when URL path `url_path` ("/css/app.css") names a file of the site.
  bool Has(std::string_view url_path) const;

  // Answers a GET or HEAD of `req.path`: 200 with the file, or 304 when the
  // request's If-None-Match names the file's ETag. False when the path names
  // no file; `res` is then untouched.
  bool Serve(const Request& req, Response& res) const;

 private:
  struct File {
    std::string type;
    std::string body;
    std::string gzip;           // empty when not worth compressing
    std::string etag;           // quoted
    int64_t modified = 0;       // seconds since the epoch
    std::string last_modified;  // the same as an HTTP date
    bool html = false;
  };

  const File* Find(std::string_view relative) const;
  std::string RewriteReferences(std::string_view html) const;

  std::map<std::string, File, std::less<>> files_;  // by path relative to the root
  std::string version_;
};

}  // namespace tarn::host::http

#endif  // TARN_HOST_HTTP_STATIC_FILES_H_
