// The host on a small file system that fills while users link accounts:
// nothing is acknowledged without its audit row, /readyz says the stores
// cannot write, lost log lines are counted, and the host serves again by
// itself once space returns; after a restart every acknowledged save is
// there with its row.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "tests/host/host_process.h"
#include "tests/support/eventually.h"

namespace tarn::host_test {
namespace {

constexpr const char* kToken = "TARN.SocialAccount.Token";
constexpr int kStoreFailure = 7002;  // the module's "the token store fails to store the token"

// Writes `text` to `path`; false when it cannot.
bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out.flush());
}

// Mounts a tmpfs of `size` on `dir` for the object's life: as root, or in a
// user and mount namespace of this process of its own (which the hosts it
// starts share). `error` says why when it cannot.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, const char* size) : dir_(dir) {
    const std::string options = std::string("size=") + size + ",mode=0700";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
      return;
    }
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !WriteFile("/proc/self/setgroups", "deny") ||
        !WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      error_ = std::string("cannot mount a tmpfs, as root or in a user namespace: ") +
               std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

// Fills the file system of `path` with it until a write is refused. False
// when no write was refused within `most` bytes.
bool Fill(const std::string& path, size_t most) {
  std::FILE* out = std::fopen(path.c_str(), "we");
  if (out == nullptr) return false;
  const std::string chunk(64 * 1024, 'x');
  size_t written = 0;
  bool refused = false;
  while (written < most && !refused) {
    refused =
        std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size() || std::fflush(out) != 0;
    written += chunk.size();
  }
  std::fclose(out);
  return refused;
}

struct Linker {
  std::string name;
  std::string session;
};

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    disk_ = std::make_unique<SmallDisk>(mount_.path(), "8m");
    if (!disk_->error().empty()) GTEST_SKIP() << disk_->error();
    data_ = mount_.path() + "/data";
    for (const char* name : {"alice", "bob", "carol", "dave"}) {
      ASSERT_NO_FATAL_FAILURE(AddUser(data_, name, std::string(name) + "-disk-password"));
      users_.push_back({name, ""});
    }
  }

  void StartHost() {
    std::vector<std::string> args = TestHostArgs(data_);
    args.insert(args.end(), {"--metrics", "on", "--access-log", data_ + "/access.log"});
    host_ = std::make_unique<HostProcess>(args);
    ASSERT_TRUE(host_->running()) << host_->log();
    for (Linker& user : users_) {
      user.session = host_->Login(user.name, user.name + "-disk-password");
      ASSERT_FALSE(user.session.empty()) << host_->log();
    }
  }

  // Token set number `n` by `user`, its request id set-N; the reply.
  Json::Value Set(const Linker& user, int n) {
    Json::Value params(Json::objectValue);
    params["social_type"] = "sandbox";
    params["social_id"] = "sb-" + user.name;
    params["access_token"] = "sandbox-demo-token-" + user.name;
    params["refresh_token"] = "r-" + std::to_string(n);
    Json::Value body(Json::objectValue);
    body["api"] = kToken;
    body["version"] = 1;
    body["method"] = "set";
    body["params"] = params;
    httplib::Headers headers = Bearer(user.session);
    headers.emplace("X-Request-Id", "set-" + std::to_string(n));
    Json::Value reply;
    host_->Post("/webapi/entry", Json::writeString(Json::StreamWriterBuilder(), body), headers,
                &reply);
    return reply;
  }

  // Token set calls, round the users, from `first` on, until `done` says
  // so (given the failures so far) or `most` calls were made. Each
  // acknowledged one is noted as the user's latest.
  int SetUntil(int first, int most, const std::function<bool(int failures)>& done) {
    int failures = 0;
    int n = first;
    for (; n < first + most && !done(failures); ++n) {
      const Linker& user = users_[static_cast<size_t>(n) % users_.size()];
      Json::Value reply = Set(user, n);
      if (reply["success"].asBool()) {
        acknowledged_.insert(n);
        latest_[user.name] = n;
      } else {
        // A store that cannot write is the store's failure, never the client's.
        EXPECT_EQ(reply["error"]["code"].asInt(), kStoreFailure) << reply.toStyledString();
        refused_.insert(n);
        ++failures;
      }
    }
    return n;
  }

  // GET /readyz, polled (at most `seconds`) until it answers `status`.
  int ReadyBecomes(int status, Json::Value* reply, int seconds = 10) {
    int got = 0;
    test_support::Eventually([&] { return (got = host_->Get("/readyz", {}, reply)) == status; },
                             std::chrono::seconds(seconds));
    return got;
  }

  // The audit trail's successful token saves: request id to action.
  std::map<std::string, std::string> SavesAudited() {
    RunResult result = RunHost({"user", "audit", "--json", "--data-dir", data_});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::map<std::string, std::string> saves;
    std::istringstream lines(result.out);
    Json::CharReaderBuilder builder;
    for (std::string line; std::getline(lines, line);) {
      Json::Value row;
      std::istringstream in(line);
      std::string errors;
      EXPECT_TRUE(Json::parseFromStream(builder, in, &row, &errors)) << line;
      const std::string action = row["action"].asString();
      if ((action == "token_save" || action == "token_replace") &&
          row["outcome"].asString() == "success") {
        EXPECT_TRUE(saves.emplace(row["request_id"].asString(), action).second)
            << "two rows for one save: " << line;
      }
    }
    return saves;
  }

  TempDir mount_;
  std::unique_ptr<SmallDisk> disk_;  // unmounted before mount_ goes
  std::string data_;
  std::vector<Linker> users_;
  std::unique_ptr<HostProcess> host_;
  std::set<int> acknowledged_, refused_;
  std::map<std::string, int> latest_;  // user: the last acknowledged set
};

