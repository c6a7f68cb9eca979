// Waits for a condition another thread or process makes true, polling it,
// rather than sleeping for a guessed time.
#ifndef TARN_TESTS_SUPPORT_EVENTUALLY_H_
#define TARN_TESTS_SUPPORT_EVENTUALLY_H_

#include <chrono>
#include <thread>

namespace tarn::test_support {

// True as soon as `condition()` is; false when it is still false after
// `timeout`. The condition is asked once more at the deadline.
template <typename Condition>
bool Eventually(Condition&& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return static_cast<bool>(condition());
}

}  // namespace tarn::test_support

#endif  // TARN_TESTS_SUPPORT_EVENTUALLY_H_
