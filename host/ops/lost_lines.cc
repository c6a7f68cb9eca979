/*
 * Counts each loss at once but holds back the message while the last one is younger than the
 * interval; the losses between gather in unsaid_ and go out with the next message or, at the
 * latest, from the destructor.
 */
#include "host/ops/lost_lines.h"

#include <cinttypes>
#include <cstdio>

namespace tarn::host {

LostLines::LostLines(std::string log, std::chrono::seconds every)
    : log_(std::move(log)), every_(every) {}

LostLines::~LostLines() {
  std::lock_guard lock(mutex_);
  if (unsaid_ > 0) Say(last_why_);
}

void LostLines::Lost(const std::string& why) {
  total_.fetch_add(1, std::memory_order_relaxed);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  ++unsaid_;
  last_why_ = why;
  // With 10 s: a loss at 0 s is said, those at 3 s and 7 s only counted, and one at 12 s says 3.
  if (said_ && now - last_said_ < every_) return;
  Say(why);
  said_ = true;
  last_said_ = now;
}

// The caller holds mutex_, which guards unsaid_.
void LostLines::Say(const std::string& why) {
  // Standard error may be what fails: nothing is left to tell then.
  std::fprintf(stderr,
               "tarn-host: the %s lost %" PRIu64 " line(s) (%" PRIu64
               " in all, tarn_log_lines_lost_total): %s\n",
               log_.c_str(), unsaid_, total(), why.c_str());
  unsaid_ = 0;
}

}  // namespace tarn::host
