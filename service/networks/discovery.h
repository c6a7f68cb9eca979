// Provider metadata read from the network's issuer: the document at
// {issuer}/.well-known/openid-configuration (OpenID Connect Discovery 1.0,
// RFC 8414), read at start and again on a schedule.
#ifndef TARN_SERVICE_NETWORKS_DISCOVERY_H_
#define TARN_SERVICE_NETWORKS_DISCOVERY_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/status.h"
#include "service/networks/http_client.h"

namespace tarn::service {

// What the service takes from a metadata document. Endpoints are "" when the
// document names none.
struct ProviderMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string userinfo_endpoint;
  std::string revocation_endpoint;
  // The provider sends `iss` with every authorization response (RFC 9207).
  bool iss_parameter_supported = false;
};

// The metadata URL of `issuer`: its path, without a trailing slash,
// followed by /.well-known/openid-configuration.
std::string MetadataUrl(const std::string& issuer);

// Reads and checks the document of `issuer`: JSON, its `issuer` exactly the
// one asked for, an authorization and a token endpoint, every endpoint
// https (or http to a loopback host), with no user information. The metadata; Unavailable when the
// document cannot be had, Corruption when it is wrong, saying what is wrong (never quoting the
// document itself).
Result<ProviderMetadata> FetchMetadata(const std::string& issuer, const HttpLimits& limits);

// The checks of FetchMetadata on `document`, the answer read from `url`.
// Every endpoint is judged by SecureOrLoopback (base/url.h).
Result<ProviderMetadata> ReadMetadata(const std::string& issuer, const std::string& url,
                                      const std::string& document);

// The last good document of one issuer, read again every `interval` by a
// thread of its own; a read that fails keeps the document it had (and says
// so on standard error). Thread-safe; the thread stops when it is destroyed.
class DiscoveredMetadata {
 public:
  DiscoveredMetadata(ProviderMetadata first, HttpLimits limits, std::chrono::seconds interval);
  ~DiscoveredMetadata();
  DiscoveredMetadata(const DiscoveredMetadata&) = delete;
  DiscoveredMetadata& operator=(const DiscoveredMetadata&) = delete;

  std::shared_ptr<const ProviderMetadata> current() const;

 private:
  void Run();

  const std::string issuer_;
  const HttpLimits limits_;
  const std::chrono::seconds interval_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::shared_ptr<const ProviderMetadata> current_;
  std::thread thread_;
};

}  // namespace tarn::service

#endif  // TARN_SERVICE_NETWORKS_DISCOVERY_H_
