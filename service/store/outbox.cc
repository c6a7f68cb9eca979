/*
 * Stamps messages with the wall clock in whole seconds before handing them to the shared engine,
 * and reduces the engine's results to a bool or an optional, dropping the failure reason.
 */
#include "service/store/outbox.h"

#include <chrono>

namespace tarn::service {

bool Outbox::Record(OutboxMessage& message) {
  message.sent_at = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return engine_->RecordMessage(message).ok();
}

std::optional<std::vector<OutboxMessage>> Outbox::List() {
  Result<std::vector<OutboxMessage>> messages = engine_->ListMessages();
  if (!messages.ok()) return std::nullopt;
  return std::move(messages).value();
}

}  // namespace tarn::service
