// The wall clock, read through an interface so that what keeps lifetimes
// (sessions, link states) can be given another one: the system clock in the
// product, a clock a test moves by hand.
#ifndef TARN_BASE_CLOCK_H_
#define TARN_BASE_CLOCK_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace tarn {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch.
  virtual int64_t NowMs() const = 0;
  // Whole seconds since the Unix epoch.
  int64_t Now() const { return NowMs() / 1000; }
};

class SystemClock final : public Clock {
 public:
  int64_t NowMs() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// The system clock, shared: it holds no state.
inline const Clock& SystemTime() {
  static const SystemClock clock;
  return clock;
}

// Seconds and milliseconds since the Unix epoch on the system clock.
inline int64_t NowSeconds() { return SystemTime().Now(); }
inline int64_t NowMs() { return SystemTime().NowMs(); }
// Microseconds since the Unix epoch, for the stamps of logged events.
inline int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `ms` (milliseconds since the Unix epoch) as an RFC 3339 stamp in UTC with
// milliseconds: 2027-01-02T20:53:13.042Z.
inline std::string Rfc3339Ms(int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms % 1000));
  return stamp;
}

}  // namespace tarn

#endif  // TARN_BASE_CLOCK_H_
