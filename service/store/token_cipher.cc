/*
 * Loads master keys from an environment variable or a private key file, derives subkeys, and seals
 * and opens text with authenticated encryption. Load prefers the variable, else reads the file,
 * creating it with one fresh key when absent; AddKeyToFile rewrites the file with one more key at
 * the end. The newest key stands last in both sources, so the order must be kept. Key files are
 * written under a temporary name, synced, then put in place, so readers meet a complete file.
 */
#include "service/store/token_cipher.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/encoding.h"
#include "base/secret.h"

namespace tarn::service {
namespace {

// What stops the keys from loading, naming the setting at fault.
Status Fail(const std::string& what) { return Status::Failed(what); }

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
    // Forgotten before the close, so the destructor cannot close the same number again after the
    // system has given it to another file.
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// read may return fewer bytes than asked, so the loop goes on from `done`; an end of file before
// `size` bytes is a failure.
bool ReadExactly(int fd, unsigned char* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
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

// Makes a name just linked or renamed into the folder of `path` durable.
void SyncFolderOf(const std::string& path) {
  // The slash is kept, so "/master" gives "/" rather than an empty name; a bare "master" gives
  // ".".
  std::string folder =
      path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

// Creates `path` holding a fresh key. The key is written and synced under a
// temporary name first and then linked into place, so a crash never leaves a
// partial key file, and of several processes starting at once exactly one
// creates it. False when the file exists already; the caller reads it then.
Result<bool> CreateKeyFile(const std::string& path, unsigned char* key) {
  // In the same folder as `path`, since a hard link cannot cross file systems.
  std::string temporary = path + ".new-XXXXXX";
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));  // mode 0600
  if (fd.get() < 0) return Fail("key_file: cannot create " + path + ": " + std::strerror(errno));
  randombytes_buf(key, SecretKey::kSize);
  bool written = WriteExactly(fd.get(), key, SecretKey::kSize) && ::fsync(fd.get()) == 0;
  if (!fd.Close()) written = false;
  // link fails with EEXIST when the name is taken, where rename would replace a key that another
  // process may already be using.
  int linked = written ? ::link(temporary.c_str(), path.c_str()) : -1;
  int saved = errno;
  ::unlink(temporary.c_str());
  if (!written) return Fail("key_file: cannot write " + path + ": " + std::strerror(saved));
  if (linked != 0) {
    // Another process got there first; `key` now holds random bytes that belong to no file and
    // must not be used.
    if (saved == EEXIST) return false;
    return Fail("key_file: cannot create " + path + ": " + std::strerror(saved));
  }
  SyncFolderOf(path);
  return true;
}

// Longest key file read: a few hundred keys of 64 hex digits and a newline.
constexpr off_t kMaxKeyFileBytes = 64 * 1024;

// 64 hex digits into a key; false when `hex` is anything else.
bool HexKey(std::string_view hex, unsigned char* key) {
  size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium_hex2bin stops at the first non-hex character and still returns 0,
  // so the length and end checks are what refuse 62 digits followed by "zz".
  return hex.size() == 2 * SecretKey::kSize &&
         sodium_hex2bin(key, SecretKey::kSize, hex.data(), hex.size(), nullptr, &length, &end) ==
             0 &&
         length == SecretKey::kSize && end == hex.data() + hex.size();
}

// The lines of `text`, its last newline optional.
std::vector<std::string_view> KeyLines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Only one newline is dropped: a text ending in two leaves an empty last line, which HexKey then
  // refuses.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  while (true) {
    size_t newline = text.find('\n');
    lines.push_back(text.substr(0, newline));
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return lines;
}

// The contents of an existing key file, checked to be private.
Result<std::string> ReadKeyFileText(const std::string& path) {
  // A symbolic link as the last part of the path is refused. The checks below use fstat on this
  // descriptor, so they concern the very file that is read.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return Fail("key_file: cannot open " + path + ": " + std::strerror(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail("key_file: cannot inspect " + path);
  if (!S_ISREG(st.st_mode)) return Fail("key_file: " + path + " is not a regular file");
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return Fail("key_file: " + path + " is accessible to group or others; it must be mode 0600");
  }
  if (st.st_size <= 0 || st.st_size > kMaxKeyFileBytes) {
    return Fail("key_file: " + path + " must hold a key: " + std::to_string(SecretKey::kSize) +
                " raw bytes, or 64 hex digits per line");
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  if (!ReadExactly(fd.get(), reinterpret_cast<unsigned char*>(text.data()), text.size())) {
    return Fail("key_file: cannot read " + path);
  }
  return text;
}

// `context` need not end in a zero byte, but exactly 8 bytes are read from it, so a shorter array
// must not be passed.
std::string ContextText(const char context[8]) { return std::string(context, 8); }

}  // namespace

