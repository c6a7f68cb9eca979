// Read-only looks at the host's stores for health and metrics: whether each
// database answers, and how many login sessions are live. Each look opens
// its own short-lived connection, so a store that became unreachable is seen
// as such even while long-lived connections still hold it open.
#ifndef TARN_HOST_STORE_PROBE_H_
#define TARN_HOST_STORE_PROBE_H_

#include <cstdint>
#include <string>

namespace tarn::host {

class StoreProbe {
 public:
  StoreProbe(std::string host_database, std::string token_database)
      : host_database_(std::move(host_database)), token_database_(std::move(token_database)) {}

  // True when both databases open and answer a query; otherwise false with
  // a short reason naming the store (never a path or a record).
  bool Ready(std::string* reason) const;
  // Live sessions in the host database; -1 when it cannot be read.
  int64_t ActiveSessions() const;

 private:
  std::string host_database_;
  std::string token_database_;
};

}  // namespace tarn::host

#endif  // TARN_HOST_STORE_PROBE_H_
