// One network as a page shows it, read from its block of the networks file
// by the network registry and handed to the host through the service's
// catalogue (service/network_catalogue.h). Plain values.
#ifndef TARN_SERVICE_NETWORKS_NETWORK_ENTRY_H_
#define TARN_SERVICE_NETWORKS_NETWORK_ENTRY_H_

#include <json/value.h>

#include <string>
#include <vector>

namespace tarn::service {

// A scope a network asks for, with the words a person reads for it (the
// scope's own name when the networks file gives none).
struct ScopeWords {
  std::string scope;
  std::string words;
};

// Every text is fit to show: non-empty, of bounded length, without control
// characters; a value of the networks file that is not fit is left out
// (empty), never guessed.
struct NetworkEntry {
  std::string social_type;
  // Linked from the page by the authorization-code flow (a link provider);
  // otherwise by sending an account id and token to Token `set`.
  bool authorization_code = false;
  // The network can be asked to revoke an unlinked account's access: it
  // names a revocation endpoint (its own, or in its issuer's metadata as
  // read at start). Set by the registry, which knows the driver.
  bool revocation = false;
  std::string display_name;  // "" when none
  // As configured: an absolute https URL or a path of the host's web root,
  // free of quotes, spaces and angle brackets; the host decides what it can
  // serve. "" when none.
  std::string icon;
  std::vector<ScopeWords> scopes;
};

// The entry of a networks-file block: its `social_type`, whether its driver
// is "oauth2", and the optional `display_name` (at most 100 bytes), `icon`
// (at most 2048) and `scopes` with `scope_labels` ({scope: words}, at most
// 200 bytes each).
NetworkEntry EntryOfBlock(const Json::Value& block);

}  // namespace tarn::service

#endif  // TARN_SERVICE_NETWORKS_NETWORK_ENTRY_H_
