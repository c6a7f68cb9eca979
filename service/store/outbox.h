// The sandbox network's outbox: every message an account sent, kept in the
// service database so it can be inspected (tarn-outbox) instead of delivered.
#ifndef TARN_SERVICE_STORE_OUTBOX_H_
#define TARN_SERVICE_STORE_OUTBOX_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/store/store_engine.h"

namespace tarn::service {

// Thread-safe. Holds the engine it was made with.
class Outbox {
 public:
  explicit Outbox(std::shared_ptr<StoreEngine> engine) : engine_(std::move(engine)) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Appends `message`, filling its id and sent_at; the database's failure
  // when it failed, and nothing is recorded then.
  Status Record(OutboxMessage& message);

  // Every message in the order sent, or the database's failure.
  Result<std::vector<OutboxMessage>> List();

 private:
  std::shared_ptr<StoreEngine> engine_;
};

}  // namespace tarn::service

#endif  // TARN_SERVICE_STORE_OUTBOX_H_
