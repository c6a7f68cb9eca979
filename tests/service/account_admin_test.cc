// The operator's view of the service (AccountAdmin): the summary's counts,
// the accounts needing attention paged by a sealed key, and cursors that
// were altered or carried to another list refused, and the undelivered
// events counted per network, a dead one sent again.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "service/store/event_payloads.h"
#include "service/store/event_rows.h"
#include "service/store/rows_engine.h"
#include "service/store/store_engine.h"
#include "tests/service/service_fixture.h"

namespace tarn::testing {
namespace {

constexpr int kUsers = 500;
const char* const kNetworks[] = {"sandbox", "elsewhere"};  // "elsewhere" is not configured

class AccountAdminTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    engine_ = service::OpenStoreEngine(options_.database_path, false, {}).value();
  }

  // A record of (uid, network) as the operator's view reads it: sealed
  // values it never opens.
  void Store(unsigned int uid, const std::string& network) {
    service::SealedToken token;
    token.uid = uid;
    token.social_type = network;
    token.social_id = "id-" + std::to_string(uid);
    token.access_sealed = "sealed";
    token.stored_at = 1000;
    token.linked_at = 1000;
    ASSERT_TRUE(engine_->SaveToken(token).ok());
  }
  void Mark(unsigned int uid, const std::string& network, int64_t since) {
    ASSERT_TRUE(engine_->MarkToken(uid, network, 1000, {6105, 401, "invalid_grant", since}).ok());
  }

  // Every page of the attention list, `limit` at a time.
  std::vector<service::AttentionEntry> AllNeedingAttention(std::optional<unsigned int> uid,
                                                           int limit) {
    std::vector<service::AttentionEntry> all;
    std::string cursor;
    for (int pages = 0; pages < 2000; ++pages) {
      Result<service::AdminPage<service::AttentionEntry>> page =
          admin_->NeedingAttention(uid, cursor, limit);
      EXPECT_TRUE(page.ok()) << page.status().ToString();
      if (!page.ok()) break;
      EXPECT_LE(page->entries.size(), static_cast<size_t>(limit));
      all.insert(all.end(), page->entries.begin(), page->entries.end());
      if (page->next.empty()) break;
      cursor = page->next;
    }
    return all;
  }

  std::shared_ptr<service::StoreEngine> engine_;
};

TEST_F(AccountAdminTest, PagingThroughAThousandNeedingAttentionReturnsEachOnce) {
  for (unsigned int uid = 1; uid <= kUsers; ++uid) {
    for (const char* network : kNetworks) {
      Store(uid, network);
      // Few distinct times: most keys tie on `since` and part on uid too.
      Mark(uid, network, 5000 + uid % 7);
    }
  }
  Store(kUsers + 1, "sandbox");  // needs nothing: never listed
  // Marked again later: it keeps the time it was first marked.
  Mark(3, "sandbox", 9999);

  const std::vector<service::AttentionEntry> all = AllNeedingAttention(std::nullopt, 37);
  std::set<std::pair<unsigned int, std::string>> seen;
  int64_t last_since = 0;
  for (const service::AttentionEntry& entry : all) {
    EXPECT_TRUE(seen.emplace(entry.uid, entry.social_type).second)
        << "listed twice: " << entry.uid << " " << entry.social_type;
    EXPECT_GE(entry.attention.since, last_since) << "not oldest first";
    last_since = entry.attention.since;
    EXPECT_EQ(entry.attention.code, 6105);
    if (entry.uid == 3 && entry.social_type == "sandbox") {
      EXPECT_EQ(entry.attention.since, 5003);
    }
  }
  EXPECT_EQ(seen.size(), 2u * kUsers);
  EXPECT_EQ(all.size(), 2u * kUsers);

  // By user: only theirs.
  const std::vector<service::AttentionEntry> seventh = AllNeedingAttention(7u, 1);
  ASSERT_EQ(seventh.size(), 2u);
  EXPECT_EQ(seventh[0].uid, 7u);
  EXPECT_EQ(seventh[1].uid, 7u);
}

