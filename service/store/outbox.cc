/*
 * Passes messages to the engine and back; Record overwrites the caller's sent_at with the current
 * second even when storing then fails.
 */
#include "service/store/outbox.h"

#include <chrono>

namespace tarn::service {

Status Outbox::Record(OutboxMessage& message) {
  message.sent_at = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return engine_->RecordMessage(message);
}

Result<std::vector<OutboxMessage>> Outbox::List() { return engine_->ListMessages(); }

}  // namespace tarn::service
