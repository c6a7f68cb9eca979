// The token records a host keeps from a PostgreSQL store other hosts change:
// readers on one engine keeping what they read while another engine (another
// host) saves and deletes the record they read; readers that read at once,
// and readers whose reads count as begun before a wait (a request queued
// for a worker, or kept by its loop until its reads were current).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/store/cached_engine.h"
#include "service/store/store_engine.h"
#include "tests/pg/pg_server.h"

namespace tarn::pg_test {
namespace {

service::SealedToken Row(int64_t version) {
  service::SealedToken row;
  row.uid = 7;
  row.social_type = "sandbox";
  row.social_id = "id";
  row.access_sealed = "a";
  row.refresh_sealed = "r";
  row.stored_at = version;
  return row;
}

// True once a connection of the host's listens on `uri`'s database.
bool Listening(const std::string& uri) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    if (SqlValue(uri,
                 "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                 "application_name = 'tarn-listen'") == "1") {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// How a reader reads: at once; as a request that arrived, waited for a
// worker (while other readers' reads were answered) and then read with its
// reads counted as begun when it arrived (service::ReadsBegan); or as one
// that a loop kept until its reads were current (service::WhenReadsCurrent),
// then read as begun when it arrived.
struct ReaderKind {
  const char* name;
  enum class Waits { kNothing, kForAWorker, kUntilCurrent } waits;
};

// Until `engine` says reads begun at `began` are current: at once when it
// says they are, else once it calls back. False when it has not called back
// within seconds.
bool WaitUntilCurrent(const std::shared_ptr<service::StoreEngine>& engine,
                      std::chrono::steady_clock::time_point began) {
  auto current = std::make_shared<std::promise<void>>();
  std::future<void> called = current->get_future();
  if (!service::WhenReadsCurrent(engine, began, [current] { current->set_value(); })) return true;
  return called.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

class ConcurrentKeptReads : public ::testing::TestWithParam<ReaderKind> {};

TEST_P(ConcurrentKeptReads, EveryReadAnswersTheChangesAcknowledgedBeforeItBegan) {
  std::string error;
  PgServer& server = SharedServer(&error);
  PG_REQUIRE(server);
  ASSERT_EQ(error, "");
  const std::string uri = FreshDatabase(server, std::string("kept_") + GetParam().name);
  storage::DatabaseSettings settings;
  settings.pool_size = 4;
  std::shared_ptr<service::StoreEngine> other =
      service::OpenStoreEngine(uri, true, settings).value();
  ASSERT_TRUE(other->SaveToken(Row(1)).ok());
  // Kept far longer than the test runs: only what the store announces
  // makes a kept record go.
  std::shared_ptr<service::StoreEngine> kept =
      service::OpenKeptStoreEngine(uri, settings, std::chrono::minutes(5)).value();
  ASSERT_TRUE(Listening(uri));

  // The last change acknowledged: version v saved (v), or the record deleted
  // after version v was saved (-v). Versions 10, 20, ... follow a delete.
  std::atomic<int64_t> acknowledged{1};
  std::atomic<bool> done{false};
  std::atomic<int> stale{0};
  std::atomic<int> lost{0};  // readers never told their reads were current
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&, i] {
      int turn = 0;
      while (!done.load()) {
        const int64_t before = acknowledged.load();
        const auto arrived = std::chrono::steady_clock::now();
        std::optional<service::ReadsBegan> began;
        const ReaderKind::Waits waits = GetParam().waits;
        if (waits != ReaderKind::Waits::kNothing) began.emplace(arrived);
        if (waits == ReaderKind::Waits::kForAWorker) {
          // Waits of every length around the readers' round trips.
          std::this_thread::sleep_for(std::chrono::microseconds(((turn++ + i) % 5) * 150));
        }
        if (waits == ReaderKind::Waits::kUntilCurrent && !WaitUntilCurrent(kept, arrived)) {
          ++lost;
        }
        Result<service::SealedToken> read = kept->FindToken(7, "sandbox");
        const int64_t after = acknowledged.load();
        // A record not found is fresh when a delete was acknowledged before
        // the read began or may have been under way while it ran: once the
        // version before the next delete (9, 19, ...) was acknowledged.
        const bool fresh = read.ok()
                               ? read->stored_at >= (before < 0 ? 1 - before : before)
                               : before < 0 || after < 0 || after >= (before / 10 + 1) * 10 - 1;
        if (!fresh) ++stale;
      }
    });
  }
  for (int64_t version = 2; version <= 120; ++version) {
    if (version % 10 == 0) {
      ASSERT_TRUE(other->DeleteToken(7, "sandbox").ok());
      acknowledged = 1 - version;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(other->SaveToken(Row(version)).ok());
    acknowledged = version;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // read, and kept, between saves
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(stale.load(), 0) << "reads that missed a change acknowledged before they began";
  EXPECT_EQ(lost.load(), 0) << "readers kept waiting for their reads to be current";
}

INSTANTIATE_TEST_SUITE_P(
    Readers, ConcurrentKeptReads,
    ::testing::Values(ReaderKind{"at_once", ReaderKind::Waits::kNothing},
                      ReaderKind{"after_a_wait", ReaderKind::Waits::kForAWorker},
                      ReaderKind{"once_current", ReaderKind::Waits::kUntilCurrent}),
    [](const ::testing::TestParamInfo<ReaderKind>& kind) { return std::string(kind.param.name); });

}  // namespace
}  // namespace tarn::pg_test
