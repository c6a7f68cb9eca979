#include "service/networks/network_registry.h"

#include <json/reader.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "service/networks/oauth2_account.h"
#include "service/networks/sandbox_network.h"

namespace tarn::service {
namespace {

constexpr size_t kDefaultPageSize = 3;
constexpr Json::UInt kMaxPageSize = 100;

Json::Value DefaultSettings() {
  Json::Value sandbox(Json::objectValue);
  sandbox["social_type"] = "sandbox";
  sandbox["driver"] = "sandbox";
  Json::Value root(Json::objectValue);
  root["networks"].append(sandbox);
  return root;
}

Json::Value ReadSettings(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("networks_file: cannot open " + path);
  Json::Value root;
  Json::CharReaderBuilder builder;
  builder["rejectDupKeys"] = true;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &root, &errors)) {
    throw std::runtime_error("networks_file: " + path + ": not JSON: " + errors);
  }
  return root;
}

}  // namespace

Result<std::unique_ptr<NetworkRegistry>> NetworkRegistry::Load(const std::string& networks_file,
                                                               const Dependencies& dependencies) {
  try {
    return Read(networks_file, dependencies);
  } catch (const std::runtime_error& e) {
    return Status::InvalidArgument(e.what());
  }
}

std::unique_ptr<NetworkRegistry> NetworkRegistry::Read(const std::string& networks_file,
                                                       const Dependencies& dependencies) {
  const std::string name = networks_file.empty() ? "built-in networks" : networks_file;
  Json::Value root = networks_file.empty() ? DefaultSettings() : ReadSettings(networks_file);
  std::filesystem::path folder = std::filesystem::path(networks_file).parent_path();
  if (!root.isObject() || !root["networks"].isArray()) {
    throw std::runtime_error("networks_file: " + name + ": needs an array \"networks\"");
  }
  std::unique_ptr<NetworkRegistry> registry(new NetworkRegistry());
  const Json::Value& entries = root["networks"];
  for (Json::ArrayIndex i = 0; i < entries.size(); ++i) {
    const std::string where = "networks_file: " + name + ": networks[" + std::to_string(i) + "]";
    const Json::Value& entry = entries[i];
    if (!entry.isObject()) throw std::runtime_error(where + ": not an object");
    const Json::Value& enabled = entry.get("enabled", true);
    if (!enabled.isBool()) throw std::runtime_error(where + ": \"enabled\" must be true or false");
    if (!enabled.asBool()) continue;
    const Json::Value& social_type = entry["social_type"];
    if (!social_type.isString() || social_type.asString().empty()) {
      throw std::runtime_error(where + ": \"social_type\" must be a non-empty string");
    }
    const Json::Value& driver = entry["driver"];
    if (!driver.isString()) throw std::runtime_error(where + ": \"driver\" must be a string");
    if (driver.asString() == "oauth2") {
      if (dependencies.require_redirect_uri && !entry.isMember("redirect_uri")) {
        throw std::runtime_error(
            where +
            ": \"redirect_uri\" is required when the host listens beyond loopback: "
            "the address the network sends the browser back to, "
            "https://YOUR-HOST/webapi/link/" +
            social_type.asString() + "/callback");
      }
      Result<std::shared_ptr<const OAuth2Provider>> read =
          OAuth2Provider::FromBlock(entry, folder, where, dependencies.shares);
      if (!read.ok()) throw std::runtime_error(read.status().message());
      std::shared_ptr<const OAuth2Provider> provider = std::move(*read);
      auto network = MakeOAuth2Network(provider, dependencies.refresher, dependencies.page_tokens,
                                       DriverHooks{dependencies.tokens, dependencies.on_refresh});
      if (!registry->networks_.emplace(provider->social_type(), std::move(network)).second) {
        throw std::runtime_error(where + ": social_type \"" + provider->social_type() +
                                 "\" appears twice");
      }
      registry->oauth2_.emplace(provider->social_type(), provider);
      NetworkEntry shown = EntryOfBlock(entry);
      shown.revocation = provider->Revokes();
      registry->entries_.push_back(std::move(shown));
      continue;
    }
    if (driver.asString() != "sandbox") {
      throw std::runtime_error(where + ": unknown driver \"" + driver.asString() + "\"");
    }
    SandboxSettings settings;
    settings.social_type = social_type.asString();
    settings.data_file = dependencies.sandbox_data_file;
    const Json::Value& data_file = entry["data_file"];
    if (!data_file.isNull()) {
      if (!data_file.isString() || data_file.asString().empty()) {
        throw std::runtime_error(where + ": \"data_file\" must be a non-empty string");
      }
      std::filesystem::path path(data_file.asString());
      settings.data_file = path.is_absolute() ? path.string() : (folder / path).string();
    }
    const Json::Value& page_size = entry.get("page_size", Json::UInt(kDefaultPageSize));
    if (!page_size.isUInt() || page_size.asUInt() < 1 || page_size.asUInt() > kMaxPageSize) {
      throw std::runtime_error(where + ": \"page_size\" must be 1.." +
                               std::to_string(kMaxPageSize));
    }
    settings.page_size = page_size.asUInt();
    auto network = MakeSandboxNetwork(settings, dependencies.outbox, dependencies.page_tokens);
    if (!registry->networks_.emplace(settings.social_type, std::move(network)).second) {
      throw std::runtime_error(where + ": social_type \"" + settings.social_type +
                               "\" appears twice");
    }
    registry->entries_.push_back(EntryOfBlock(entry));
  }
  return registry;
}

std::vector<std::string> NetworkRegistry::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, network] : networks_) names.push_back(name);
  return names;
}

int64_t NetworkRegistry::LongestRefreshMargin() const {
  int64_t longest = 0;
  for (const auto& [name, network] : networks_)
    longest = std::max(longest, network->RefreshMargin());
  return longest;
}

const OAuth2Provider* NetworkRegistry::FindOAuth2(std::string_view social_type) const {
  auto found = oauth2_.find(social_type);
  return found == oauth2_.end() ? nullptr : found->second.get();
}

const Network* NetworkRegistry::Find(const std::string& social_type) const {
  auto found = networks_.find(social_type);
  return found == networks_.end() ? nullptr : found->second.get();
}

}  // namespace tarn::service