TEST_F(AccountAdminTest, AForgedCursorIsRefused) {
  for (unsigned int uid = 1; uid <= 5; ++uid) {
    Store(uid, "sandbox");
    Mark(uid, "sandbox", 5000 + uid);
  }
  Result<service::AdminPage<service::AttentionEntry>> first =
      admin_->NeedingAttention(std::nullopt, "", 2);
  ASSERT_TRUE(first.ok());
  const std::string cursor = first->next;
  ASSERT_FALSE(cursor.empty());
  ASSERT_TRUE(admin_->NeedingAttention(std::nullopt, cursor, 2).ok());

  std::string altered_mac = cursor;
  altered_mac.back() = altered_mac.back() == '0' ? '1' : '0';
  std::string altered_key = cursor;
  altered_key[1] = altered_key[1] == 'A' ? 'B' : 'A';
  for (const std::string& forged : {altered_mac, altered_key, std::string("c.0"),
                                    std::string("5001.1.sandbox"), std::string("x")}) {
    SCOPED_TRACE(forged);
    EXPECT_TRUE(admin_->NeedingAttention(std::nullopt, forged, 2).status().IsInvalidArgument());
  }
  // Carried to another filter, or to the other list.
  EXPECT_TRUE(admin_->NeedingAttention(1u, cursor, 2).status().IsInvalidArgument());
  EXPECT_TRUE(admin_->UnsettledRevocations(std::nullopt, cursor, 2).status().IsInvalidArgument());
}

TEST_F(AccountAdminTest, TheSummaryCountsEachNetwork) {
  for (unsigned int uid = 1; uid <= 4; ++uid) Store(uid, "sandbox");
  Store(1, "elsewhere");
  Mark(2, "sandbox", 5000);
  Mark(1, "elsewhere", 5000);
  for (service::Revocation state : {service::Revocation::kPending, service::Revocation::kPending,
                                    service::Revocation::kFailed, service::Revocation::kRevoked}) {
    service::UnlinkRow row;
    row.uid = 9;
    row.social_type = "sandbox";
    row.at = 6000;
    row.revocation = state;
    ASSERT_TRUE(engine_->RecordUnlink(row).ok());
  }
  Result<std::vector<service::NetworkOverview>> summary = admin_->Summary(7200);
  ASSERT_TRUE(summary.ok()) << summary.status().ToString();
  std::map<std::string, service::NetworkOverview> by_network;
  for (const service::NetworkOverview& network : *summary)
    by_network[network.social_type] = network;
  ASSERT_EQ(by_network.count("sandbox"), 1u);
  ASSERT_EQ(by_network.count("elsewhere"), 1u) << "a network no longer configured that has records";
  EXPECT_EQ(by_network["sandbox"].linked, 4);
  EXPECT_EQ(by_network["sandbox"].attention, 1);
  EXPECT_EQ(by_network["sandbox"].revocations_pending, 2);
  EXPECT_EQ(by_network["sandbox"].revocations_failed, 1);
  EXPECT_EQ(by_network["elsewhere"].linked, 1);
  EXPECT_EQ(by_network["elsewhere"].attention, 1);

  // Renewals by hour: the day before `now` (hour 2 of 7200 s) is shown,
  // oldest first, an hour older is not.
  ASSERT_TRUE(engine_->CountRefresh("sandbox", 2, true).ok());
  ASSERT_TRUE(engine_->CountRefresh("sandbox", 2, false).ok());
  ASSERT_TRUE(engine_->CountRefresh("sandbox", 2, true).ok());
  ASSERT_TRUE(engine_->PruneRefreshCounts(0).ok());
  summary = admin_->Summary(2 * 3600 + 10);
  ASSERT_TRUE(summary.ok());
  for (const service::NetworkOverview& network : *summary) {
    ASSERT_EQ(network.refreshes.size(), 24u);
    EXPECT_EQ(network.refreshes.back().hour, 2);
    EXPECT_EQ(network.refreshes.back().ok, network.social_type == "sandbox" ? 2 : 0);
    EXPECT_EQ(network.refreshes.back().failed, network.social_type == "sandbox" ? 1 : 0);
  }
  summary = admin_->Summary(40 * 3600);
  ASSERT_TRUE(summary.ok());
  for (const service::NetworkOverview& network : *summary) {
    for (const service::RefreshHour& hour : network.refreshes) EXPECT_EQ(hour.ok, 0);
  }

  // A new link clears the mark; the count follows.
  Store(2, "sandbox");
  summary = admin_->Summary(7200);
  ASSERT_TRUE(summary.ok());
  for (const service::NetworkOverview& network : *summary) {
    if (network.social_type == "sandbox") {
      EXPECT_EQ(network.attention, 0);
    }
  }

  // The unsettled unlinks, newest first, pending and failed only.
  Result<service::AdminPage<service::UnlinkRow>> unsettled =
      admin_->UnsettledRevocations(std::nullopt, "", 2);
  ASSERT_TRUE(unsettled.ok());
  ASSERT_EQ(unsettled->entries.size(), 2u);
  EXPECT_EQ(unsettled->entries[0].revocation, service::Revocation::kFailed);
  Result<service::AdminPage<service::UnlinkRow>> rest =
      admin_->UnsettledRevocations(std::nullopt, unsettled->next, 2);
  ASSERT_TRUE(rest.ok());
  ASSERT_EQ(rest->entries.size(), 1u);
  EXPECT_EQ(rest->entries[0].revocation, service::Revocation::kPending);
  EXPECT_TRUE(rest->next.empty());
}

