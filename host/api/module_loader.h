// The modules a host serves: loaded by path, their API tables read up to the
// all-zero end row, every (API name, version, method) mapped to its handler.
#ifndef TARN_HOST_API_MODULE_LOADER_H_
#define TARN_HOST_API_MODULE_LOADER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/status.h"
#include "tarn/webapi.h"

namespace tarn::host {

// One served method, for listing.
struct ServedMethod {
  std::string api;
  int32_t version;
  std::string method;
  std::string module;  // path of the module that serves it
};

// Owns the loaded modules; unloads them when destroyed. Not copyable. After
// loading, lookups are read-only and safe from many threads at once.
class ModuleSet {
 public:
  // Upper bound on rows read from one table before its end row.
  static constexpr size_t kMaxRows = 4096;

  ModuleSet() = default;
  ~ModuleSet();
  ModuleSet(const ModuleSet&) = delete;
  ModuleSet& operator=(const ModuleSet&) = delete;

  // Loads the module at `path` and adds its rows. On failure adds nothing,
  // leaves the set as it was, and returns InvalidArgument naming the module
  // and the fault: it cannot be loaded, it lacks GetAPITable, its table is
  // null, a row before the end row has a null or empty name or a null
  // handler, the end row is missing within kMaxRows, or a row repeats one
  // already served (by this module or an earlier one).
  Status Load(const std::string& path);

  enum class Miss { kNone, kUnknownApi, kUnknownMethod, kUnknownVersion };

  // The handler for (api, version, method); on null, `*miss` tells which
  // part matched nothing.
  APIHandler Find(const std::string& api, int32_t version, const std::string& method,
                  Miss* miss) const;

  // Everything served, ordered by API, method, version.
  std::vector<ServedMethod> List() const;

 private:
  struct Handle {
    void* dl = nullptr;
    std::string path;
  };
  using Key = std::tuple<std::string, std::string, int32_t>;  // api, method, version
  struct Row {
    APIHandler handler;
    size_t module;
  };

  std::vector<Handle> modules_;
  std::map<Key, Row, std::less<>> rows_;
};

}  // namespace tarn::host

#endif  // TARN_HOST_API_MODULE_LOADER_H_
