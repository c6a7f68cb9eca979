// The OAuth 2.0 network driver: one implementation for every network that
// issues tokens by OAuth 2.0 and answers JSON over HTTPS (its block is
// described in oauth2_config.h). Its account objects make the calls that
// carry a user's token: the profile for `status`, the friend list page by
// page, a message sent; a call the network refuses with 401 renews the
// stored token once, through the refresher, and is made again once.
#ifndef TARN_SERVICE_NETWORKS_OAUTH2_ACCOUNT_H_
#define TARN_SERVICE_NETWORKS_OAUTH2_ACCOUNT_H_

#include <functional>
#include <memory>

#include "service/networks/network.h"
#include "service/networks/oauth2_provider.h"
#include "service/store/page_tokens.h"
#include "service/store/token_refresh.h"

namespace tarn::service {

// What the driver uses of the service beside its refresher.
struct DriverHooks {
  // Reads records due for renewal.
  std::shared_ptr<TokenStore> tokens;
  // Told of every renewal that reached the network; may be empty.
  std::function<void(const RefreshEvent& event)> on_refresh;
};

// The driver serving `provider`, renewing stored tokens through `refresher`
// and wrapping friend-list cursors with `page_tokens`.
std::shared_ptr<Network> MakeOAuth2Network(std::shared_ptr<const OAuth2Provider> provider,
                                           std::shared_ptr<TokenRefresher> refresher,
                                           std::shared_ptr<const PageTokens> page_tokens,
                                           DriverHooks hooks = {});

}  // namespace tarn::service

#endif  // TARN_SERVICE_NETWORKS_OAUTH2_ACCOUNT_H_
