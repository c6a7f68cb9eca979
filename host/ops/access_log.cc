/*
 * Formats one line per request and appends it to a file, to standard error or nowhere. Open picks
 * the descriptor; Write has Format build the line, then sends it under the mutex. A failed write
 * is counted in lost_ and does not reach the caller.
 */
#include "host/ops/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/clock.h"

namespace tarn::host {
namespace {

constexpr size_t kMaxField = 128;

// Appends one field's text so that it cannot break the line's layout: spaces, control characters
// and bytes outside ASCII each become '?', so a value adds no separator or newline.
void AppendClean(std::string& out, std::string_view text) {
  if (text.empty()) {
    out += '-';
    return;
  }
  size_t n = 0;
  for (char c : text) {
    // The count is tested before it is incremented, so 128 characters pass; a field of 130 is
    // logged as its first 128 and "...".
    if (n++ == kMaxField) {
      out += "...";
      break;
    }
    out += (c > 0x20 && c < 0x7f) ? c : '?';
  }
}

}  // namespace

Result<std::unique_ptr<AccessLog>> AccessLog::Open(const std::string& target) {
  if (target == "off") return std::make_unique<AccessLog>(-1, false);
  // Standard error is not owned, so the destructor leaves it open for the rest of the process.
  if (target == "-") return std::make_unique<AccessLog>(STDERR_FILENO, false);
  const int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Status::Failed("cannot open access log " + target);
  return std::make_unique<AccessLog>(fd, true);
}

AccessLog::~AccessLog() {
  if (owned_) ::close(fd_);
}

std::string AccessLog::Format(const AccessRecord& r, std::chrono::system_clock::time_point when) {
  std::string line = Rfc3339Ms(
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count());
  line += ' ';
  AppendClean(line, r.http_method);
  line += ' ';
  AppendClean(line, r.path);
  line += " api=";
  AppendClean(line, r.api);
  line += " version=";
  line += r.version ? std::to_string(*r.version) : "-";
  line += " method=";
  AppendClean(line, r.method);
  line += " uid=";
  line += r.uid ? std::to_string(*r.uid) : "-";
  line += " status=" + std::to_string(r.status);
  line += " code=" + std::to_string(r.code);
  char ms[32];
  std::snprintf(ms, sizeof ms, " ms=%.3f",
                std::chrono::duration<double, std::milli>(r.duration).count());
  line += ms;
  line += " rid=";
  AppendClean(line, r.request_id);
  if (r.network_status != 0) {
    line += " net_status=" + std::to_string(r.network_status);
    if (!r.network_reason.empty()) {
      line += " net_reason=";
      AppendClean(line, r.network_reason);
    }
  }
  if (!r.link_outcome.empty()) {
    line += " link=";
    AppendClean(line, r.link_outcome);
  }
  if (r.failed_entries > 0) {
    line += " failed=" + std::to_string(r.failed_entries) + " codes=";
    AppendClean(line, r.failed_codes);
  }
  return line;
}

void AccessLog::Write(const AccessRecord& record) {
  if (fd_ < 0) return;
  std::string line = Format(record, std::chrono::system_clock::now());
  line += '\n';
  std::lock_guard lock(mutex_);
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so it is reported as a full disk; returning also keeps
    // the loop from spinning.
    if (n <= 0) {
      lost_.Lost(std::strerror(n < 0 ? errno : ENOSPC));
      return;
    }
    written += static_cast<size_t>(n);
  }
}

}  // namespace tarn::host
