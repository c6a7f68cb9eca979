#include "host/link/network_list.h"

#include <json/reader.h>
#include <json/value.h>

#include <fstream>
#include <set>

#include "host/http/static_files.h"
#include "host/api/wire.h"

namespace tarn::host {
namespace {

constexpr size_t kMaxDisplayName = 100;
constexpr size_t kMaxIconUrl = 2048;
constexpr size_t kMaxScopeLabel = 200;

// Text fit to show: non-empty, at most `max` bytes, no control characters.
bool IsShowable(const Json::Value& value, size_t max) {
  if (!value.isString()) return false;
  const std::string text = value.asString();
  if (text.empty() || text.size() > max || text.find_first_not_of(' ') == std::string::npos) {
    return false;
  }
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The address the page loads a network's icon from: an absolute https URL
// as configured, or a file of the web root at its versioned URL. Empty
// when the value is neither.
std::string IconUrl(const Json::Value& icon, const StaticSite* site) {
  if (!IsShowable(icon, kMaxIconUrl)) return {};
  const std::string text = icon.asString();
  if (text.find_first_of(" \"'<>\\") != std::string::npos) return {};
  if (text.rfind("https://", 0) == 0) return text.size() > 8 ? text : std::string();
  if (site == nullptr || text.find(':') != std::string::npos) return {};
  const std::string path = text.front() == '/' ? text : "/" + text;
  if (path.rfind("//", 0) == 0 || !site->Has(path)) return {};
  return "/v/" + site->version() + path;
}

// The block's scopes, each with the words the networks file gives for it
// in `scope_labels` (the scope's own name when none).
Json::Value Scopes(const Json::Value& block) {
  Json::Value list(Json::arrayValue);
  const Json::Value& scopes = block["scopes"];
  const Json::Value& labels = block["scope_labels"];
  if (!scopes.isArray()) return list;
  for (const Json::Value& scope : scopes) {
    if (!IsShowable(scope, kMaxScopeLabel)) continue;
    Json::Value entry(Json::objectValue);
    entry["scope"] = scope.asString();
    const Json::Value& label = labels.isObject() ? labels[scope.asString()] : Json::Value::null;
    entry["label"] = IsShowable(label, kMaxScopeLabel) ? label.asString() : scope.asString();
    list.append(std::move(entry));
  }
  return list;
}

}  // namespace

std::string NetworkListReply(const std::string& networks_file, const StaticSite* site) {
  Json::Value list(Json::arrayValue);

  if (networks_file.empty()) {
    Json::Value entry(Json::objectValue);
    entry["social_type"] = "sandbox";
    list.append(std::move(entry));
  } else {
    Json::Value root;
    std::ifstream in(networks_file);
    Json::CharReaderBuilder builder;
    std::string errors;
    if (in && Json::parseFromStream(builder, in, &root, &errors) && root.isObject() &&
        root["networks"].isArray()) {
      std::set<std::string> seen;
      for (const Json::Value& block : root["networks"]) {
        if (!block.isObject()) continue;
        const Json::Value& enabled = block.get("enabled", true);
        const Json::Value& social_type = block["social_type"];
        if (!enabled.isBool() || !enabled.asBool()) continue;
        if (!social_type.isString() || social_type.asString().empty()) continue;
        if (!seen.insert(social_type.asString()).second) continue;
        Json::Value entry(Json::objectValue);
        entry["social_type"] = social_type.asString();
        if (block["driver"] == "oauth2") entry["link"] = "authorization_code";
        if (IsShowable(block["display_name"], kMaxDisplayName)) {
          entry["display_name"] = block["display_name"].asString();
        }
        const std::string icon = IconUrl(block["icon"], site);
        if (!icon.empty()) entry["icon"] = icon;
        Json::Value scopes = Scopes(block);
        if (!scopes.empty()) entry["scopes"] = std::move(scopes);
        list.append(std::move(entry));
      }
    }
  }

  Json::Value data(Json::objectValue);
  data["networks"] = std::move(list);
  return EncodeSuccess(std::move(data));
}

}  // namespace tarn::host
