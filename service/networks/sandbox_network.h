// The sandbox network: an offline stand-in for a social network, serving
// demo accounts from a data file, so every method of the service works
// without reaching the outside world. Messages are not delivered but kept in
// the outbox.
#ifndef TARN_SERVICE_NETWORKS_SANDBOX_NETWORK_H_
#define TARN_SERVICE_NETWORKS_SANDBOX_NETWORK_H_

#include <json/value.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "base/status.h"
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

// Loads the demo accounts. InvalidArgument naming the data file and the
// entry at fault.
Result<std::shared_ptr<Network>> MakeSandboxNetwork(const SandboxSettings& settings,
                                                    std::shared_ptr<Outbox> outbox,
                                                    std::shared_ptr<const PageTokens> page_tokens);

// What a networks-file block of driver "sandbox" is read with.
struct SandboxBlockContext {
  std::filesystem::path folder;   // the networks file's, for a relative data_file
  std::string where;              // the block, in error texts
  std::string default_data_file;  // when the block names none
  std::shared_ptr<Outbox> outbox;
  std::shared_ptr<const PageTokens> page_tokens;
};

// The network of a networks-file block of driver "sandbox" (described in
// network_registry.h): `data_file` and `page_size` read and checked, the
// demo accounts loaded. InvalidArgument naming the block or the data file.
Result<std::shared_ptr<Network>> SandboxFromBlock(const Json::Value& block,
                                                  const SandboxBlockContext& context);

}  // namespace tarn::service

#endif  // TARN_SERVICE_NETWORKS_SANDBOX_NETWORK_H_
