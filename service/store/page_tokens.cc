/*
 * Makes and checks page tokens without storing them: each token carries its value readable,
 * followed by a keyed hash over that value and its owner. Redeem and UnwrapCursor parse the value,
 * compute the hash again for the owner the caller names and return the value only when the two
 * agree. A token made under one key is therefore refused under another.
 */
#include "service/store/page_tokens.h"

#include <sodium.h>

#include <charconv>

#include "base/encoding.h"

namespace tarn::service {
namespace {

// Longest wrapped cursor accepted back from a client; network cursors are
// short, and anything longer is refused before it is decoded.
constexpr size_t kMaxWrappedCursor = 4096;

// The NUL after each field marks its end: without it, uid 1 with social_id "23" and uid 12 with
// "3" would hash alike. The last one keeps the offset or cursor that follows apart from social_id.
std::string OwnerText(const PageOwner& owner) {
  std::string text = owner.social_type;
  text += '\0';
  text += std::to_string(owner.uid);
  text += '\0';
  text += owner.social_id;
  text += '\0';
  return text;
}

std::string KeyedHex(const std::string& message, const SecretKey& key) {
  unsigned char mac[16];
  crypto_generichash(mac, sizeof mac, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size(), key.data(), SecretKey::kSize);
  return Hex(mac, sizeof mac);
}

// Sizes are compared first because sodium_memcmp reads a.size() bytes from both; its time does not
// depend on where they differ.
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string PageTokens::Mac(const PageOwner& owner, size_t offset) const {
  return KeyedHex(OwnerText(owner) + std::to_string(offset), key_);
}

// The owner's fields come first as for offsets; the leading "cursor" field
// and the NUL after it keep the two kinds of message apart (an offset holds
// no NUL).
std::string PageTokens::CursorMac(const PageOwner& owner, const std::string& cursor) const {
  std::string message = "cursor";
  message += '\0';
  message += OwnerText(owner);
  message += cursor;
  return KeyedHex(message, key_);
}

std::string PageTokens::WrapCursor(const PageOwner& owner, const std::string& cursor) const {
  return "c" + Base64Url(cursor) + "." + CursorMac(owner, cursor);
}

std::optional<std::string> PageTokens::UnwrapCursor(const PageOwner& owner,
                                                    const std::string& token) const {
  if (token.size() > kMaxWrappedCursor || token.size() < 2 || token[0] != 'c') {
    return std::nullopt;
  }
  size_t dot = token.rfind('.');
  if (dot == std::string::npos || dot < 1) return std::nullopt;
  const std::string encoded = token.substr(1, dot - 1);
  std::string cursor(encoded.size(), '\0');
  size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder reports success even when it stops early at a foreign
  // character, so end must also have reached the end of encoded.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(cursor.data()), cursor.size(),
                        encoded.data(), encoded.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
      end != encoded.data() + encoded.size()) {
    return std::nullopt;
  }
  cursor.resize(length);
  if (!SameText(token.substr(dot + 1), CursorMac(owner, cursor))) return std::nullopt;
  return cursor;
}

std::string PageTokens::Issue(const PageOwner& owner, size_t offset) const {
  return std::to_string(offset) + "." + Mac(owner, offset);
}

std::optional<size_t> PageTokens::Redeem(const PageOwner& owner, const std::string& token) const {
  size_t dot = token.find('.');
  // At most nine digits may precede the dot, so the offset stays within 999999999; a token for
  // offset 50 has its dot at index 2.
  if (dot == std::string::npos || dot == 0 || dot > 9) return std::nullopt;
  size_t offset = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + dot, offset);
  if (ec != std::errc() || end != token.data() + dot) return std::nullopt;
  if (!SameText(token.substr(dot + 1), Mac(owner, offset))) return std::nullopt;
  return offset;
}

}  // namespace tarn::service
