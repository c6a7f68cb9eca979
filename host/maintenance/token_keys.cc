#include "host/maintenance/token_keys.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <vector>

#include "storage/pg/uri.h"
#include "service/store/token_cipher.h"

namespace tarn::host {
namespace {

using Clock = std::chrono::steady_clock;

// A bar redrawn in place, at most every kRedraw, and once at the end.
class ProgressBar {
 public:
  explicit ProgressBar(std::FILE* terminal) : terminal_(terminal) {}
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

bool NoStoreYet(const service::ServiceOptions& options) {
  std::error_code ec;
  return !pg::IsUri(options.database_path) && !std::filesystem::exists(options.database_path, ec);
}

int List(service::TokenStore& store, const service::ServiceOptions& options, std::FILE* out,
         std::string* error) {
  std::vector<service::KeyUse> uses;
  if (store.KeysInUse(&uses) != service::StoreStatus::kOk) {
    *error = "the token store failed";
    return 1;
  }
  service::KeyRing ring = service::KeyRing::Load(options.key_file, options.key_env);
  bool missing = false;
  for (const service::SecretKey& key : ring.keys()) {
    const std::string id = key.Id();
    int64_t records = 0;
    for (const service::KeyUse& use : uses) {
      if (use.key_id == id) records += use.records;
    }
    std::fprintf(out, "%s\t%lld token(s)%s\n", id.c_str(), static_cast<long long>(records),
                 &key == &ring.newest() ? "\tnewest: seals new tokens" : "");
  }
  for (const service::KeyUse& use : uses) {
    if (use.configured) continue;
    missing = true;
    std::fprintf(out, "%s\t%lld token(s)\tmissing: not configured\n", use.key_id.c_str(),
                 static_cast<long long>(use.records));
  }
  if (missing) *error = store.MissingKeys();
  return missing ? 1 : 0;
}

int Rekey(service::TokenStore& store, std::FILE* out, std::FILE* progress, std::string* error) {
  service::RekeyReport report;
  service::StoreStatus status;
  {
    ProgressBar bar(progress != nullptr && ::isatty(::fileno(progress)) ? progress : nullptr);
    status = store.Rekey(
        [&bar](int64_t done, int64_t total) {
          bar.Show(done, total, done == total);
          return true;
        },
        &report);
  }
  std::fprintf(out, "re-encrypted %lld token(s) under key %s",
               static_cast<long long>(report.resealed), store.newest_key_id().c_str());
  if (report.changed > 0) {
    std::fprintf(out, "; %lld saved or deleted meanwhile (left as they are)",
                 static_cast<long long>(report.changed));
  }
  if (report.unreadable > 0) {
    std::fprintf(out, "; %lld open under no configured key (left as they are)",
                 static_cast<long long>(report.unreadable));
  }
  std::fputc('\n', out);
  if (status != service::StoreStatus::kOk) {
    *error = "the token store failed; run token rekey again to go on";
    return 1;
  }
  if (report.unreadable > 0) {
    *error = "some tokens open under no configured key; see token keys";
    return 1;
  }
  return 0;
}

}  // namespace

int RunKeyCommand(KeyCommand command, const service::ServiceOptions& options, std::FILE* out,
                  std::FILE* progress, std::string* error) {
  try {
    const char* from_env = std::getenv(options.key_env.c_str());
    const bool keys_in_env = from_env != nullptr && *from_env != '\0';
    std::error_code ec;
    if (!keys_in_env && !std::filesystem::exists(options.key_file, ec)) {
      // Only a serving host makes the first key.
      *error = "key_file: " + options.key_file + " does not exist";
      return 1;
    }
    if (command == KeyCommand::kAdd) {
      if (keys_in_env) {
        *error = "the keys come from " + options.key_env + "; add the new key there (newest last)";
        return 1;
      }
      std::string id = service::KeyRing::AddKeyToFile(options.key_file);
      std::fprintf(out,
                   "added key %s to %s; it seals new tokens once the hosts restart; then run "
                   "tarn-host token rekey\n",
                   id.c_str(), options.key_file.c_str());
      return 0;
    }
    if (NoStoreYet(options)) {
      if (command == KeyCommand::kRekey) std::fprintf(out, "no token is stored yet\n");
      if (command == KeyCommand::kList) {
        service::KeyRing ring = service::KeyRing::Load(options.key_file, options.key_env);
        for (const service::SecretKey& key : ring.keys()) {
          std::fprintf(out, "%s\t0 token(s)%s\n", key.Id().c_str(),
                       &key == &ring.newest() ? "\tnewest: seals new tokens" : "");
        }
      }
      return 0;
    }
    std::shared_ptr<service::TokenStore> store = service::OpenTokenStore(options);
    return command == KeyCommand::kList ? List(*store, options, out, error)
                                        : Rekey(*store, out, progress, error);
  } catch (const std::exception& e) {
    *error = e.what();
    return 1;
  }
}

}  // namespace tarn::host
