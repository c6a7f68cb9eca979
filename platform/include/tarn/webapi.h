// The web API host as a module sees it: the request and response objects a
// handler receives, the handler shape, and the layout of an API table row.
//
// A module is a shared object that exports, with C linkage and default
// visibility, the entry function
//
//   extern "C" TARN_EXPORT const APITableEntry* GetAPITable(void);
//
// The host calls it once after loading the module and reads rows up to the
// first row whose four fields are all zero. The table and the texts it points
// to must stay valid and unchanged while the module is loaded. The host may
// call any handler from several threads at once, each call with its own
// request and response.
#ifndef TARN_WEBAPI_H_
#define TARN_WEBAPI_H_

#include <json/value.h>

#include <cstdint>
#include <string>

#define TARN_EXPORT __attribute__((visibility("default")))

namespace TARN {

// One request as the host hands it to a handler. Owned by the host and valid
// for the whole handler call; a handler keeps no pointer to it afterwards.
class TARN_EXPORT APIRequest {
 public:
  virtual ~APIRequest() = default;

  // True exactly when the request carries the parameter `name`.
  virtual bool HasParam(const std::string& name) const = 0;

  // The value of parameter `name`, of the JSON type the client sent, or
  // `defaultValue` when the request lacks it.
  virtual Json::Value GetParam(const std::string& name, const Json::Value& defaultValue) const = 0;

  // The id of the logged-in user who made the request. The host derives it
  // from its own authentication; no request parameter can choose it.
  virtual unsigned int GetLoginUID() const = 0;
};

// The reply to one request. Owned by the host. A handler calls exactly one of
// the two setters, once; the response copies `data` during the call.
class TARN_EXPORT APIResponse {
 public:
  virtual ~APIResponse() = default;

  virtual void SetSuccess(const Json::Value& data) = 0;
  virtual void SetError(int code, const Json::Value& data) = 0;
};

}  // namespace TARN

extern "C" {

// A handler: serves one request and leaves its result in one reply call.
typedef void (*APIHandler)(TARN::APIRequest*, TARN::APIResponse*);

// One row of a module's API table. The host reads rows directly, so the
// layout is the platform's ordinary layout of these four fields in order.
struct APITableEntry {
  const char* apiName;
  int32_t version;
  const char* methodName;
  APIHandler handler;
};

// The shape of a module's exported entry function.
typedef const APITableEntry* (*GetAPITableFunction)(void);

}  // extern "C"

#endif  // TARN_WEBAPI_H_