TEST_F(FullDisk, NothingAcknowledgedGoesUnrecordedAndServiceResumesWhenSpaceReturns) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  int n = SetUntil(0, 8, [](int) { return false; });
  ASSERT_EQ(refused_.size(), 0u) << host_->log();

  // The disk fills while a client saves. Writes fail once the stores' files
  // must grow; a few dozen refusals show that they stay refused.
  std::atomic<bool> full{false};
  std::thread client(
      [&] { n = SetUntil(n, 2000, [&](int failures) { return full && failures >= 40; }); });
  const std::string filler = mount_.path() + "/filler";
  EXPECT_TRUE(Fill(filler, 16u << 20)) << "the small file system never filled";
  full = true;
  client.join();
  ASSERT_GE(refused_.size(), 40u) << "the full disk refused no save";
  Json::Value ready;
  EXPECT_EQ(ReadyBecomes(503, &ready), 503);
  EXPECT_FALSE(ready["ready"].asBool());
  EXPECT_NE(ready["reason"].asString().find("no space left"), std::string::npos)
      << ready.toStyledString();
  // Still refused, still not ready while the disk stays full.
  n = SetUntil(n, 20, [](int) { return false; });
  EXPECT_EQ(host_->Get("/readyz", {}, &ready), 503);
  const std::string metrics = host_->MetricsText();
  EXPECT_NE(metrics.find("tarn_log_lines_lost_total{log=\"access\"} "), std::string::npos);
  EXPECT_EQ(metrics.find("tarn_log_lines_lost_total{log=\"access\"} 0\n"), std::string::npos)
      << "the access log lost no line on a full disk";
  EXPECT_NE(host_->log().find("the access log lost"), std::string::npos) << host_->log();

  // Space returns: ready again and saving again, without a restart.
  ASSERT_TRUE(std::filesystem::remove(filler));
  EXPECT_EQ(ReadyBecomes(200, &ready), 200) << ready.toStyledString();
  const size_t refused_while_full = refused_.size();
  n = SetUntil(n, 8, [](int) { return false; });
  EXPECT_EQ(refused_.size(), refused_while_full) << "saves still refused once space returned";
  // The lost lines are said at a bounded rate, not one line each.
  const std::string log = host_->log();
  size_t said = 0;
  for (size_t at = log.find("lost"); at != std::string::npos; at = log.find("lost", at + 1)) {
    ++said;
  }
  EXPECT_LT(said, 20u) << log;
  ASSERT_EQ(host_->Stop(), 0) << host_->log();

  // After a restart every acknowledged save is there, and has its row; a
  // refused one has none.
  ASSERT_NO_FATAL_FAILURE(StartHost());
  for (const Linker& user : users_) {
    Json::Value params(Json::objectValue);
    params["social_type"] = "sandbox";
    Json::Value reply;
    ASSERT_EQ(host_->Call(user.session, kToken, 1, "get", params, &reply), 200);
    ASSERT_TRUE(reply["success"].asBool()) << user.name << ": " << reply.toStyledString();
    EXPECT_EQ(reply["data"]["refresh_token"].asString(), "r-" + std::to_string(latest_[user.name]))
        << user.name;
  }
  const std::map<std::string, std::string> saves = SavesAudited();
  for (int acked : acknowledged_) {
    EXPECT_EQ(saves.count("set-" + std::to_string(acked)), 1u)
        << "save " << acked << " was acknowledged without its audit row";
  }
  for (int refused : refused_) {
    EXPECT_EQ(saves.count("set-" + std::to_string(refused)), 0u)
        << "save " << refused << " was refused but has a row of success";
  }
  EXPECT_EQ(saves.size(), acknowledged_.size());
  EXPECT_EQ(host_->Stop(), 0) << host_->log();
}

}  // namespace
}  // namespace tarn::host_test
