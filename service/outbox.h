// The sandbox network's outbox: every message an account sent, kept in the
// service database so it can be inspected (tarn-outbox) instead of delivered.
#ifndef TARN_SERVICE_OUTBOX_H_
#define TARN_SERVICE_OUTBOX_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/database.h"

namespace tarn::service {

struct OutboxMessage {
  int64_t id = 0;  // assigned by Record, increasing
  std::string social_type;
  unsigned int uid = 0;  // the sending user
  std::string from;      // the sender's social_id
  std::string to;        // the addressee's social_id
  std::string message;
  std::string links;
  int64_t sent_at = 0;  // seconds since the epoch (UTC), set by Record
};

// Thread-safe. Holds the database it was made with.
class Outbox {
 public:
  explicit Outbox(std::shared_ptr<Database> database) : database_(std::move(database)) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Appends `message`, filling its id and sent_at. False when the database
  // failed; nothing is recorded then.
  bool Record(OutboxMessage& message);

  // Every message in the order sent, or nullopt when the database failed.
  std::optional<std::vector<OutboxMessage>> List();

 private:
  std::shared_ptr<Database> database_;
};

}  // namespace tarn::service

#endif  // TARN_SERVICE_OUTBOX_H_
