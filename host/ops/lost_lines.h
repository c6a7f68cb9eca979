// What a log could not write: counted, for tarn_log_lines_lost_total{log},
// and said on standard error at a bounded rate, so that a full disk neither
// loses lines silently nor floods what is left with one line per loss.
#ifndef TARN_HOST_OPS_LOST_LINES_H_
#define TARN_HOST_OPS_LOST_LINES_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace tarn::host {

// Thread-safe.
class LostLines {
 public:
  // `log` names the log in the lines said ("access log", "audit trail").
  explicit LostLines(std::string log, std::chrono::seconds every = std::chrono::seconds(10));
  // Says how many losses went unsaid, if any.
  ~LostLines();
  LostLines(const LostLines&) = delete;
  LostLines& operator=(const LostLines&) = delete;

  // Counts one line lost because of `why`. The first loss is said at once;
  // later ones at most once every `every`, with the count lost since the
  // last line said.
  void Lost(const std::string& why);
  // Lines lost since this object was made.
  uint64_t total() const { return total_.load(std::memory_order_relaxed); }

 private:
  void Say(const std::string& why);

  const std::string log_;
  const std::chrono::steady_clock::duration every_;
  std::atomic<uint64_t> total_{0};
  std::mutex mutex_;
  bool said_ = false;
  std::chrono::steady_clock::time_point last_said_;
  uint64_t unsaid_ = 0;
  std::string last_why_;
};

}  // namespace tarn::host

#endif  // TARN_HOST_OPS_LOST_LINES_H_
