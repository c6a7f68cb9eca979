// Bytes as text, over libsodium: lower-case hex, and unpadded URL-safe
// base64 (RFC 4648 section 5), as tokens, ids, keys and PKCE values are
// written.
#ifndef TARN_BASE_ENCODING_H_
#define TARN_BASE_ENCODING_H_

#include <sodium.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tarn {

inline std::string Hex(const unsigned char* bytes, size_t size) {
  std::string out(2 * size + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, size);
  out.resize(2 * size);  // the terminating NUL
  return out;
}

inline std::string Hex(std::string_view bytes) {
  return Hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

inline std::string Base64Url(const unsigned char* bytes, size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline std::string Base64Url(std::string_view bytes) {
  return Base64Url(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace tarn

#endif  // TARN_BASE_ENCODING_H_
