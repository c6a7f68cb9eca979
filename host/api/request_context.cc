#include "host/api/request_context.h"

#include <sodium.h>

#include <cstdint>
#include <cstring>

#include "base/encoding.h"

namespace tarn::host {
namespace {

// Fresh random bytes for request ids without a system call per id: a
// ChaCha20 stream per thread, keyed once from the system's generator, each
// id from its own nonce.
void RandomIdBytes(unsigned char* out, size_t size) {
  struct Stream {
    Stream() { randombytes_buf(key, sizeof key); }
    ~Stream() { sodium_memzero(key, sizeof key); }
    unsigned char key[crypto_stream_chacha20_KEYBYTES];
    uint64_t counter = 0;
  };
  thread_local Stream stream;
  unsigned char nonce[crypto_stream_chacha20_NONCEBYTES] = {};
  static_assert(sizeof nonce >= sizeof stream.counter);
  std::memcpy(nonce, &stream.counter, sizeof stream.counter);
  ++stream.counter;
  crypto_stream_chacha20(out, size, nonce, stream.key);
}

}  // namespace

std::string MakeRequestId(const std::string& offered) {
  bool usable = !offered.empty() && offered.size() <= 64;
  for (char c : offered) {
    if (!usable) break;
    usable = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
             c == '.' || c == '_' || c == '-';
  }
  if (usable) return offered;
  unsigned char bytes[16];
  RandomIdBytes(bytes, sizeof bytes);
  return Hex(bytes, sizeof bytes);
}

}  // namespace tarn::host
