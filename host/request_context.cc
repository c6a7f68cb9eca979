/*
 * Settles the id a request goes by: the offered one if it is 1 to 64 letters, digits, dots,
 * underscores or hyphens, else 16 random bytes as 32 hex digits.
 */
#include "host/request_context.h"

#include <sodium.h>

namespace tarn::host {

std::string MakeRequestId(const std::string& offered) {
  bool usable = !offered.empty() && offered.size() <= 64;
  for (char c : offered) {
    if (!usable) break;
    usable = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
             c == '.' || c == '_' || c == '-';
  }
  if (usable) return offered;
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

}  // namespace tarn::host
