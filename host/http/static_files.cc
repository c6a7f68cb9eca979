/*
 * Loads a web root into memory once and answers requests from that copy. The StaticSite
 * constructor works in two passes: the first reads and types each file, the second rewrites,
 * hashes and compresses, and between them it computes version_, which the rewritten pages then
 * carry in their links. ResolveStaticPath decides which paths get in at load time, so Serve
 * touches no disk: it strips an optional version prefix, looks the rest up in files_, and picks
 * headers, encoding and status. The parsing helpers turn request headers into those choices. Serve
 * and the lookups are const and only read files_ and version_.
 */
#include "host/http/static_files.h"

#include <sodium.h>
#include <strings.h>
#include <zlib.h>

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/status.h"

namespace tarn::host::http {
namespace {

// Everything the page loads comes from this host, except network pictures
// and icons, which are absolute https addresses. No form is ever submitted
// by the browser itself: the page's forms are sent by its script.
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' https:; "
    "connect-src 'self'; form-action 'none'; frame-ancestors 'none'; base-uri 'none'";
constexpr const char* kRevalidate = "no-cache";
// 31536000 seconds is 365 days. Serve sends this only for a URL that carries the current version,
// because changed content gets a new URL there; on a plain path it would pin an old copy.
constexpr const char* kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kVersionedPrefix = "/v/";

std::string Hex(const unsigned char* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0xf];
  }
  return hex;
}

std::string ContentHash(std::string_view content) {
  // 16 bytes become 32 hex digits; the constructor keeps the first 12 of them for version_ and all
  // 32 for an ETag.
  unsigned char digest[16];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(content.data()),
                     content.size(), nullptr, 0);
  return Hex(digest, sizeof digest);
}

bool IsText(std::string_view type) {
  return type.rfind("text/", 0) == 0 || type == "application/json" || type == "image/svg+xml";
}

