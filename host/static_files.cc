/*
 * Turns a request's URL path into a file under the web root and picks the Content-Type to send
 * with it. ResolveStaticPath first checks the text of the path, then lets the file system resolve
 * links and compares the result with the resolved root. ContentTypeFor looks only at the file's
 * extension and never opens it.
 */
#include "host/static_files.h"

#include <algorithm>
#include <system_error>

namespace tarn::host {

std::optional<std::filesystem::path> ResolveStaticPath(const std::filesystem::path& root,
                                                       std::string_view url_path) {
  if (url_path.empty() || url_path.front() != '/') return std::nullopt;
  std::string relative(url_path.substr(1));
  if (relative.empty()) relative = "index.html";
  if (relative.find('\\') != std::string::npos || relative.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  size_t start = 0;
  // The <= lets a trailing slash yield one last empty segment: for "docs/", start reaches 5, the
  // size, and the path is rejected.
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
  // canonical() fails for a path that does not exist, so a missing file ends here.
  const std::filesystem::path file = std::filesystem::canonical(base / relative, ec);
  if (ec) return std::nullopt;
  // The resolved file must lie inside the resolved root.
  auto [root_end, file_it] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
  if (root_end != base.end()) return std::nullopt;
  if (!std::filesystem::is_regular_file(file, ec) || ec) return std::nullopt;
  return file;
}

std::string ContentTypeFor(const std::filesystem::path& file) {
  // The match is case-sensitive: ".PNG" falls through to application/octet-stream.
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

}  // namespace tarn::host
