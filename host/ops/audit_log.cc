/*
 * Completes audit events from the current request and converts audit times to and from text.
 * Fields such as the uid or client that the caller already set are kept; the thread's context
 * fills only the empty ones.
 */
#include "host/ops/audit_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/clock.h"
#include "host/api/request_context.h"

namespace tarn::host {

void CompleteFromContext(AuditEvent& event) {
  const RequestContext& context = CurrentContext();
  if (event.time_ms == 0) {
    event.time_us = NowUs();
    event.time_ms = event.time_us / 1000;
  }
  if (event.time_us == 0) event.time_us = event.time_ms * 1000;
  if (event.request_id.empty()) event.request_id = context.request_id;
  if (event.client.empty()) event.client = context.client;
  if (!event.uid) event.uid = context.uid;
  if (event.user_name.empty()) event.user_name = context.user_name;
}

std::string FormatAuditTime(int64_t time_ms) { return Rfc3339Ms(time_ms); }

std::optional<int64_t> ParseAuditTime(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // Up to 12 digits are Unix seconds: "1700000000" gives 1700000000000. The length bound keeps
  // stoll and the multiplication within 64 bits.
  if (text.find_first_not_of("0123456789") == std::string::npos && text.size() <= 12) {
    return std::stoll(text) * 1000;
  }
  std::tm tm{};
  int consumed = 0;
  // The date must take exactly 10 characters, so "2026-1-02", which consumes 9, is refused.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &consumed) !=
          3 ||
      consumed != 10) {
    return std::nullopt;
  }
  if (text.size() > 10) {
    int rest = 0;
    if (std::sscanf(text.c_str() + 10, "T%2d:%2d:%2d%n", &tm.tm_hour, &tm.tm_min, &tm.tm_sec,
                    &rest) != 3) {
      return std::nullopt;
    }
    std::string tail = text.substr(10 + static_cast<size_t>(rest));
    if (!(tail.empty() || tail == "Z")) return std::nullopt;
  }
  if (tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  // struct tm counts years from 1900 and months from 0, so 2026-01 becomes 126 and 0; timegm reads
  // the fields as UTC.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<int64_t>(timegm(&tm)) * 1000;
}

}  // namespace tarn::host
