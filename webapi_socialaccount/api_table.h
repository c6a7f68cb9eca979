// The module's face to the web API host: the API table and its entry
// function, both exported with C linkage under their plain names.
#ifndef TARN_WEBAPI_SOCIALACCOUNT_API_TABLE_H_
#define TARN_WEBAPI_SOCIALACCOUNT_API_TABLE_H_

#include "tarn/webapi.h"

extern "C" {

// The seven methods of the module followed by the all-zero end row. Constant
// static data: valid, unchanged and at the same address while the module is
// loaded.
TARN_EXPORT extern const APITableEntry gTable[8];

// Returns gTable; the same pointer on every call.
TARN_EXPORT const APITableEntry* GetAPITable(void);

}  // extern "C"

#endif  // TARN_WEBAPI_SOCIALACCOUNT_API_TABLE_H_
