// The built module, loaded the way a host loads it: dlopen, GetAPITable by
// name, rows up to the all-zero end row.
#ifndef TARN_TESTS_SUPPORT_MODULE_UNDER_TEST_H_
#define TARN_TESTS_SUPPORT_MODULE_UNDER_TEST_H_

#include <string>
#include <vector>

#include "tarn/webapi.h"

namespace tarn::testing {

class ModuleUnderTest {
 public:
  // Loads the module at `path` (default: the one this build produced).
  // Aborts the test program when it cannot be loaded.
  explicit ModuleUnderTest(const std::string& path = TARN_MODULE_PATH);
  ~ModuleUnderTest();
  ModuleUnderTest(const ModuleUnderTest&) = delete;
  ModuleUnderTest& operator=(const ModuleUnderTest&) = delete;

  GetAPITableFunction entry() const { return entry_; }
  // The rows before the end row.
  const std::vector<APITableEntry>& rows() const { return rows_; }
  // The handler serving (api, version, method), or null.
  APIHandler Find(const std::string& api, int version, const std::string& method) const;
  // A symbol of the module by name, or null.
  void* Symbol(const char* name) const;

 private:
  void* handle_;
  GetAPITableFunction entry_;
  std::vector<APITableEntry> rows_;
};

// One process-wide instance, loaded on first use.
const ModuleUnderTest& Module();

}  // namespace tarn::testing

#endif  // TARN_TESTS_SUPPORT_MODULE_UNDER_TEST_H_