// `content` gzip-compressed, or "" when that does not make it smaller.
std::string Gzip(std::string_view content) {
  z_stream stream{};
  // 15 is the largest zlib window, and adding 16 asks for the gzip wrapper instead of the zlib
  // one, which is what "Content-Encoding: gzip" promises.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return {};
  }
  // deflateBound gives the worst-case size, so the single deflate call with Z_FINISH has room to
  // end the stream; the string is cut to the real length afterwards.
  std::string out(deflateBound(&stream, content.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // Empty content also ends here, since the gzip wrapper alone is longer than nothing. Serve takes
  // an empty gzip string to mean that only the plain body exists.
  if (result != Z_STREAM_END || out.size() >= content.size()) return {};
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Calls `each` with every comma-separated, trimmed, non-empty item.
template <typename Each>
void ForEachItem(std::string_view list, Each each) {
  // `each` returns true to stop the walk and false to go on. For "a, ,b" it sees "a" and "b"; the
  // blank item is skipped.
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view item = Trim(list.substr(0, comma));
    if (!item.empty() && each(item)) return;
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// The whole of `file`; Unavailable when it cannot be opened or read.
Result<std::string> ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Status::Unavailable("cannot open " + file.string());
  std::ostringstream read;
  read << in.rdbuf();
  // For an empty file the insertion above sets the fail bit on `read`, not on `in`, so the result
  // is "" and not an error.
  if (!in && !in.eof()) return Status::Unavailable("cannot read " + file.string());
  return std::move(read).str();
}

}  // namespace

std::optional<std::filesystem::path> ResolveStaticPath(const std::filesystem::path& root,
                                                       std::string_view url_path) {
  if (url_path.empty() || url_path.front() != '/') return std::nullopt;
  std::string relative(url_path.substr(1));
  if (relative.empty()) relative = "index.html";
  if (relative.find('\\') != std::string::npos || relative.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  size_t start = 0;
  // The comparison includes the end so that a trailing slash is seen as an empty last segment: for
  // "css/", start becomes 4, equal to the size, and the path is refused. Without a trailing slash
  // start ends at size + 1 and the loop stops.
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    std::string_view segment(relative.data() + start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    start = end + 1;
  }
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::canonical(root, ec);
  if (ec) return std::nullopt;
  // The segment check has already refused a second leading slash. That matters here, because
  // joining an absolute path with / would replace base altogether.
  const std::filesystem::path file = std::filesystem::canonical(base / relative, ec);
  if (ec) return std::nullopt;
  // The resolved file must lie inside the resolved root.
  auto [root_end, file_it] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  // Paths are compared component by component, not as text: with root /srv/www, the file
  // /srv/www2/a differs at "www2" and is refused, though its text starts with the root's.
  if (root_end != base.end()) return std::nullopt;
  if (!std::filesystem::is_regular_file(file, ec) || ec) return std::nullopt;
  return file;
}

std::string ContentTypeFor(const std::filesystem::path& file) {
  // The match is case-sensitive and uses the last dot, so "app.min.js" is a script and "A.PNG"
  // falls through to octet-stream. The type returned also decides, in the constructor, whether a
  // file is compressed and whether it counts as a page.
  const std::string ext = file.extension().string();
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

bool AcceptsGzip(std::string_view accept_encoding) {
  bool accepted = false;
  ForEachItem(accept_encoding, [&](std::string_view item) {
    const size_t semicolon = item.find(';');
    const std::string_view coding = Trim(item.substr(0, semicolon));
    // The length is tested first because a string_view has no terminator: strncasecmp must not
    // read past the item.
    if (!(coding.size() == 4 && strncasecmp(coding.data(), "gzip", 4) == 0) &&
        !(coding.size() == 6 && strncasecmp(coding.data(), "x-gzip", 6) == 0) && coding != "*") {
      return false;
    }
    accepted = true;
    if (semicolon != std::string_view::npos) {
      std::string_view parameter = Trim(item.substr(semicolon + 1));
      if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') &&
          parameter[1] == '=') {
        // q=0, q=0.0, q=0.00, q=0.000 refuse the coding.
        parameter.remove_prefix(2);
        // A digit other than 0 means a weight above zero: "0.5" has a 5 and is accepted, "0.000"
        // has none and is refused.
        accepted = parameter.find_first_not_of("0.") != std::string_view::npos;
      }
    }
    // The first item that names gzip or * settles the answer, so "gzip;q=0, *" stays refused.
    return true;
  });
  return accepted;
}

bool EtagMatches(std::string_view if_none_match, std::string_view etag) {
  auto opaque = [](std::string_view tag) {
    if (tag.size() >= 2 && tag[0] == 'W' && tag[1] == '/') tag.remove_prefix(2);
    return tag;
  };
  bool matched = false;
  ForEachItem(if_none_match, [&](std::string_view item) {
    // Both sides lose a leading W/ before the comparison, so W/"ab" matches "ab". The quotes stay
    // part of the tag.
    matched = item == "*" || opaque(item) == opaque(etag);
    return matched;
  });
  return matched;
}

std::string HttpDate(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

std::optional<int64_t> ParseHttpDate(std::string_view date) {
  // The length test must come first, since substr(25) throws on a shorter string. It also holds
  // strptime, which is lenient about spaces and leading zeros, to the fixed-width form.
  if (date.size() != 29 || date.substr(25) != " GMT") return std::nullopt;
  const std::string text(date);
  std::tm utc{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
  return static_cast<int64_t>(timegm(&utc));
}

namespace {

int64_t ModifiedSeconds(const std::filesystem::path& file) {
  struct stat info {};
  if (stat(file.c_str(), &info) != 0) return 0;
  return static_cast<int64_t>(info.st_mtime);
}

}  // namespace

StaticSite::StaticSite(const std::filesystem::path& root) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::canonical(root, ec);
  if (ec) return;
  std::vector<std::string> paths;
  for (auto it = std::filesystem::recursive_directory_iterator(base, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    if (!it->is_regular_file(kind) || kind) continue;
    paths.push_back(std::filesystem::relative(it->path(), base, kind).generic_string());
  }
  // Directory order is unspecified. Sorting makes the choice of files that fit under the total
  // limit the same on each start.
  std::sort(paths.begin(), paths.end());

  size_t total = 0;
  for (const std::string& relative : paths) {
    const std::optional<std::filesystem::path> file = ResolveStaticPath(base, "/" + relative);
    if (!file) continue;
    Result<std::string> body = ReadFile(*file);
    if (!body.ok()) {
      std::fprintf(stderr, "tarn-host: web root: %s cannot be read; not served\n",
                   relative.c_str());
      continue;
    }
    File entry;
    entry.body = std::move(body).value();
    // A file left out adds nothing to total, so a later, smaller one may still fit: at 62 MiB a 3
    // MiB file is skipped and a 1 MiB file after it is taken.
    if (entry.body.size() > kMaxFileBytes || total + entry.body.size() > kMaxTotalBytes) {
      std::fprintf(stderr, "tarn-host: web root: %s is past the size limit; not served\n",
                   relative.c_str());
      continue;
    }
    total += entry.body.size();
    entry.modified = ModifiedSeconds(*file);
    entry.type = ContentTypeFor(*file);
    entry.html = entry.type.rfind("text/html", 0) == 0;
    files_.emplace(relative, std::move(entry));
  }

  // The version covers every file a page may refer to; the pages
  // themselves are revalidated on each visit.
  std::string hashes;
  int64_t latest = 0;
  for (auto& [relative, file] : files_) {
    latest = std::max(latest, file.modified);
    if (file.html) continue;
    hashes += relative;
    // A path cannot contain NUL and the hash has a fixed length, so two different sets of names
    // and contents cannot run together into the same text.
    hashes += '\0';
    hashes += ContentHash(file.body);
  }
  version_ = ContentHash(hashes).substr(0, 12);

  // This pass needs version_ and every file's html flag, which RewriteReferences reads. Within it
  // the rewrite comes before the hash and the compression, so the ETag and the gzip copy describe
  // the text really sent, and a new version changes the ETag of each page that links to a
  // versioned file.
  for (auto& [relative, file] : files_) {
    if (file.html) {
      file.body = RewriteReferences(file.body);
      file.modified = latest;
    }
    file.last_modified = HttpDate(file.modified);
    file.etag = "\"" + ContentHash(file.body) + "\"";
    if (IsText(file.type)) file.gzip = Gzip(file.body);
  }
}

bool StaticSite::Has(std::string_view url_path) const {
  // Has looks for the exact name, without the index.html and favicon fallbacks of Find, so "/" is
  // false here although Serve answers it.
  return !url_path.empty() && url_path.front() == '/' && url_path.substr(1) != "" &&
         files_.find(url_path.substr(1)) != files_.end();
}

const StaticSite::File* StaticSite::Find(std::string_view relative) const {
  if (relative.empty()) relative = "index.html";
  auto found = files_.find(relative);
  // Browsers and tools ask for /favicon.ico whatever the page links; a site
  // that has only an SVG icon answers with that.
  if (found == files_.end() && relative == "favicon.ico") found = files_.find("favicon.svg");
  return found == files_.end() ? nullptr : &found->second;
}

std::string StaticSite::RewriteReferences(std::string_view html) const {
  std::string out;
  out.reserve(html.size() + 256);
  size_t at = 0;
  while (at < html.size()) {
    size_t best = std::string_view::npos;
    size_t attribute = 0;
    for (std::string_view name : {std::string_view("href=\"/"), std::string_view("src=\"/")}) {
      const size_t found = html.find(name, at);
      // npos is the largest size_t, so an attribute that is not found never wins and the nearer of
      // the two does.
      if (found < best) {
        best = found;
        attribute = name.size();
      }
    }
    if (best == std::string_view::npos) break;
    const size_t value = best + attribute - 1;  // at the '/'
    const size_t end = html.find('"', value);
    if (end == std::string_view::npos) break;
    std::string_view target = html.substr(value, end - value);
    // The query and fragment are cut for the lookup only; the output copies the whole value. With
    // src="/a.png?x=1" the lookup uses "/a.png" and the result is src="/v/VERSION/a.png?x=1".
    target = target.substr(0, target.find_first_of("?#"));
    out.append(html.substr(at, value - at));
    // A second slash means another host ("//host/x"), which is left alone. Has must come before
    // Find, as it guarantees a non-null result. Links to pages stay plain because Serve refuses a
    // page under the current version.
    if (target.size() > 1 && target[1] != '/' && Has(target) && !Find(target.substr(1))->html) {
      out.append(kVersionedPrefix);
      out.append(version_);
    }
    at = value;
    out.append(html.substr(at, end - at));
    at = end;
  }
  out.append(html.substr(at));
  return out;
}

bool StaticSite::Serve(const Request& req, Response& res) const {
  std::string_view path = req.path;
  if (path.empty() || path.front() != '/') return false;
  bool versioned = false;
  if (path.rfind(kVersionedPrefix, 0) == 0) {
    path.remove_prefix(kVersionedPrefix.size());
    const size_t slash = path.find('/');
    if (slash == std::string_view::npos) return false;
    versioned = path.substr(0, slash) == version_;
    // What remains starts with a slash again: "/v/0123456789ab/css/app.css" is now "/css/app.css".
    // If the version was a different one, versioned is false and the reply gets no-cache.
    path.remove_prefix(slash);
  }
  const File* file = Find(path.substr(1));
  // This is the last exit that returns false; `res` must not be changed before it.
  if (file == nullptr || (file->html && versioned)) return false;

  const bool gzip = !file->gzip.empty() && AcceptsGzip(req.HeaderValue("Accept-Encoding"));
  // The compressed bytes need a tag of their own, so the suffix goes inside the closing quote:
  // "ab" becomes "ab-gz".
  const std::string etag =
      gzip ? file->etag.substr(0, file->etag.size() - 1) + "-gz\"" : file->etag;
  res.SetHeader("ETag", etag);
  res.SetHeader("Last-Modified", file->last_modified);
  res.SetHeader("Cache-Control", versioned ? kImmutable : kRevalidate);
  // Sent with the plain copy too, so that a shared cache keeps the two forms apart whichever it
  // stores first.
  if (!file->gzip.empty()) res.SetHeader("Vary", "Accept-Encoding");
  if (file->html) res.SetHeader("Content-Security-Policy", kPagePolicy);
  // If-None-Match decides when present; If-Modified-Since only without it.
  const std::string_view if_none_match = req.HeaderValue("If-None-Match");
  const std::optional<int64_t> since =
      if_none_match.empty() ? ParseHttpDate(req.HeaderValue("If-Modified-Since")) : std::nullopt;
  // The headers above are set before this test, so a 304 carries them as well. Times compare in
  // whole seconds and equality counts as unchanged; a date that does not parse leaves `since`
  // empty and leads to a 200.
  if ((!if_none_match.empty() && EtagMatches(if_none_match, etag)) ||
      (since && file->modified <= *since)) {
    res.status = 304;
    res.body.clear();
    return true;
  }
  res.status = 200;
  if (gzip) res.SetHeader("Content-Encoding", "gzip");
  res.SetContent(gzip ? file->gzip : file->body, file->type);
  return true;
}

}  // namespace tarn::host::http
