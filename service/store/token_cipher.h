// Encryption of stored tokens: the service's master keys (several while one
// is being rotated out), keys derived from them, and authenticated
// encryption of single values bound to their owner.
#ifndef TARN_SERVICE_STORE_TOKEN_CIPHER_H_
#define TARN_SERVICE_STORE_TOKEN_CIPHER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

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

  // An independent key for one purpose: `context` is exactly 8 characters.
  SecretKey Derive(uint64_t id, const char context[8]) const;

  const unsigned char* data() const { return bytes_; }
  // For filling a key that is being made.
  unsigned char* mutable_data() { return bytes_; }

  // A short public name of this key: 8 hex digits of a keyed hash, so a
  // record can say which key sealed it without revealing anything of it.
  std::string Id() const;

 private:
  unsigned char bytes_[kSize];
};

// The master keys, oldest first: the newest seals, every one opens. Never
// empty. Movable, not copyable; immutable once loaded, so thread-safe.
class KeyRing {
 public:
  // When the environment variable `key_env` is set (and not empty) it holds
  // the keys, each exactly 64 hex digits, separated by commas, spaces or
  // newlines. Otherwise they are read from `key_file`, which grants no
  // access to group or others and holds either exactly kSize raw bytes (one
  // key) or one key of 64 hex digits per line (the last line's newline is
  // optional). When the file is absent it is created with mode 0600 and one
  // fresh random key. No key may appear twice. Failed naming the setting at
  // fault when they do not load; the message never contains key material.
  static Result<KeyRing> Load(const std::string& key_file, const std::string& key_env);

  // Writes `key_file` anew with its keys (raw or hex) followed by a fresh
  // random key, in the hex form, replacing the file atomically. Returns the
  // new key's id; Failed naming the file when it cannot be.
  static Result<std::string> AddKeyToFile(const std::string& key_file);

  KeyRing(KeyRing&&) = default;
  KeyRing(const KeyRing&) = delete;
  KeyRing& operator=(const KeyRing&) = delete;
  KeyRing& operator=(KeyRing&&) = default;

  const SecretKey& newest() const { return keys_.back(); }
  const std::vector<SecretKey>& keys() const { return keys_; }

 private:
  KeyRing() = default;
  std::vector<SecretKey> keys_;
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

#endif  // TARN_SERVICE_STORE_TOKEN_CIPHER_H_
