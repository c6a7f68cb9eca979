/*
 * Loads a module for the tests and reads back what its handlers replied. The constructor opens the
 * library, finds its entry function and copies the table rows, which Find then searches; a module
 * that cannot be used ends the whole test program.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/fake_host.h"
#include "tests/support/module_under_test.h"

namespace tarn::testing {

const FakeResponse::Reply& FakeResponse::only() const {
  // Static, so that the returned reference stays valid when there is no reply to refer to.
  static const Reply kNone{false, -1, Json::Value("no reply")};
  EXPECT_EQ(replies.size(), 1u) << "a handler must make exactly one reply";
  return replies.empty() ? kNone : replies.front();
}

ModuleUnderTest::ModuleUnderTest(const std::string& path)
    : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)), entry_(nullptr) {
  if (handle_ == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    std::abort();
  }
  entry_ = reinterpret_cast<GetAPITableFunction>(dlsym(handle_, "GetAPITable"));
  if (entry_ == nullptr) {
    std::fprintf(stderr, "%s has no GetAPITable\n", path.c_str());
    std::abort();
  }
  // The table has no length: it ends at the row whose four fields are all zero, so a partly filled
  // row is still copied.
  for (const APITableEntry* row = entry_();
       row->apiName || row->version || row->methodName || row->handler; ++row) {
    rows_.push_back(*row);
  }
}

ModuleUnderTest::~ModuleUnderTest() { dlclose(handle_); }

APIHandler ModuleUnderTest::Find(const std::string& api, int version,
                                 const std::string& method) const {
  for (const APITableEntry& row : rows_) {
    if (api == row.apiName && version == row.version && method == row.methodName) {
      return row.handler;
    }
  }
  return nullptr;
}

void* ModuleUnderTest::Symbol(const char* name) const { return dlsym(handle_, name); }

const ModuleUnderTest& Module() {
  static const ModuleUnderTest module;
  return module;
}

}  // namespace tarn::testing
