/*
 * Builds the set of networks the service offers from the networks file, or from a built-in sandbox
 * when no file is named. Load reads the JSON and passes each block to Add, which checks the common
 * fields, picks the driver from kDrivers and lets it make the network. Add then files the result
 * under its social_type: the network for Find, the provider of an oauth2 block for FindOAuth2, and
 * an entry for display. The first bad block ends the load with a message that says which block it
 * was.
 */
#include "service/networks/network_registry.h"

#include <algorithm>
#include <filesystem>

#include "json/json_file.h"
#include "service/networks/oauth2_account.h"
#include "service/networks/sandbox_network.h"

namespace tarn::service {
namespace {

// Gives {"networks": [{"social_type": "sandbox", "driver": "sandbox"}]}, the same shape as a file,
// so Load handles both alike.
Json::Value DefaultSettings() {
  Json::Value sandbox(Json::objectValue);
  sandbox["social_type"] = "sandbox";
  sandbox["driver"] = "sandbox";
  Json::Value root(Json::objectValue);
  root["networks"].append(sandbox);
  return root;
}

Result<Json::Value> ReadSettings(const std::string& path) {
  Result<Json::Value> read = json::ReadJsonFile(path);
  // Whatever kept the file from being read or parsed, the caller gets InvalidArgument, with the
  // setting's name put before the reader's message.
  if (!read.ok()) return Status::InvalidArgument("networks_file: " + read.status().message());
  return read;
}

// The network of an "oauth2" block.
Result<NetworkRegistry::Driven> OAuth2Driver(const Json::Value& block,
                                             const NetworkRegistry::BlockContext& context) {
  const NetworkRegistry::Dependencies& dependencies = context.dependencies;
  // Asked before the provider is built, so a missing address is reported ahead of other faults in
  // the block. Only the member's presence is tested here, not its value.
  if (dependencies.require_redirect_uri && !block.isMember("redirect_uri")) {
    return Status::InvalidArgument(
        context.where +
        ": \"redirect_uri\" is required when the host listens beyond loopback: "
        "the address the network sends the browser back to, "
        "https://YOUR-HOST/webapi/link/" +
        block["social_type"].asString() + "/callback");
  }
  Result<std::shared_ptr<const OAuth2Provider>> provider =
      OAuth2Provider::FromBlock(block, context.folder, context.where, dependencies.shares);
  if (!provider.ok()) return provider.status();
  NetworkRegistry::Driven driven;
  // The network must be made before the next statement moves the provider out of `provider`; after
  // the move there would be no provider to pass.
  driven.network = MakeOAuth2Network(*provider, dependencies.refresher, dependencies.page_tokens,
                                     DriverHooks{dependencies.tokens, dependencies.on_refresh});
  driven.oauth2 = std::move(*provider);
  return driven;
}

// The network of a "sandbox" block.
Result<NetworkRegistry::Driven> SandboxDriver(const Json::Value& block,
                                              const NetworkRegistry::BlockContext& context) {
  const NetworkRegistry::Dependencies& dependencies = context.dependencies;
  Result<std::shared_ptr<Network>> network =
      SandboxFromBlock(block, {context.folder, context.where, dependencies.sandbox_data_file,
                               dependencies.outbox, dependencies.page_tokens});
  if (!network.ok()) return network.status();
  NetworkRegistry::Driven driven;
  // `oauth2` stays null, which is how Add tells this network from one with an OAuth2 provider.
  driven.network = std::move(*network);
  return driven;
}

// Each `driver` of the networks file: the function that reads its block and
// makes the network.
struct Driver {
  std::string_view name;
  Result<NetworkRegistry::Driven> (*read)(const Json::Value& block,
                                          const NetworkRegistry::BlockContext& context);
};

// A new driver needs a reading function of this signature and a row here; Add finds it by its
// exact name, so names must differ.
constexpr Driver kDrivers[] = {
    {"oauth2", OAuth2Driver},
    {"sandbox", SandboxDriver},
};

}  // namespace

Result<std::unique_ptr<NetworkRegistry>> NetworkRegistry::Load(const std::string& networks_file,
                                                               const Dependencies& dependencies) {
  const std::string name = networks_file.empty() ? "built-in networks" : networks_file;
  // An empty path means the built-in settings and touches no file; a path that was given but
  // cannot be read is an error, never a fallback to the sandbox.
  Result<Json::Value> read =
      networks_file.empty() ? Result<Json::Value>(DefaultSettings()) : ReadSettings(networks_file);
  if (!read.ok()) return read.status();
  const Json::Value& root = *read;
  // The object test comes first because a member can be looked up only in an object. A missing
  // "networks" reads as null and fails the array test; an empty array passes and gives a registry
  // without networks.
  if (!root.isObject() || !root["networks"].isArray()) {
    return Status::InvalidArgument("networks_file: " + name + ": needs an array \"networks\"");
  }
  std::unique_ptr<NetworkRegistry> registry(new NetworkRegistry());
  const Json::Value& entries = root["networks"];
  for (Json::ArrayIndex i = 0; i < entries.size(); ++i) {
    // The folder of the networks file goes along to the drivers, and is empty for the built-in
    // settings. The second block of nets.json is named "networks_file: nets.json: networks[1]" in
    // messages.
    const BlockContext context{std::filesystem::path(networks_file).parent_path(),
                               "networks_file: " + name + ": networks[" + std::to_string(i) + "]",
                               dependencies};
    // One bad block fails the whole load: the registry filled so far is destroyed with its
    // pointer, and the caller never sees part of a file.
    if (Status added = registry->Add(entries[i], context); !added.ok()) return added;
  }
  return registry;
}

Status NetworkRegistry::Add(const Json::Value& entry, const BlockContext& context) {
  const std::string& where = context.where;
  if (!entry.isObject()) return Status::InvalidArgument(where + ": not an object");
  const Json::Value& enabled = entry.get("enabled", true);
  if (!enabled.isBool()) {
    return Status::InvalidArgument(where + ": \"enabled\" must be true or false");
  }
  // A disabled block is skipped before its other fields are read, so it may be incomplete or
  // repeat a social_type in use. It still counts in the index that messages give.
  if (!enabled.asBool()) return {};
  const Json::Value& social_type = entry["social_type"];
  if (!social_type.isString() || social_type.asString().empty()) {
    return Status::InvalidArgument(where + ": \"social_type\" must be a non-empty string");
  }
  const Json::Value& driver = entry["driver"];
  if (!driver.isString()) return Status::InvalidArgument(where + ": \"driver\" must be a string");
  const Driver* found = nullptr;
  for (const Driver& known : kDrivers) {
    if (known.name == driver.asString()) found = &known;
  }
  if (found == nullptr) {
    return Status::InvalidArgument(where + ": unknown driver \"" + driver.asString() + "\"");
  }
  Result<Driven> driven = found->read(entry, context);
  if (!driven.ok()) return driven.status();
  // A social_type already present is not replaced, and the insert reports false. This comes before
  // oauth2_ and entries_ are touched, so neither gets a record for a refused block.
  if (!networks_.emplace(social_type.asString(), std::move(driven->network)).second) {
    return Status::InvalidArgument(where + ": social_type \"" + social_type.asString() +
                                   "\" appears twice");
  }
  NetworkEntry shown = EntryOfBlock(entry);
  if (driven->oauth2 != nullptr) {
    // Revokes() has to be asked before the provider is moved into oauth2_ on the next line.
    shown.revocation = driven->oauth2->Revokes();
    oauth2_.emplace(social_type.asString(), std::move(driven->oauth2));
  }
  // Entries keep the order of the blocks in the file, without the disabled ones.
  entries_.push_back(std::move(shown));
  return {};
}

std::vector<std::string> NetworkRegistry::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, network] : networks_) names.push_back(name);
  return names;
}

// Margins of 300, 0 and 900 give 900. The result is 0 when no network renews its tokens in the
// background, or when there are no networks.
int64_t NetworkRegistry::LongestRefreshMargin() const {
  int64_t longest = 0;
  for (const auto& [name, network] : networks_)
    longest = std::max(longest, network->RefreshMargin());
  return longest;
}

// Null for an unknown social_type and also for a network made by another driver, so null here does
// not mean that Find would fail. The registry keeps its hold on the provider; the caller gets a
// plain pointer and must not delete it.
const OAuth2Provider* NetworkRegistry::FindOAuth2(std::string_view social_type) const {
  auto found = oauth2_.find(social_type);
  return found == oauth2_.end() ? nullptr : found->second.get();
}

const Network* NetworkRegistry::Find(const std::string& social_type) const {
  auto found = networks_.find(social_type);
  return found == networks_.end() ? nullptr : found->second.get();
}

}  // namespace tarn::service
