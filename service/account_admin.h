// The service's AccountAdmin face (social_service.h): what an operator sees
// of every user's accounts, over the token store's indexed lists, with the
// lists' cursors sealed by a key of their own, and of the events' delivery
// over the event queue.
#ifndef TARN_SERVICE_ACCOUNT_ADMIN_H_
#define TARN_SERVICE_ACCOUNT_ADMIN_H_

#include <memory>

#include "service/networks/network_registry.h"
#include "service/social_service.h"
#include "service/store/event_rows.h"
#include "service/store/page_tokens.h"
#include "service/store/token_store.h"

namespace tarn::service {

std::shared_ptr<AccountAdmin> MakeAccountAdmin(std::shared_ptr<TokenStore> tokens,
                                               std::shared_ptr<const NetworkRegistry> networks,
                                               std::shared_ptr<const PageTokens> cursors,
                                               std::shared_ptr<EventQueue> events);

}  // namespace tarn::service

#endif  // TARN_SERVICE_ACCOUNT_ADMIN_H_
