// The social networks the host's service serves, for clients that show one
// entry per network (the web page's account cards).
#ifndef TARN_HOST_NETWORK_LIST_H_
#define TARN_HOST_NETWORK_LIST_H_

#include <string>

namespace tarn::host {

class StaticSite;

// The success reply of GET /webapi/networks:
//   {"success": true, "data": {"networks": [{"social_type": "sandbox"},
//     {"social_type": "example", "link": "authorization_code",
//      "display_name": "Example", "icon": "https://example.com/icon.svg",
//      "scopes": [{"scope": "friends", "label": "See your friends"}]}, ...]}}
// listing, in file order, the enabled entries of the service's networks
// settings file (`networks_file`; empty: the service's built-in default, the
// sandbox network alone). `link` is present for networks that are linked by
// the authorization-code flow (GET /webapi/link/{social_type}/start); the
// others are linked by sending an account id and token to Token `set`.
//
// What the page shows of a network comes from optional keys of its block:
// `display_name` (at most 100 bytes of text), `icon` (an absolute https URL,
// or a file of the web root `site`, given as its versioned URL) and
// `scopes` with `scope_labels` ({scope: words}; a scope without words is
// shown by its name). A value that is not fit to show is left out, and the
// page falls back to the `social_type`. The service has already checked the
// file when the host starts; an entry this reader cannot use is left out,
// never guessed.
std::string NetworkListReply(const std::string& networks_file, const StaticSite* site = nullptr);

}  // namespace tarn::host

#endif  // TARN_HOST_NETWORK_LIST_H_
