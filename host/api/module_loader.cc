/*
 * Opens modules as shared objects and maps each API, method and version in their tables to a
 * handler. Load checks a whole table before it changes the set, so a refused module is closed and
 * leaves nothing behind. An accepted one stays open until the set is destroyed, because the rows
 * point into its code.
 */
#include "host/api/module_loader.h"

#include <dlfcn.h>

#include <set>
#include <string_view>

namespace tarn::host {
namespace {

// A row with only some fields empty does not end the table; the checks in Load refuse it.
bool IsEndRow(const APITableEntry& row) {
  return row.apiName == nullptr && row.version == 0 && row.methodName == nullptr &&
         row.handler == nullptr;
}

// Runs before Load's null checks, so it must cope with null names.
std::string RowName(const APITableEntry& row) {
  return std::string(row.apiName ? row.apiName : "(null)") + " version " +
         std::to_string(row.version) + " " + (row.methodName ? row.methodName : "(null)");
}

}  // namespace

// The rows go first, so none outlives the code its handler points to.
ModuleSet::~ModuleSet() {
  rows_.clear();
  for (Handle& module : modules_) dlclose(module.dl);
}

Status ModuleSet::Load(const std::string& path) {
  auto fail = [&path](const std::string& fault) {
    return Status::InvalidArgument("module " + path + " refused: " + fault);
  };
  // Clears any older error, so the text read below belongs to this dlopen.
  dlerror();
  void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl == nullptr) {
    const char* why = dlerror();
    return fail(std::string("cannot be loaded: ") + (why ? why : "unknown reason"));
  }
  // Closes the module again on every refusal below.
  std::unique_ptr<void, int (*)(void*)> guard(dl, dlclose);

  auto entry = reinterpret_cast<GetAPITableFunction>(dlsym(dl, "GetAPITable"));
  if (entry == nullptr) return fail("it does not export GetAPITable");
  const APITableEntry* table = entry();
  if (table == nullptr) return fail("GetAPITable returned no table");

  // The place this module takes in modules_ once it is pushed below.
  const size_t index = modules_.size();
  std::vector<std::pair<Key, Row>> added;
  std::set<Key> seen;
  for (size_t i = 0;; ++i) {
    // Tested before the row is read, so the end row itself must lie below index kMaxRows.
    if (i == kMaxRows) {
      return fail("its table has no end row within " + std::to_string(kMaxRows) + " rows");
    }
    const APITableEntry& row = table[i];
    if (IsEndRow(row)) break;
    const std::string where = "table row " + std::to_string(i) + " (" + RowName(row) + ")";
    if (row.apiName == nullptr || row.apiName[0] == '\0') {
      return fail(where + " has no API name");
    }
    if (row.methodName == nullptr || row.methodName[0] == '\0') {
      return fail(where + " has no method name");
    }
    if (row.handler == nullptr) return fail(where + " has no handler");
    Key key{row.apiName, row.methodName, row.version};
    if (!seen.insert(key).second) return fail(where + " repeats an earlier row");
    if (auto it = rows_.find(key); it != rows_.end()) {
      return fail(where + " is already served by module " + modules_[it->second.module].path);
    }
    added.push_back({std::move(key), Row{row.handler, index}});
  }

  // From here the destructor closes the module, no longer the guard.
  modules_.push_back(Handle{guard.release(), path});
  for (auto& [key, row] : added) rows_.emplace(std::move(key), row);
  return Status::Ok();
}

APIHandler ModuleSet::Find(const std::string& api, int32_t version, const std::string& method,
                           Miss* miss) const {
  using View = std::tuple<std::string_view, std::string_view, int32_t>;
  if (auto it = rows_.find(View{api, method, version}); it != rows_.end()) {
    *miss = Miss::kNone;
    return it->second.handler;
  }
  // Keys order by API, then method, then version: the first key not below
  // (api, method, INT32_MIN) tells how much of the call matched.
  auto it = rows_.lower_bound(View{api, method, INT32_MIN});
  if (it != rows_.end() && std::get<0>(it->first) == api && std::get<1>(it->first) == method) {
    *miss = Miss::kUnknownVersion;
  } else {
    // An empty method sorts first, so this finds the API's first row. With only (a, get, 2)
    // loaded, version 1 of get is an unknown version, put an unknown method, and API b unknown.
    it = rows_.lower_bound(View{api, std::string_view(), INT32_MIN});
    *miss = (it != rows_.end() && std::get<0>(it->first) == api) ? Miss::kUnknownMethod
                                                                 : Miss::kUnknownApi;
  }
  return nullptr;
}

std::vector<ServedMethod> ModuleSet::List() const {
  std::vector<ServedMethod> out;
  out.reserve(rows_.size());
  for (const auto& [key, row] : rows_) {
    // The key holds the method before the version, the result the other way round.
    out.push_back(
        {std::get<0>(key), std::get<2>(key), std::get<1>(key), modules_[row.module].path});
  }
  return out;
}

}  // namespace tarn::host
