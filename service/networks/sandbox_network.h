// The sandbox network: an offline stand-in for a social network, serving
// demo accounts from a data file, so every method of the service works
// without reaching the outside world. Messages are not delivered but kept in
// the outbox.
#ifndef TARN_SERVICE_NETWORKS_SANDBOX_NETWORK_H_
#define TARN_SERVICE_NETWORKS_SANDBOX_NETWORK_H_

#include <cstddef>
#include <memory>
#include <string>

#include "service/networks/network.h"
#include "service/store/outbox.h"
#include "service/store/page_tokens.h"

namespace tarn::service {

struct SandboxSettings {
  std::string social_type = "sandbox";
  // Demo accounts (JSON):
  //   {"accounts": [{"social_id": "...", "name": "...", "access_token": "...",
  //                  "friends": [{"account": "<social_id of another account>"},
  //                              {"social_id": "...", "name": "..."}]}]}
  std::string data_file;
  // Friends per page of the friend list.
  size_t page_size = 3;
};

// Loads the demo accounts. Throws std::runtime_error naming the data file
// and the entry at fault.
std::shared_ptr<Network> MakeSandboxNetwork(const SandboxSettings& settings,
                                            std::shared_ptr<Outbox> outbox,
                                            std::shared_ptr<const PageTokens> page_tokens);

}  // namespace tarn::service

#endif  // TARN_SERVICE_NETWORKS_SANDBOX_NETWORK_H_
