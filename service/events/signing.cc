/*
 * Reads webhook secrets into key bytes and signs message bodies with them. The bytes DecodeSecret
 * returns are what Signature takes as a key; neither function keeps any state.
 */
#include "service/events/signing.h"

#include <sodium.h>

namespace tarn::service::events {
namespace {

constexpr std::string_view kPrefix = "whsec_";
// Counted in decoded bytes, which is 32 characters of base64.
constexpr size_t kShortestKey = 24;

}  // namespace

Result<std::string> DecodeSecret(std::string_view text) {
  // Only the end is trimmed, such as the newline closing a file; a leading space fails the prefix
  // test.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  if (text.substr(0, kPrefix.size()) != kPrefix) {
    return Status::InvalidArgument("a webhook secret is written whsec_ and its base64");
  }
  text.remove_prefix(kPrefix.size());
  // Base64 decodes to fewer bytes than it has characters, so this is room enough; the key is cut
  // to its real length below.
  std::string key(text.size(), '\0');
  size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium can return 0 after stopping at a character it cannot use, so
  // success also needs end to be at the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(key.data()), key.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    // Unpadded secrets are common too.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(key.data()), key.size(), text.data(),
                          text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
        end != text.data() + text.size()) {
      sodium_memzero(key.data(), key.size());
      return Status::InvalidArgument("a webhook secret is not valid base64 after whsec_");
    }
  }
  key.resize(length);
  if (key.size() < kShortestKey) {
    sodium_memzero(key.data(), key.size());
    return Status::InvalidArgument("a webhook secret holds fewer than 24 bytes");
  }
  return key;
}

std::string Signature(const std::vector<std::string>& keys, std::string_view id, int64_t timestamp,
                      std::string_view body) {
  // The same for each key; the body is hashed after it without being copied into one string.
  const std::string head = std::string(id) + '.' + std::to_string(timestamp) + '.';
  std::string header;
  for (const std::string& key : keys) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()),
                                key.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(head.data()),
                                  head.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(body.data()),
                                  body.size());
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_final(&state, mac);
    char encoded[sodium_base64_ENCODED_LEN(crypto_auth_hmacsha256_BYTES,
                                           sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(encoded, sizeof encoded, mac, sizeof mac, sodium_base64_VARIANT_ORIGINAL);
    // Two keys give "v1,<mac> v1,<mac>" in the order of `keys`; no keys give an empty header.
    if (!header.empty()) header += ' ';
    header += "v1,";
    header += encoded;
  }
  return header;
}

}  // namespace tarn::service::events
