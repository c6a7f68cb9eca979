/*
 * Carries out the operators' key commands by calling the service and turning its results into
 * printed lines and a Status. RunKeyCommand picks the command; listing and rekeying have their own
 * functions, while adding a key is short enough to sit in the switch. Results go to `out` and the
 * bar to a separate stream, so the two can be redirected apart. A command may print its full
 * report and still return a failure.
 */
#include "host/maintenance/token_keys.h"

#include <unistd.h>

#include <chrono>
#include <string>

namespace tarn::host {
namespace {

using Clock = std::chrono::steady_clock;

// A bar redrawn in place, at most every kRedraw, and once at the end.
class ProgressBar {
 public:
  explicit ProgressBar(std::FILE* terminal) : terminal_(terminal) {}
  // Ends the bar's line, so that later output does not start on it; a bar that was never drawn
  // leaves no empty line.
  ~ProgressBar() {
    if (drawn_) std::fputc('\n', terminal_);
  }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Show(int64_t done, int64_t total, bool force = false) {
    if (terminal_ == nullptr) return;
    const Clock::time_point now = Clock::now();
    if (!force && drawn_ && now - last_ < kRedraw) return;
    last_ = now;
    drawn_ = true;
    constexpr int kWidth = 40;
    // With 250 of 1000 done this is 40 * 250 / 1000 = 10, giving ten '#' and thirty '.'. A total
    // of zero counts as complete, which also avoids dividing by zero. `done` must not exceed
    // `total`, or the bar outgrows its width in this count.
    const int filled = total > 0 ? static_cast<int>(kWidth * done / total) : kWidth;
    std::string bar(filled, '#');
    bar.resize(kWidth, '.');
    std::fprintf(terminal_, "\rrekeying [%s] %lld/%lld", bar.c_str(), static_cast<long long>(done),
                 static_cast<long long>(total));
    std::fflush(terminal_);
  }

 private:
  static constexpr auto kRedraw = std::chrono::milliseconds(100);
  std::FILE* terminal_;
  bool drawn_ = false;
  Clock::time_point last_;
};

Status List(const service::ServiceOptions& options, std::FILE* out) {
  Result<service::TokenKeyListing> listing = service::ListTokenKeys(options);
  if (!listing.ok()) return listing.status();
  for (const service::KeyUse& key : listing->keys) {
    const char* note = !key.configured                        ? "\tmissing: not configured"
                       : key.key_id == listing->newest_key_id ? "\tnewest: seals new tokens"
                                                              : "";
    std::fprintf(out, "%s\t%lld token(s)%s\n", key.key_id.c_str(),
                 static_cast<long long>(key.records), note);
  }
  // Checked after the loop, so the operator sees the use of each listed key even when the command
  // fails.
  if (!listing->missing.empty()) return Status::Failed(listing->missing);
  return Status::Ok();
}

Status Rekey(const service::ServiceOptions& options, std::FILE* out, std::FILE* progress) {
  service::RekeyOutcome outcome;
  {
    // A null stream makes Show do nothing, so a redirected stream gets no bar. The scope ends the
    // bar's line before the report is printed, and done == total forces the last redraw past the
    // time limit.
    ProgressBar bar(progress != nullptr && ::isatty(::fileno(progress)) ? progress : nullptr);
    outcome = service::RekeyTokens(
        options, [&bar](int64_t done, int64_t total) { bar.Show(done, total, done == total); });
  }
  if (outcome.status.IsNotFound()) {
    std::fprintf(out, "no token is stored yet\n");
    return Status::Ok();
  }
  // It did not start: nothing to report.
  if (!outcome.status.ok() && !outcome.status.IsUnavailable()) return outcome.status;
  const service::RekeyReport& report = outcome.report;
  std::fprintf(out, "re-encrypted %lld token(s) under key %s",
               static_cast<long long>(report.resealed), outcome.newest_key_id.c_str());
  if (report.changed > 0) {
    std::fprintf(out, "; %lld saved or deleted meanwhile (left as they are)",
                 static_cast<long long>(report.changed));
  }
  if (report.unreadable > 0) {
    std::fprintf(out, "; %lld open under no configured key (left as they are)",
                 static_cast<long long>(report.unreadable));
  }
  std::fputc('\n', out);
  // Tested before the unreadable count: after a broken-off run that count may be partial, and
  // running again comes first.
  if (!outcome.status.ok()) {
    return Status::Unavailable("the token store failed; run token rekey again to go on");
  }
  if (report.unreadable > 0) {
    return Status::Failed("some tokens open under no configured key; see token keys");
  }
  return Status::Ok();
}

}  // namespace

Status RunKeyCommand(KeyCommand command, const service::ServiceOptions& options, std::FILE* out,
                     std::FILE* progress) {
  switch (command) {
    case KeyCommand::kList:
      return List(options, out);
    case KeyCommand::kAdd: {
      Result<std::string> id = service::AddTokenKey(options);
      if (!id.ok()) return id.status();
      std::fprintf(out,
                   "added key %s to %s; it seals new tokens once the hosts restart; then run "
                   "tarn-host token rekey\n",
                   id->c_str(), options.key_file.c_str());
      return Status::Ok();
    }
    case KeyCommand::kRekey:
      return Rekey(options, out, progress);
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return Status::InvalidArgument("not a key command");
}

}  // namespace tarn::host