// Events of one user each (a user's events are claimed in order), and
// where each is left.
struct EventCase {
  unsigned int uid;
  const char* network;  // "": a user's removal, naming no network
  const char* state;
};
constexpr EventCase kEvents[] = {
    {1, "sandbox", service::kEventPending}, {2, "sandbox", service::kEventPending},
    {3, "sandbox", service::kEventDead},    {4, "sandbox", service::kEventDelivered},
    {5, "elsewhere", service::kEventDead},  {6, "elsewhere", service::kEventDead},
    {7, "", service::kEventDead},           {8, "elsewhere", service::kEventDelivered},
};

TEST_F(AccountAdminTest, UndeliveredEventsAreCountedPerNetworkAndADeadOneIsSentAgain) {
  auto rows = std::dynamic_pointer_cast<service::RowsEngine>(engine_);
  ASSERT_TRUE(rows);
  service::EventQueue queue(rows->rows());
  for (const EventCase& c : kEvents) {
    ASSERT_TRUE(queue
                    .Record({*c.network ? service::RecoveredEvent(c.uid, c.network)
                                        : service::UserRemovedEvent(c.uid)})
                    .ok());
  }
  Result<std::vector<service::QueuedEvent>> claimed = queue.Claim("test", 1000, 60000, 100);
  ASSERT_TRUE(claimed.ok()) << claimed.status().ToString();
  ASSERT_EQ(claimed->size(), std::size(kEvents));
  std::map<unsigned int, std::string> ids;  // by uid
  for (const service::QueuedEvent& event : *claimed) {
    for (const EventCase& c : kEvents) {
      if (c.uid != event.event.uid) continue;
      ids[c.uid] = event.event.event_id;
      ASSERT_TRUE(queue.Settle("test", {{event.id, c.state, 5000, "refused"}}).ok());
    }
  }

  const auto by_network = [&] {
    Result<std::vector<service::NetworkOverview>> summary = admin_->Summary(7200);
    EXPECT_TRUE(summary.ok()) << summary.status().ToString();
    std::map<std::string, std::pair<int64_t, int64_t>> counts;  // pending, dead
    if (!summary.ok()) return counts;
    for (const service::NetworkOverview& network : *summary) {
      counts[network.social_type] = {network.deliveries_pending, network.deliveries_dead};
    }
    return counts;
  };
  std::map<std::string, std::pair<int64_t, int64_t>> counts = by_network();
  EXPECT_EQ(counts.size(), 2u) << "the event of no network is in no row";
  EXPECT_EQ(counts["sandbox"], std::make_pair(int64_t{2}, int64_t{1}));
  // Not configured, and no records: shown for its events.
  EXPECT_EQ(counts["elsewhere"], std::make_pair(int64_t{0}, int64_t{2}));

  Result<std::string> retried = admin_->RetryEvent(ids[3]);
  ASSERT_TRUE(retried.ok()) << retried.status().ToString();
  EXPECT_EQ(*retried, "sandbox");
  counts = by_network();
  EXPECT_EQ(counts["sandbox"], std::make_pair(int64_t{3}, int64_t{0}));
  EXPECT_EQ(counts["elsewhere"], std::make_pair(int64_t{0}, int64_t{2}));
  service::EventQuery pending;
  pending.state = service::kEventPending;
  Result<std::vector<service::QueuedEvent>> listed = queue.List(pending);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ(listed->back().event.event_id, ids[3]);
  EXPECT_EQ(listed->back().attempts, 0);
  EXPECT_EQ(listed->back().next_attempt_ms, 0) << "due at once";

  // Only a dead event is sent again this way: one pending (the one just
  // retried), one delivered, an id no event has.
  for (const std::string& id : {ids[3], ids[1], ids[4], std::string("msg_unknown")}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(admin_->RetryEvent(id).status().IsNotFound());
  }
  Result<std::vector<service::QueuedEvent>> all = queue.List({});
  ASSERT_TRUE(all.ok());
  for (const service::QueuedEvent& event : *all) {
    if (event.event.event_id == ids[4]) {
      EXPECT_EQ(event.state, service::kEventDelivered);
    }
  }
  // The event of no network is retried too, and names none.
  retried = admin_->RetryEvent(ids[7]);
  ASSERT_TRUE(retried.ok()) << retried.status().ToString();
  EXPECT_EQ(*retried, "");
}

}  // namespace
}  // namespace tarn::testing
