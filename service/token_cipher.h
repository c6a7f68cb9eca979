// Encryption of stored tokens: the service's master key, keys derived from it,
// and authenticated encryption of single values bound to their owner.
#ifndef TARN_SERVICE_TOKEN_CIPHER_H_
#define TARN_SERVICE_TOKEN_CIPHER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::service {

// A 32-byte secret key, wiped from memory when destroyed. Movable, not
// copyable, so a key has one owner.
class SecretKey {
 public:
  static constexpr size_t kSize = 32;

  SecretKey();  // all zero
  ~SecretKey();
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;

  // The master key. When the environment variable `key_env` is set (and not
  // empty) it must hold exactly 64 hex digits. Otherwise the key is read from
  // `key_file`, which must hold exactly kSize bytes and grant no access to
  // group or others; when the file is absent it is created with mode 0600 and
  // a fresh random key. Throws std::runtime_error naming the setting at fault;
  // the message never contains key material.
  static SecretKey Load(const std::string& key_file, const std::string& key_env);

  // An independent key for one purpose: `context` is exactly 8 characters.
  SecretKey Derive(uint64_t id, const char context[8]) const;

  const unsigned char* data() const { return bytes_; }

 private:
  unsigned char bytes_[kSize];
};

// Seals and opens single values with XChaCha20-Poly1305 (IETF), a fresh
// random nonce per value. `associated` is authenticated but not stored: a
// value opens only with the same associated data it was sealed with.
// Thread-safe (immutable after construction).
class TokenCipher {
 public:
  explicit TokenCipher(SecretKey key) : key_(std::move(key)) {}
  TokenCipher(const TokenCipher&) = delete;
  TokenCipher& operator=(const TokenCipher&) = delete;

  // nonce || ciphertext || tag.
  std::string Seal(std::string_view plaintext, std::string_view associated) const;
  // The plaintext, or nullopt when `sealed` is damaged, was sealed under
  // another key or with other associated data.
  std::optional<std::string> Open(std::string_view sealed, std::string_view associated) const;

 private:
  SecretKey key_;
};

}  // namespace tarn::service

#endif  // TARN_SERVICE_TOKEN_CIPHER_H_
