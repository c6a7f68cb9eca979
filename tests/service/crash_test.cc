// A process killed in the middle of a stream of saves: after reopening, the
// file is consistent and every save acknowledged before the kill is there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "service/social_service.h"
#include "tests/service/service_fixture.h"

namespace tarn::testing {
namespace {

using CrashTest = ServiceTest;

constexpr uint32_t kAcksBeforeKill = 150;

// Every value is derived from n, so the bare number sent back as an acknowledgement is enough to
// rebuild what must be stored: 7 stands for uid 7 with "token-7".
Json::Value SaveRequest(uint32_t n) {
  Json::Value request = ServiceRequest(n, "sandbox");
  request["social_id"] = "sb-" + std::to_string(n);
  request["access_token"] = "token-" + std::to_string(n);
  return request;
}

// The child: saves uid 1, 2, 3, ... and reports each acknowledged one.
[[noreturn]] void SaveForever(const service::ServiceOptions& options, int ack_fd) {
  // The child is a fork of the test process, so nothing may unwind into the test framework's
  // frames; _exit also skips the exit handlers and stdio buffers copied from the parent.
  try {
    Result<std::shared_ptr<TARN::SocialAccountBackend>> opened =
        service::CreateSocialService(options);
    if (!opened.ok()) _exit(5);
    std::shared_ptr<TARN::SocialAccountBackend> backend = std::move(*opened);
    for (uint32_t n = 1;; ++n) {
      // The number is written only after the save has returned true, so a kill between the two
      // leaves an unreported save, never a reported one that was not acknowledged.
      if (!backend->SaveToken(SaveRequest(n))) _exit(3);
      if (write(ack_fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) _exit(4);
    }
  } catch (...) {
    _exit(5);
  }
}

// Returns "ok" or the first problem SQLite reports; "cannot open" also stands when the statement
// cannot be prepared or yields no row.
std::string IntegrityCheck(const std::string& path) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return result;
}

TEST_F(CrashTest, KilledWhileSavingLosesNoAcknowledgedSave) {
  // The child opens the database on its own.
  TARN::InstallSocialAccountBackend(nullptr);
  // Released before the fork, because an SQLite connection must not be carried into a child
  // process.
  backend_.reset();

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    SaveForever(options_, fds[1]);
  }
  // While the parent held a write end, read would never return 0 after the child's death and the
  // loop below would hang.
  close(fds[1]);

  std::vector<uint32_t> acked;
  bool killed = false;
  uint32_t n = 0;
  size_t have = 0;
  ssize_t got;
  // A read may return part of a number: after 3 bytes, the next asks for 1 byte at offset 3.
  while ((got = read(fds[0], reinterpret_cast<char*>(&n) + have, sizeof n - have)) > 0) {
    have += static_cast<size_t>(got);
    if (have < sizeof n) continue;
    have = 0;
    acked.push_back(n);
    if (!killed && acked.size() == kAcksBeforeKill) {
      kill(child, SIGKILL);
      killed = true;  // acks already in the pipe were given before the kill
    }
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the saver stopped on its own, status " << status;
  ASSERT_GE(acked.size(), kAcksBeforeKill);

  EXPECT_EQ(IntegrityCheck(options_.database_path), "ok");
  Start();
  for (uint32_t uid : acked) {
    Json::Value record;
    ASSERT_TRUE(backend_->GetToken(ServiceRequest(uid, "sandbox"), record)) << "lost save " << uid;
    EXPECT_EQ(record["access_token"], "token-" + std::to_string(uid));
  }
}

}  // namespace
}  // namespace tarn::testing
