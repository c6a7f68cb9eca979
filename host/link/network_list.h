// The social networks the host's service serves, for clients that show one
// entry per network (the web page's account cards).
#ifndef TARN_HOST_LINK_NETWORK_LIST_H_
#define TARN_HOST_LINK_NETWORK_LIST_H_

#include <string>

#include "service/network_catalogue.h"

namespace tarn::host {

namespace http {
class StaticSite;
}  // namespace http

// The success reply of GET /webapi/networks:
//   {"success": true, "data": {"networks": [
//     {"social_type": "sandbox", "revocation": false},
//     {"social_type": "example", "link": "authorization_code", "revocation": true,
//      "display_name": "Example", "icon": "https://example.com/icon.svg",
//      "scopes": [{"scope": "friends", "label": "See your friends"}]}, ...]}}
// listing the service's networks in its catalogue's order (the networks
// file's). `link` is present for networks that are linked by the
// authorization-code flow (GET /webapi/link/{social_type}/start); the others
// are linked by sending an account id and token to Token `set`.
// `revocation` says whether an unlink asks the network to revoke the access.
//
// The display name and scope words are the catalogue's, already fit to
// show. An icon is shown when it is an absolute https URL, or a file of the
// web root `site`, given as its versioned URL; otherwise it is left out, and
// the page falls back to the `social_type`.
std::string NetworkListReply(const service::NetworkCatalogue& networks,
                             const http::StaticSite* site = nullptr);

}  // namespace tarn::host

#endif  // TARN_HOST_LINK_NETWORK_LIST_H_