SecretKey::SecretKey() { sodium_memzero(bytes_, kSize); }

// sodium_memzero rather than memset, which a compiler may drop for memory about to die.
SecretKey::~SecretKey() { sodium_memzero(bytes_, kSize); }

// The source is left all zero, so a move does not leave a second copy of the key behind.
SecretKey::SecretKey(SecretKey&& other) noexcept {
  std::memcpy(bytes_, other.bytes_, kSize);
  sodium_memzero(other.bytes_, kSize);
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  // Without this test a self-move would zero the only copy.
  if (this != &other) {
    std::memcpy(bytes_, other.bytes_, kSize);
    sodium_memzero(other.bytes_, kSize);
  }
  return *this;
}

// A hash of a fixed label, keyed with the key itself, so messages can name a key without showing
// it. Four bytes give 8 hex digits; changing the label changes the id of every existing key.
std::string SecretKey::Id() const {
  static const char kLabel[] = "tarn token key id";
  unsigned char digest[4];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(kLabel),
                     sizeof kLabel - 1, bytes_, kSize);
  return Hex(digest, sizeof digest);
}

namespace {

// Adds the keys of `lines` to `keys`; false when a line is not a key.
bool AddHexKeys(const std::vector<std::string_view>& lines, std::vector<SecretKey>* keys) {
  for (std::string_view line : lines) {
    SecretKey key;
    if (!HexKey(line, key.mutable_data())) return false;
    keys->push_back(std::move(key));
  }
  return true;
}

// Compares whole keys, not ids, since two different keys could share a 4-byte id.
Status CheckDistinct(const std::vector<SecretKey>& keys, const std::string& setting) {
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t j = i + 1; j < keys.size(); ++j) {
      if (sodium_memcmp(keys[i].data(), keys[j].data(), SecretKey::kSize) == 0) {
        return Fail(setting + ": key " + keys[i].Id() + " appears twice");
      }
    }
  }
  return Status::Ok();
}

// The keys of an existing key file.
Result<std::vector<SecretKey>> ReadKeyFile(const std::string& path) {
  Result<std::string> read_text = ReadKeyFileText(path);
  if (!read_text.ok()) return read_text.status();
  std::string& text = *read_text;
  std::vector<SecretKey> keys;
  bool read = false;
  if (text.size() == SecretKey::kSize) {  // no line of hex digits is this short
    SecretKey key;
    std::memcpy(key.mutable_data(), text.data(), SecretKey::kSize);
    keys.push_back(std::move(key));
    read = true;
  } else {
    read = AddHexKeys(KeyLines(text), &keys);
  }
  // Wiped only after parsing, because the lines from KeyLines are views into `text`, and before
  // the refusal below can return.
  sodium_memzero(text.data(), text.size());
  if (!read) {
    return Fail("key_file: " + path + " must hold exactly " + std::to_string(SecretKey::kSize) +
                " raw bytes, or one key of 64 hex digits per line (newest last)");
  }
  if (Status distinct = CheckDistinct(keys, "key_file: " + path); !distinct.ok()) return distinct;
  return keys;
}

}  // namespace

Result<KeyRing> KeyRing::Load(const std::string& key_file, const std::string& key_env) {
  if (sodium_init() < 0) return Fail("libsodium cannot be initialised");
  KeyRing ring;
  const char* from_env = key_env.empty() ? nullptr : std::getenv(key_env.c_str());
  // A variable that is unset or empty falls through to the key file; one that is set but malformed
  // is an error, and the file is not tried.
  if (from_env != nullptr && *from_env != '\0') {
    std::vector<std::string_view> words;
    std::string_view text(from_env);
    // For "A, B", A is cut at the comma, then comma and space are skipped together before B, so
    // runs of separators yield no empty words.
    while (!text.empty()) {
      size_t start = text.find_first_not_of(", \n");
      if (start == std::string_view::npos) break;
      text.remove_prefix(start);
      size_t end = text.find_first_of(", \n");
      words.push_back(text.substr(0, end));
      text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    }
    if (words.empty() || !AddHexKeys(words, &ring.keys_)) {
      return Fail("key_env: " + key_env + " must hold keys of exactly " +
                  std::to_string(2 * SecretKey::kSize) +
                  " hex digits, separated by commas, spaces or newlines (newest last)");
    }
    if (Status distinct = CheckDistinct(ring.keys_, "key_env: " + key_env); !distinct.ok()) {
      return distinct;
    }
    return ring;
  }
  if (key_file.empty())
    return Fail("key_file: no key file configured and " + key_env + " is not set");
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as present and is refused by
  // ReadKeyFile instead of a key being created.
  bool absent = ::lstat(key_file.c_str(), &st) != 0 && errno == ENOENT;
  SecretKey created;
  if (absent) {
    Result<bool> made = CreateKeyFile(key_file, created.mutable_data());
    if (!made.ok()) return made.status();
    // False means another process created the file since the lstat; the key made here is discarded
    // and the file's key is read below.
    if (*made) {
      ring.keys_.push_back(std::move(created));
      return ring;
    }
  }
  Result<std::vector<SecretKey>> read = ReadKeyFile(key_file);
  if (!read.ok()) return read.status();
  ring.keys_ = std::move(read).value();
  return ring;
}

