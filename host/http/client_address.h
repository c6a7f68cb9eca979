// Who a request comes from and how it reached the host, when the host may
// stand behind reverse proxies it trusts.
//
// The client's address is the peer's. When the peer is a trusted proxy, it
// is instead the nearest address of X-Forwarded-For (read from the right,
// skipping trusted proxies) that is not a trusted proxy; a header that is
// absent or does not parse leaves the peer's address. Only a trusted proxy's
// X-Forwarded-Proto is believed.
#ifndef TARN_HOST_HTTP_CLIENT_ADDRESS_H_
#define TARN_HOST_HTTP_CLIENT_ADDRESS_H_

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/http/http.h"

namespace tarn::host::http {

// True when `text` is an IPv4 or IPv6 address literal (no port, no brackets).
bool IsIpAddress(std::string_view text);

// The trusted proxies and the host's public address. Immutable; thread-safe.
class ProxyTrust {
 public:
  // `trusted`: IP address literals (others are ignored; the settings check
  // them). `public_url`: the host's public address, or "".
  ProxyTrust(const std::vector<std::string>& trusted, const std::string& public_url);

  // The address of the client that made `request` (see above), in the
  // canonical text form (IPv4-mapped IPv6 addresses as IPv4).
  std::string ClientAddress(const Request& request) const;

  // True when the client reached the host over HTTPS as far as the host can
  // tell: its public address is https, or a trusted proxy says
  // X-Forwarded-Proto: https. Cookies set on the reply are then Secure.
  bool ReachedOverHttps(const Request& request) const;

 private:
  bool Trusted(const std::string& canonical) const { return trusted_.count(canonical) != 0; }

  std::set<std::string> trusted_;  // canonical forms
  bool public_https_;
};

}  // namespace tarn::host::http

#endif  // TARN_HOST_HTTP_CLIENT_ADDRESS_H_
