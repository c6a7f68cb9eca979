// Friend-list page tokens: opaque to clients, bound to the account they were
// issued for, so a token altered or carried to another account is refused.
#ifndef TARN_SERVICE_STORE_PAGE_TOKENS_H_
#define TARN_SERVICE_STORE_PAGE_TOKENS_H_

#include <cstddef>
#include <optional>
#include <string>

#include "service/store/token_cipher.h"

namespace tarn::service {

// Whose friend list a token pages through.
struct PageOwner {
  const std::string& social_type;
  unsigned int uid;
  const std::string& social_id;
};

// Thread-safe (immutable after construction).
class PageTokens {
 public:
  explicit PageTokens(SecretKey key) : key_(std::move(key)) {}
  PageTokens(const PageTokens&) = delete;
  PageTokens& operator=(const PageTokens&) = delete;

  // The token of the page starting at `offset`: "<offset>.<32 hex digits>".
  std::string Issue(const PageOwner& owner, size_t offset) const;
  // The offset `token` stands for, or nullopt when it is malformed or was
  // not issued for `owner`.
  std::optional<size_t> Redeem(const PageOwner& owner, const std::string& token) const;

  // A network's own cursor wrapped for `owner`: "c<cursor, base64url>.<32 hex
  // digits>". A client sees and returns only the wrapped form, so the
  // network is never handed a cursor it did not issue for this list.
  std::string WrapCursor(const PageOwner& owner, const std::string& cursor) const;
  // The network cursor `token` wraps, or nullopt when it is malformed, was
  // altered or was not issued for `owner`.
  std::optional<std::string> UnwrapCursor(const PageOwner& owner, const std::string& token) const;

 private:
  std::string Mac(const PageOwner& owner, size_t offset) const;
  std::string CursorMac(const PageOwner& owner, const std::string& cursor) const;

  SecretKey key_;
};

}  // namespace tarn::service

#endif  // TARN_SERVICE_STORE_PAGE_TOKENS_H_
