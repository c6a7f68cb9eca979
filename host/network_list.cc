/*
 * Builds a success reply listing the enabled networks, read afresh from the networks file on every
 * call, or just sandbox when no file is named.
 */
#include "host/network_list.h"

#include <json/reader.h>
#include <json/value.h>

#include <fstream>
#include <set>

#include "host/wire.h"

namespace tarn::host {

std::string NetworkListReply(const std::string& networks_file) {
  Json::Value list(Json::arrayValue);
  auto add = [&list](const std::string& social_type, bool authorization_code) {
    Json::Value entry(Json::objectValue);
    entry["social_type"] = social_type;
    if (authorization_code) entry["link"] = "authorization_code";
    list.append(std::move(entry));
  };

  if (networks_file.empty()) {
    add("sandbox", false);
  } else {
    Json::Value root;
    std::ifstream in(networks_file);
    Json::CharReaderBuilder builder;
    std::string errors;
    // A file that cannot be opened or parsed leaves the list empty. isObject is tested before the
    // member lookup, which jsoncpp refuses on an array.
    if (in && Json::parseFromStream(builder, in, &root, &errors) && root.isObject() &&
        root["networks"].isArray()) {
      std::set<std::string> seen;
      for (const Json::Value& entry : root["networks"]) {
        if (!entry.isObject()) continue;
        // A missing flag counts as true, but one that is not a boolean drops the entry.
        const Json::Value& enabled = entry.get("enabled", true);
        const Json::Value& social_type = entry["social_type"];
        if (!enabled.isBool() || !enabled.asBool()) continue;
        if (!social_type.isString() || social_type.asString().empty()) continue;
        // The first entry of a social_type decides its link; later duplicates are ignored.
        if (seen.insert(social_type.asString()).second) {
          add(social_type.asString(), entry["driver"] == "oauth2");
        }
      }
    }
  }

  Json::Value data(Json::objectValue);
  data["networks"] = std::move(list);
  return EncodeSuccess(std::move(data));
}

}  // namespace tarn::host
