/*
 * Makes friend-list continuation tokens of the form offset, dot, keyed hash in hex, and accepts
 * them back only for the same owner, so no issued token has to be stored.
 */
#include "service/page_tokens.h"

#include <sodium.h>

#include <charconv>

namespace tarn::service {

std::string PageTokens::Mac(const PageOwner& owner, size_t offset) const {
  std::string message = owner.social_type;
  // The NUL separators keep neighbouring fields apart: uid 12 with id "3" and uid 1 with id "23"
  // would otherwise hash alike.
  message += '\0';
  message += std::to_string(owner.uid);
  message += '\0';
  message += owner.social_id;
  message += '\0';
  message += std::to_string(offset);
  unsigned char mac[16];
  crypto_generichash(mac, sizeof mac, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size(), key_.data(), SecretKey::kSize);
  char hex[2 * sizeof mac + 1];
  sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
  return std::string(hex, 2 * sizeof mac);
}

std::string PageTokens::Issue(const PageOwner& owner, size_t offset) const {
  return std::to_string(offset) + "." + Mac(owner, offset);
}

std::optional<size_t> PageTokens::Redeem(const PageOwner& owner, const std::string& token) const {
  size_t dot = token.find('.');
  // At most nine digits may precede the dot, so the offset stays below 1000000000 and cannot
  // overflow.
  if (dot == std::string::npos || dot == 0 || dot > 9) return std::nullopt;
  size_t offset = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + dot, offset);
  if (ec != std::errc() || end != token.data() + dot) return std::nullopt;
  std::string expected = Mac(owner, offset);
  std::string given = token.substr(dot + 1);
  if (given.size() != expected.size() ||
      sodium_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  return offset;
}

}  // namespace tarn::service
