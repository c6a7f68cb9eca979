/*
 * Builds the JSON reply that lists the catalogue's networks. NetworkListReply walks the entries in
 * order, copies out what each one sets and has IconUrl turn the configured icon into an address a
 * page can load. Optional members are left out rather than sent empty, so a client tests for their
 * presence.
 */
#include "host/link/network_list.h"

#include <json/value.h>

#include "base/url.h"
#include "host/api/wire.h"
#include "host/http/static_files.h"

namespace tarn::host {
namespace {

// The address the page loads a network's icon from: an absolute https URL
// as configured, or a file of the web root at its versioned URL. Empty
// when the value is neither.
std::string IconUrl(const std::string& icon, const http::StaticSite* site) {
  if (icon.empty()) return {};
  // A value that parses as a URL is settled here: plain http yields empty and is not looked up as
  // a file.
  if (Result<HttpUrl> url = ParseHttpUrl(icon); url.ok()) return url->https ? icon : std::string();
  if (site == nullptr || icon.find(':') != std::string::npos) return {};
  // With site version "3", "img/a.svg" becomes "/img/a.svg" and then "/v/3/img/a.svg", provided
  // the site has that file.
  const std::string path = icon.front() == '/' ? icon : "/" + icon;
  if (path.rfind("//", 0) == 0 || !site->Has(path)) return {};
  return "/v/" + site->version() + path;
}

}  // namespace

std::string NetworkListReply(const service::NetworkCatalogue& networks,
                             const http::StaticSite* site) {
  Json::Value list(Json::arrayValue);
  for (const service::NetworkEntry& network : networks.Entries()) {
    Json::Value entry(Json::objectValue);
    entry["social_type"] = network.social_type;
    if (network.authorization_code) entry["link"] = "authorization_code";
    entry["revocation"] = network.revocation;
    if (!network.display_name.empty()) entry["display_name"] = network.display_name;
    const std::string icon = IconUrl(network.icon, site);
    if (!icon.empty()) entry["icon"] = icon;
    if (!network.scopes.empty()) {
      Json::Value scopes(Json::arrayValue);
      for (const service::ScopeWords& scope : network.scopes) {
        Json::Value item(Json::objectValue);
        item["scope"] = scope.scope;
        item["label"] = scope.words;
        scopes.append(std::move(item));
      }
      entry["scopes"] = std::move(scopes);
    }
    list.append(std::move(entry));
  }
  Json::Value data(Json::objectValue);
  data["networks"] = std::move(list);
  return EncodeSuccess(std::move(data));
}

}  // namespace tarn::host
