/*
 * Loads or creates the 32-byte master key, derives subkeys from it, and encrypts single values
 * with them. Load prefers the environment variable, then an existing key file, and creates the
 * file only when none is there. The key it returns feeds Derive, and a key moved into a
 * TokenCipher is what Seal and Open use. Load is also where libsodium gets initialised, so it
 * comes first. Key setup reports failure by throwing, while a value that does not open is an
 * ordinary nullopt.
 */
#include "service/token_cipher.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tarn::service {
namespace {

// Throwing unwinds the caller, so open descriptors are closed and a half-filled SecretKey is
// wiped.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

// Closes a descriptor on every path.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now; false when close reports an error (a failed write-back).
  bool Close() {
    int fd = fd_;
    // Cleared before closing so the destructor cannot close the same number again, which by then
    // may belong to another file.
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool ReadExactly(int fd, unsigned char* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before `size` bytes arrived, which counts as failure just like an
    // error.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteExactly(int fd, const unsigned char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Creates `path` holding a fresh key. The key is written and synced under a
// temporary name first and then linked into place, so a crash never leaves a
// partial key file, and of several processes starting at once exactly one
// creates it. False when the file exists already; the caller reads it then.
bool CreateKeyFile(const std::string& path, unsigned char* key) {
  // The temporary file sits beside the target because a hard link cannot cross file systems.
  std::string temporary = path + ".new-XXXXXX";
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));  // mode 0600
  if (fd.get() < 0) Fail("key_file: cannot create " + path + ": " + std::strerror(errno));
  randombytes_buf(key, SecretKey::kSize);
  bool written = WriteExactly(fd.get(), key, SecretKey::kSize) && ::fsync(fd.get()) == 0;
  if (!fd.Close()) written = false;
  // Unlike rename, link never replaces an existing file: it fails with EEXIST, which is how a
  // losing process learns that another key is already in place.
  int linked = written ? ::link(temporary.c_str(), path.c_str()) : -1;
  // Kept before unlink, which may overwrite errno.
  int saved = errno;
  ::unlink(temporary.c_str());
  if (!written) Fail("key_file: cannot write " + path + ": " + std::strerror(saved));
  if (linked != 0) {
    // `key` now holds the losing random key; Load overwrites it by calling ReadKeyFile.
    if (saved == EEXIST) return false;
    Fail("key_file: cannot create " + path + ": " + std::strerror(saved));
  }
  // The new name becomes durable through a sync of its directory: "keys/master" gives "keys/", a
  // bare "master" gives ".". This sync is best effort, its result is ignored.
  std::string folder =
      path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return true;
}

void ReadKeyFile(const std::string& path, unsigned char* key) {
  // O_NOFOLLOW refuses a symbolic link as the last path component. The checks below use the open
  // descriptor, so they describe the very file that is read.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) Fail("key_file: cannot open " + path + ": " + std::strerror(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) Fail("key_file: cannot inspect " + path);
  if (!S_ISREG(st.st_mode)) Fail("key_file: " + path + " is not a regular file");
  // Mode 0640, for example, leaves the group read bit set here and is refused.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    Fail("key_file: " + path + " is accessible to group or others; it must be mode 0600");
  }
  if (st.st_size != static_cast<off_t>(SecretKey::kSize)) {
    Fail("key_file: " + path + " must hold exactly " + std::to_string(SecretKey::kSize) + " bytes");
  }
  if (!ReadExactly(fd.get(), key, SecretKey::kSize)) Fail("key_file: cannot read " + path);
}

// Takes exactly 8 bytes, with no terminator needed; a shorter context would be read past its end.
std::string ContextText(const char context[8]) { return std::string(context, 8); }

}  // namespace

SecretKey::SecretKey() { sodium_memzero(bytes_, kSize); }

SecretKey::~SecretKey() { sodium_memzero(bytes_, kSize); }

SecretKey::SecretKey(SecretKey&& other) noexcept {
  std::memcpy(bytes_, other.bytes_, kSize);
  sodium_memzero(other.bytes_, kSize);
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  // Without this test a self-move would wipe the only copy of the key.
  if (this != &other) {
    std::memcpy(bytes_, other.bytes_, kSize);
    sodium_memzero(other.bytes_, kSize);
  }
  return *this;
}

SecretKey SecretKey::Load(const std::string& key_file, const std::string& key_env) {
  if (sodium_init() < 0) Fail("libsodium cannot be initialised");
  SecretKey key;
  const char* from_env = key_env.empty() ? nullptr : std::getenv(key_env.c_str());
  if (from_env != nullptr && *from_env != '\0') {
    size_t length = 0;
    const char* end = nullptr;
    size_t hex_length = std::strlen(from_env);
    // Given an end pointer, sodium_hex2bin succeeds even when it stops at a non-hex character, so
    // the decoded length and the end position are checked too.
    if (hex_length != 2 * kSize ||
        sodium_hex2bin(key.bytes_, kSize, from_env, hex_length, nullptr, &length, &end) != 0 ||
        length != kSize || end != from_env + hex_length) {
      Fail("key_env: " + key_env + " must hold exactly " + std::to_string(2 * kSize) +
           " hex digits");
    }
    return key;
  }
  if (key_file.empty()) Fail("key_file: no key file configured and " + key_env + " is not set");
  struct stat st;
  // lstat sees a dangling link as present, so no key is created for it. Errors other than ENOENT
  // also lead to ReadKeyFile, which reports them.
  bool absent = ::lstat(key_file.c_str(), &st) != 0 && errno == ENOENT;
  if (!absent || !CreateKeyFile(key_file, key.bytes_)) ReadKeyFile(key_file, key.bytes_);
  return key;
}

SecretKey SecretKey::Derive(uint64_t id, const char context[8]) const {
  SecretKey sub;
  std::string ctx = ContextText(context);
  // Deterministic: the same master key, id and context give the same subkey, so values sealed
  // before a restart still open.
  crypto_kdf_derive_from_key(sub.bytes_, kSize, id, ctx.c_str(), bytes_);
  return sub;
}

// libsodium takes keys as bare pointers without a length, so a size mismatch must stop the build.
static_assert(SecretKey::kSize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(SecretKey::kSize == crypto_kdf_KEYBYTES);

std::string TokenCipher::Seal(std::string_view plaintext, std::string_view associated) const {
  constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  constexpr size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
  // A 100-byte token takes 24 + 100 + 16 = 140 bytes.
  std::string sealed(kNonce + plaintext.size() + kTag, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  randombytes_buf(out, kNonce);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out + kNonce, &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
      plaintext.size(), reinterpret_cast<const unsigned char*>(associated.data()),
      associated.size(), nullptr, out, key_.data());
  // `written` counts ciphertext and tag but not the nonce in front.
  sealed.resize(kNonce + written);
  return sealed;
}

std::optional<std::string> TokenCipher::Open(std::string_view sealed,
                                             std::string_view associated) const {
  constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  constexpr size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
  // Keeps the subtraction below from wrapping around. Exactly 40 bytes is valid: a sealed empty
  // string, which opens to "" rather than nullopt.
  if (sealed.size() < kNonce + kTag) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string plain(sealed.size() - kNonce - kTag, '\0');
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &written, nullptr, in + kNonce,
          sealed.size() - kNonce, reinterpret_cast<const unsigned char*>(associated.data()),
          associated.size(), in, key_.data()) != 0) {
    return std::nullopt;
  }
  plain.resize(written);
  return plain;
}

}  // namespace tarn::service
