// The static web page: files under one web root folder, never outside it.
#ifndef TARN_HOST_STATIC_FILES_H_
#define TARN_HOST_STATIC_FILES_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::host {

// The regular file that URL path `url_path` (already percent-decoded) names
// under `root`: "/" is index.html. Empty when the path has an empty, "." or
// ".." segment, a backslash or NUL, or resolves (through links too) outside
// the root, or names no regular file.
std::optional<std::filesystem::path> ResolveStaticPath(const std::filesystem::path& root,
                                                       std::string_view url_path);

// The Content-Type for a file, by its extension.
std::string ContentTypeFor(const std::filesystem::path& file);

}  // namespace tarn::host

#endif  // TARN_HOST_STATIC_FILES_H_
