// The web root: which URL paths reach which files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/static_files.h"
#include "tests/host/host_process.h"

namespace tarn::host {
namespace {

TEST(HostStaticFiles, ServesOnlyFilesInsideTheRoot) {
  tarn::host_test::TempDir dir;
  const std::filesystem::path root = dir.path() + "/web";
  std::filesystem::create_directories(root / "css");
  std::ofstream(root / "index.html") << "<html></html>";
  std::ofstream(root / "css" / "site.css") << "body{}";
  std::ofstream(dir.path() + "/secret.txt") << "secret";
  std::filesystem::create_symlink(dir.path() + "/secret.txt", root / "link.txt");
  std::filesystem::create_directory_symlink(dir.path(), root / "up");

  const std::filesystem::path base = std::filesystem::canonical(root);
  EXPECT_EQ(ResolveStaticPath(root, "/"), base / "index.html");
  EXPECT_EQ(ResolveStaticPath(root, "/index.html"), base / "index.html");
  EXPECT_EQ(ResolveStaticPath(root, "/css/site.css"), base / "css" / "site.css");
  for (const char* refused :
       {"", "index.html", "/../secret.txt", "/css/../index.html", "/./index.html", "//index.html",
        "/css/", "/css", "/link.txt", "/up/secret.txt", "/css\\..\\index.html", "/missing.html"}) {
    EXPECT_FALSE(ResolveStaticPath(root, refused).has_value()) << refused;
  }
  EXPECT_FALSE(ResolveStaticPath(root, std::string_view("/index.html\0x", 13)).has_value());
  EXPECT_FALSE(ResolveStaticPath(dir.path() + "/none", "/").has_value());

  EXPECT_EQ(ContentTypeFor("a/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeFor("blob"), "application/octet-stream");
}

}  // namespace
}  // namespace tarn::host
