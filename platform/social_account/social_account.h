// The social-account contract under its older in-tree name; new code
// includes "tarn/social_account.h", the name it is installed under.
#ifndef TARN_PLATFORM_SOCIAL_ACCOUNT_SOCIAL_ACCOUNT_H_
#define TARN_PLATFORM_SOCIAL_ACCOUNT_SOCIAL_ACCOUNT_H_

#include "tarn/social_account.h"

#endif  // TARN_PLATFORM_SOCIAL_ACCOUNT_SOCIAL_ACCOUNT_H_
