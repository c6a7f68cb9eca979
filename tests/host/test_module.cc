// Small modules for exercising the host. TEST_MODULE_KIND picks the table:
//   1  good: echo, fail, throw, silent, twice, slow
//   2  a row with a null API name
//   3  a row with a null handler
//   4  the same row twice
//   5  a good table that repeats a row of kind 1
//   6  no GetAPITable at all
#include <json/value.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tarn/webapi.h"

namespace {

// Replies with the parameters it saw and the login user id.
[[maybe_unused]] void Echo(TARN::APIRequest* request, TARN::APIResponse* response) {
  Json::Value data(Json::objectValue);
  for (const char* name : {"uid", "text", "number", "list", "object", "flag", "nothing"}) {
    if (request->HasParam(name)) data["params"][name] = request->GetParam(name, Json::Value());
  }
  data["login_uid"] = request->GetLoginUID();
  response->SetSuccess(data);
}

[[maybe_unused]] void Fail(TARN::APIRequest* request, TARN::APIResponse* response) {
  Json::Value data("echo failed");
  if (request->HasParam("data")) data = request->GetParam("data", Json::Value());
  response->SetError(7777, data);
}

[[maybe_unused]] void Throw(TARN::APIRequest*, TARN::APIResponse*) {
  throw std::runtime_error("test handler exploded with secret-exception-text");
}

// Replies after a while, for requests in flight at a stop.
[[maybe_unused]] void Slow(TARN::APIRequest*, TARN::APIResponse* response) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  response->SetSuccess(Json::Value("slow reply"));
}

[[maybe_unused]] void Silent(TARN::APIRequest*, TARN::APIResponse*) {}

[[maybe_unused]] void Twice(TARN::APIRequest*, TARN::APIResponse* response) {
  response->SetSuccess(Json::Value("first"));
  response->SetError(7778, Json::Value("second"));
}

}  // namespace

#if TEST_MODULE_KIND != 6
extern "C" TARN_EXPORT const APITableEntry* GetAPITable(void) {
  static const APITableEntry kTable[] = {
#if TEST_MODULE_KIND == 1
    {"Test.Echo", 1, "echo", Echo},
    {"Test.Echo", 1, "fail", Fail},
    {"Test.Echo", 2, "echo", Echo},
    {"Test.Faulty", 1, "throw", Throw},
    {"Test.Faulty", 1, "silent", Silent},
    {"Test.Faulty", 1, "twice", Twice},
    {"Test.Faulty", 1, "slow", Slow},
#elif TEST_MODULE_KIND == 2
    {"Test.Echo", 1, "echo", Echo},
    {nullptr, 1, "echo", Echo},
#elif TEST_MODULE_KIND == 3
    {"Test.Echo", 1, "echo", nullptr},
#elif TEST_MODULE_KIND == 4
    {"Test.Echo", 1, "echo", Echo},
    {"Test.Echo", 1, "echo", Echo},
#elif TEST_MODULE_KIND == 5
    {"Test.Other", 1, "echo", Echo},
    {"Test.Faulty", 1, "throw", Throw},
#endif
    {nullptr, 0, nullptr, nullptr},
  };
  return kTable;
}
#else
extern "C" {
TARN_EXPORT int NotAnApiTable = 0;
}
#endif
