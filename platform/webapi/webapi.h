// The host contract under its older in-tree name; new code includes
// "tarn/webapi.h", the name it is installed under.
#ifndef TARN_PLATFORM_WEBAPI_WEBAPI_H_
#define TARN_PLATFORM_WEBAPI_WEBAPI_H_

#include "tarn/webapi.h"

#endif  // TARN_PLATFORM_WEBAPI_WEBAPI_H_
