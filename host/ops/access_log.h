// The access log: one line per request with what was asked and how it ended,
// never a parameter, a body, a password or a token.
//
//   2026-01-02T03:04:05.678Z POST /webapi/entry api=TARN.X version=1 method=get uid=7
//       status=200 code=0 ms=0.412 rid=5f0c...
//
// (one line; `-` stands for a field the request did not have). Fields that
// only some requests have follow at the end: `net_status=` and
// `net_reason=` (a network's refusal), `link=` (how a link callback ended,
// e.g. `link=wrong_session`), `failed=N codes=C,...` (the failed entries
// of a batch reply, e.g. `failed=3 codes=6108,6114`).
#ifndef TARN_HOST_OPS_ACCESS_LOG_H_
#define TARN_HOST_OPS_ACCESS_LOG_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "host/ops/lost_lines.h"

namespace tarn::host {

struct AccessRecord {
  std::string_view http_method;
  std::string_view path;
  std::string_view api;  // empty: not an API call
  std::optional<int32_t> version;
  std::string_view method;
  std::optional<unsigned int> uid;
  int status = 0;
  int code = 0;  // error code of the reply, 0 for success
  std::chrono::steady_clock::duration duration{};
  std::string_view request_id;  // the X-Request-Id of the reply
  int network_status = 0;       // a network's refusal during the request; 0: none
  std::string_view network_reason;
  std::string_view link_outcome;  // a link callback's outcome; empty: none
  int failed_entries = 0;         // failed entries of a batch reply
  std::string_view failed_codes;  // their codes, as BatchFailures tells them
};

// Thread-safe. Writes whole lines, each in one write. A line that cannot be
// written (a full disk) is counted and said on standard error at a bounded
// rate (LostLines); the next lines are tried again.
class AccessLog {
 public:
  // `target`: "-" for standard error, "off", or a file appended to; Failed
  // "cannot open access log TARGET" when the file cannot be opened.
  static Result<std::unique_ptr<AccessLog>> Open(const std::string& target);
  // Writes to `fd` (-1: nowhere), closing it at the end when `owned`.
  AccessLog(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  void Write(const AccessRecord& record);
  // Lines that could not be written since this log opened.
  uint64_t lost() const { return lost_.total(); }

  // The line for `record` (without newline). Client-chosen text is cut to
  // a bounded length and stripped of anything but printable ASCII.
  static std::string Format(const AccessRecord& record, std::chrono::system_clock::time_point when);

 private:
  std::mutex mutex_;
  int fd_ = -1;  // -1: off
  bool owned_ = false;
  LostLines lost_{"access log"};
};

}  // namespace tarn::host

#endif  // TARN_HOST_OPS_ACCESS_LOG_H_
