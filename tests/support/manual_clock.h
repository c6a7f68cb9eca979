// A clock a test moves by hand, for what reads lifetimes through
// base/clock.h.
#ifndef TARN_TESTS_SUPPORT_MANUAL_CLOCK_H_
#define TARN_TESTS_SUPPORT_MANUAL_CLOCK_H_

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/clock.h"

namespace tarn::test_support {

// Starts at the system clock's time; moves only when told. Thread-safe.
class ManualClock final : public Clock {
 public:
  int64_t NowMs() const override { return now_ms_.load(); }
  void Advance(std::chrono::milliseconds by) { now_ms_ += by.count(); }

 private:
  std::atomic<int64_t> now_ms_{tarn::NowMs()};
};

}  // namespace tarn::test_support

#endif  // TARN_TESTS_SUPPORT_MANUAL_CLOCK_H_
