/*
 * Chooses between an installed path and the build tree's by where the running binary lies.
 */
#include "host/app/install_paths.h"

#include <filesystem>

namespace tarn::host {

std::string InstalledOr(const std::string& relative, const std::string& build_tree_default) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.parent_path().filename() != "bin") return build_tree_default;
  // For /opt/t/bin/host and share/page this gives /opt/t/share/page.
  const std::filesystem::path candidate = exe.parent_path().parent_path() / relative;
  if (!std::filesystem::exists(candidate, ec)) return build_tree_default;
  return candidate.string();
}

}  // namespace tarn::host
