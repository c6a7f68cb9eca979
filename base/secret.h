// Secrets held in strings are zeroed once used, with libsodium's
// sodium_memzero, which the compiler may not drop as a dead store.
#ifndef TARN_BASE_SECRET_H_
#define TARN_BASE_SECRET_H_

#include <sodium.h>

#include <string>

namespace tarn {

inline void Wipe(std::string& secret) { sodium_memzero(secret.data(), secret.size()); }

}  // namespace tarn

#endif  // TARN_BASE_SECRET_H_