// Needs an existing, valid key file and creates none. A file of 32 raw bytes becomes hex: with the
// added key it holds two lines of 65 bytes, 130 in all.
Result<std::string> KeyRing::AddKeyToFile(const std::string& key_file) {
  if (sodium_init() < 0) return Fail("libsodium cannot be initialised");
  Result<std::vector<SecretKey>> read = ReadKeyFile(key_file);
  if (!read.ok()) return read.status();
  std::vector<SecretKey> keys = std::move(read).value();
  SecretKey fresh;
  randombytes_buf(fresh.mutable_data(), SecretKey::kSize);
  // Taken before the move below, which zeroes `fresh`.
  std::string id = fresh.Id();
  keys.push_back(std::move(fresh));
  std::string text;
  for (const SecretKey& key : keys) {
    std::string hex = Hex(key.data(), SecretKey::kSize);
    text += hex;
    text += '\n';
    Wipe(hex);
  }
  std::string temporary = key_file + ".new-XXXXXX";
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));  // mode 0600
  if (fd.get() < 0)
    return Fail("key_file: cannot create " + temporary + ": " + std::strerror(errno));
  bool written =
      WriteExactly(fd.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size()) &&
      ::fsync(fd.get()) == 0;
  sodium_memzero(text.data(), text.size());
  if (!fd.Close()) written = false;
  // rename replaces the old file in one step, so until it succeeds the old keys stay in place.
  if (!written || ::rename(temporary.c_str(), key_file.c_str()) != 0) {
    int saved = errno;
    ::unlink(temporary.c_str());
    return Fail("key_file: cannot write " + key_file + ": " + std::strerror(saved));
  }
  SyncFolderOf(key_file);
  return id;
}

SecretKey SecretKey::Derive(uint64_t id, const char context[8]) const {
  SecretKey sub;
  std::string ctx = ContextText(context);
  crypto_kdf_derive_from_key(sub.bytes_, kSize, id, ctx.c_str(), bytes_);
  return sub;
}

static_assert(SecretKey::kSize == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(SecretKey::kSize == crypto_kdf_KEYBYTES);

// The result is nonce, ciphertext and tag, 24 + n + 16 bytes: 100 bytes of plaintext give 140.
// `associated` is authenticated but not stored, so Open must be given the same value.
std::string TokenCipher::Seal(std::string_view plaintext, std::string_view associated) const {
  constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  constexpr size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
  std::string sealed(kNonce + plaintext.size() + kTag, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // Reusing a nonce under the same key would break the encryption; 24 random bytes make a repeat
  // negligible without keeping a counter.
  randombytes_buf(out, kNonce);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out + kNonce, &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
      plaintext.size(), reinterpret_cast<const unsigned char*>(associated.data()),
      associated.size(), nullptr, out, key_.data());
  sealed.resize(kNonce + written);
  return sealed;
}

std::optional<std::string> TokenCipher::Open(std::string_view sealed,
                                             std::string_view associated) const {
  constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  constexpr size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
  // Without this test the subtraction below would wrap around for input under 40 bytes. Exactly 40
  // can be valid and opens to an empty string.
  if (sealed.size() < kNonce + kTag) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string plain(sealed.size() - kNonce - kTag, '\0');
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &written, nullptr, in + kNonce,
          sealed.size() - kNonce, reinterpret_cast<const unsigned char*>(associated.data()),
          associated.size(), in, key_.data()) != 0) {
    // A wrong key, a different `associated` and altered bytes all end here, and the caller cannot
    // tell which.
    return std::nullopt;
  }
  plain.resize(written);
  return plain;
}

}  // namespace tarn::service
