// The networks the service serves, by `social_type`, from a JSON settings
// file or the built-in default (the sandbox network alone).
//
// The networks file is read here and nowhere else: the host learns the
// networks through the service's catalogue.
//
// Settings file:
//   {"networks": [{"social_type": "sandbox", "driver": "sandbox",
//                  "enabled": true, "data_file": "accounts.json",
//                  "page_size": 3}]}
// `driver` names the implementation: "sandbox" (below) or "oauth2" (a real
// network; its block is described in oauth2_config.h);
// `enabled` (default true) switches an entry off; `data_file` (default: the
// service's sandbox data file) is resolved against the settings file's
// folder when relative; `page_size` (default 3) is 1..100. Networks that
// make network calls take `pool_share_percent` (network_share.h).
#ifndef TARN_SERVICE_NETWORKS_NETWORK_REGISTRY_H_
#define TARN_SERVICE_NETWORKS_NETWORK_REGISTRY_H_

#include <json/value.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "service/networks/network.h"
#include "service/networks/network_entry.h"
#include "service/networks/oauth2_provider.h"
#include "service/store/outbox.h"
#include "service/store/page_tokens.h"

namespace tarn::service {

// Immutable after Load; thread-safe.
class NetworkRegistry {
 public:
  struct Dependencies {
    std::shared_ptr<Outbox> outbox;
    std::shared_ptr<const PageTokens> page_tokens;
    std::string sandbox_data_file;                        // the default demo accounts
    std::shared_ptr<TokenRefresher> refresher;            // for drivers that renew stored tokens
    ShareSettings shares;                                 // each network's share of the host's pool
    std::shared_ptr<TokenStore> tokens;                   // records due for renewal, marks
    std::function<void(const RefreshEvent&)> on_refresh;  // renewals; may be empty
    bool require_redirect_uri = false;                    // oauth2 blocks must name theirs
  };

  // `networks_file` empty: the built-in default. InvalidArgument naming the
  // file and the entry at fault.
  static Result<std::unique_ptr<NetworkRegistry>> Load(const std::string& networks_file,
                                                       const Dependencies& dependencies);

  NetworkRegistry(const NetworkRegistry&) = delete;
  NetworkRegistry& operator=(const NetworkRegistry&) = delete;

  // The network of `social_type`, or null when none is configured.
  const Network* Find(const std::string& social_type) const;
  // The social_type of every network served.
  std::vector<std::string> Names() const;
  // The longest RefreshMargin of the networks.
  int64_t LongestRefreshMargin() const;

  // Every network served, as a page shows it, in the file's order.
  const std::vector<NetworkEntry>& Entries() const { return entries_; }
  // The OAuth 2.0 network of `social_type` (the one its driver uses), or
  // null when none of that name is configured.
  const OAuth2Provider* FindOAuth2(std::string_view social_type) const;

 private:
  NetworkRegistry() = default;

 public:
  // What a driver reads its block with, and what it makes of it.
  struct BlockContext {
    std::filesystem::path folder;  // the networks file's, for the files a block names
    std::string where;             // the block, in error texts
    const Dependencies& dependencies;
  };
  struct Driven {
    std::shared_ptr<const Network> network;
    std::shared_ptr<const OAuth2Provider> oauth2;  // set by the "oauth2" driver
  };

 private:
  // One block of the file: skipped when disabled, else read by its driver
  // and served. InvalidArgument naming `context.where`.
  Status Add(const Json::Value& entry, const BlockContext& context);

  std::map<std::string, std::shared_ptr<const Network>, std::less<>> networks_;
  std::map<std::string, std::shared_ptr<const OAuth2Provider>, std::less<>> oauth2_;
  std::vector<NetworkEntry> entries_;
};

}  // namespace tarn::service

#endif  // TARN_SERVICE_NETWORKS_NETWORK_REGISTRY_H_
