// Where an installed host finds what it ships: the module, the web page and
// the sandbox's demo accounts, relative to its installation prefix (the
// folder above the bin/ that holds the running binary). A host run from the
// build tree finds none of them there and uses the build tree's own.
#ifndef TARN_HOST_APP_INSTALL_PATHS_H_
#define TARN_HOST_APP_INSTALL_PATHS_H_

#include <string>

namespace tarn::host {

// PREFIX/`relative` when the running binary is PREFIX/bin/NAME and that path
// exists; otherwise `build_tree_default`.
std::string InstalledOr(const std::string& relative, const std::string& build_tree_default);

}  // namespace tarn::host

#endif  // TARN_HOST_APP_INSTALL_PATHS_H_
