// The account events in the store and their delivery, in one process, on
// both engines: signatures as the standardwebhooks package computes them; a
// change that rolls back leaves no event; a receiver that is down for a
// while gets every event afterwards, each account's in order, the tries
// spaced as the schedule and Retry-After say; 410 and dead events; several
// hosts' deliverers on one store send each event once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "service/events/delivery.h"
#include "service/events/signing.h"
#include "service/store/event_payloads.h"
#include "service/store/event_rows.h"
#include "service/store/rows_engine.h"
#include "service/store/store_engine.h"
#include "tests/pg/engine_fixture.h"
#include "tests/webhooks/receiver.h"

namespace tarn::webhooks_test {
namespace {

using pg_test::Engine;
using pg_test::EngineTest;
using service::EventQueue;
using service::EventRow;
using service::QueuedEvent;
using service::events::Deliverer;
using service::events::DeliverySettings;
using service::events::Endpoint;

TEST(WebhookSigning, SignaturesAreThoseOfTheStandardWebhooksPackage) {
  // The package's Webhook(kSecret).sign("msg_1", 1700000000 s, "{}").
  Result<std::string> key = service::events::DecodeSecret(kSecret);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(service::events::Signature({*key}, "msg_1", 1700000000, "{}"),
            "v1,x5lVgj0b/JJJaUYaa1+6I5J/EECcryrPlFN4VrkmI94=");
  // Two secrets: two signatures, space separated, the first as alone.
  const std::string two = service::events::Signature({*key, *key + "x"}, "msg_1", 1700000000, "{}");
  EXPECT_EQ(two.substr(0, two.find(' ')), "v1,x5lVgj0b/JJJaUYaa1+6I5J/EECcryrPlFN4VrkmI94=");
  EXPECT_EQ(two.rfind("v1,", two.size()), two.find(' ') + 1);
  for (const char* bad :
       {"MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw", "whsec_not*base64", "whsec_c2hvcnQ="}) {
    EXPECT_FALSE(service::events::DecodeSecret(bad).ok()) << bad;
  }
}

TEST(WebhookEndpoints, UrlsAreHttpsOrLoopbackAndPrivateOnlyWhenAllowed) {
  struct Case {
    const char* url;
    bool allow_private;
    bool ok;
  } cases[] = {
      {"https://hooks.example.org/in", false, true},
      {"http://hooks.example.org/in", false, false},
      {"http://127.0.0.1:9/in", false, false},
      {"http://127.0.0.1:9/in", true, true},
      {"https://hooks.example.org/in#x", false, false},
      {"ftp://hooks.example.org/in", false, false},
  };
  for (const Case& c : cases) {
    Endpoint endpoint;
    endpoint.url = c.url;
    endpoint.allow_private = c.allow_private;
    endpoint.keys = {"k"};
    EXPECT_EQ(service::events::CheckEndpoint(endpoint).ok(), c.ok) << c.url;
  }
  EXPECT_TRUE(service::events::TakesType({"account.*"}, "account.linked"));
  EXPECT_FALSE(service::events::TakesType({"account.*"}, "user.removed"));
  EXPECT_TRUE(service::events::TakesType({}, "user.removed"));
}

// A store of the engine under test and its event queue.
class EventsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    database_ = NewDatabase();
    engine_ = service::OpenStoreEngine(database_, true, {}).value();
    queue_ = QueueOf(engine_);
  }

  static std::shared_ptr<EventQueue> QueueOf(const std::shared_ptr<service::StoreEngine>& engine) {
    auto rows = std::dynamic_pointer_cast<service::RowsEngine>(engine);
    return std::make_shared<EventQueue>(rows->rows());
  }

  // `per_user` events for each of `users` users, interleaved, in one
  // transaction each.
  void Write(int users, int per_user) {
    for (int n = 0; n < per_user; ++n) {
      for (int uid = 1; uid <= users; ++uid) {
        ASSERT_TRUE(
            queue_->Record({service::RecoveredEvent(static_cast<unsigned>(uid), "net")}).ok());
      }
    }
  }

  Endpoint To(const Receiver& receiver) const {
    Endpoint endpoint;
    endpoint.url = receiver.url();
    endpoint.keys = {*service::events::DecodeSecret(kSecret)};
    endpoint.allow_private = true;
    return endpoint;
  }

  static DeliverySettings Quick() {
    DeliverySettings settings;
    settings.first_retry_ms = 200;
    settings.idle_ms = 50;
    settings.total_timeout_ms = 5000;
    return settings;
  }

  std::vector<QueuedEvent> All() { return *queue_->List({}); }

  std::string database_;
  std::shared_ptr<service::StoreEngine> engine_;
  std::shared_ptr<EventQueue> queue_;
};

TEST_P(EventsTest, AChangeThatRollsBackLeavesNoEvent) {
  service::SealedToken token;
  token.uid = 7;
  token.social_type = "net";
  token.social_id = "id-7";
  token.access_sealed = "a";
  token.refresh_sealed = "r";
  token.stored_at = 100;
  // The second event cannot go in (it has no id): the save goes back with
  // it, and so does the first event.
  service::ChangeRecords with;
  with.events.push_back(service::LinkedEvent(7, "net", "id-7", false));
  with.events.push_back(with.events[0]);
  with.events.back().event_id.clear();
  EXPECT_FALSE(engine_->SaveToken(token, with).ok());
  EXPECT_TRUE(engine_->FindToken(7, "net").status().IsNotFound());
  EXPECT_TRUE(All().empty());

  // A change that finds nothing to change writes no event.
  service::UnlinkRow unlink;
  unlink.uid = 7;
  unlink.social_type = "net";
  service::ChangeRecords gone;
  gone.events.push_back(
      service::UnlinkedEvent(7, "net", service::UnlinkCause::kUser, service::Revocation::kPending));
  EXPECT_TRUE(engine_->UnlinkToken(unlink, gone).IsNotFound());
  ASSERT_TRUE(engine_->SaveToken(token).ok());
  service::ChangeRecords mark;
  mark.events.push_back(service::NeedsAttentionEvent(7, "net", {6105, 400, "invalid_grant"}));
  EXPECT_TRUE(engine_->MarkToken(7, "net", /*stored_at=*/99, {6105, 400, "x"}, mark).ok());
  EXPECT_TRUE(All().empty());
  // The change that does happen has its event.
  EXPECT_TRUE(engine_->MarkToken(7, "net", 100, {6105, 400, "x"}, mark).ok());
  ASSERT_EQ(All().size(), 1u);
  EXPECT_EQ(All()[0].event.type, "account.needs_attention");
}

TEST_P(EventsTest, AReceiverDownForAWhileGetsEveryEventAfterInOrderPerAccount) {
  Receiver receiver;
  ASSERT_TRUE(receiver.running());
  receiver.Answer(503);
  Write(3, 4);
  Deliverer deliverer(queue_, {To(receiver)}, Quick());
  deliverer.Start();
  // Down until every account's first event was refused three times.
  receiver.WaitFor([](const Json::Value& log) {
    std::map<std::string, int> refused;
    for (const Json::Value& a : log) ++refused[a["id"].asString()];
    int thrice = 0;
    for (const auto& [id, n] : refused) thrice += n >= 3;
    return thrice >= 3;
  });
  receiver.Answer(204);
  const Json::Value log =
      receiver.WaitFor([](const Json::Value& l) { return Delivered(l).size() >= 12; });
  deliverer.Stop();
  const Json::Value delivered = Delivered(log);
  ASSERT_EQ(delivered.size(), 12u);

  std::map<std::string, int64_t> order;  // event id -> its row's place
  std::map<std::string, unsigned> uid_of;
  for (const QueuedEvent& e : All()) {
    order[e.event.event_id] = e.id;
    uid_of[e.event.event_id] = e.event.uid;
    EXPECT_EQ(e.state, service::kEventDelivered);
  }
  std::map<unsigned, int64_t> last;  // per user, the last delivered event's place
  for (const Json::Value& attempt : delivered) {
    const std::string id = attempt["id"].asString();
    EXPECT_GT(order[id], last[uid_of[id]]) << "out of order for user " << uid_of[id];
    last[uid_of[id]] = order[id];
  }
  // Nothing of an account goes while its earlier event waits, and the
  // tries of one event are spaced at least as the schedule's lower bound
  // (half the delay, which doubles from 200 ms).
  std::map<std::string, std::vector<int64_t>> tries;
  for (const Json::Value& attempt : log) {
    EXPECT_TRUE(attempt["verified"].asBool());
    tries[attempt["id"].asString()].push_back(attempt["at_ms"].asInt64());
  }
  for (const auto& [id, at] : tries) {
    for (size_t i = 1; i < at.size(); ++i) {
      EXPECT_GE(at[i] - at[i - 1], (int64_t{200} << (i - 1)) / 2 - 5) << id << " try " << i;
    }
  }
}

TEST_P(EventsTest, RetryAfterIsHonouredGoneStopsAndDeadEventsAreReplayed) {
  Receiver receiver;
  ASSERT_TRUE(receiver.running());
  receiver.Answer(429, "1");
  Write(1, 1);
  Deliverer deliverer(queue_, {To(receiver)}, Quick());
  ASSERT_EQ(deliverer.DeliverOnce(0), 1);
  QueuedEvent waiting = All()[0];
  EXPECT_EQ(waiting.state, service::kEventPending);
  // Asked to come back in a second: not claimable before.
  const int64_t now = waiting.next_attempt_ms - 1000;
  EXPECT_EQ(deliverer.DeliverOnce(now + 900), 0);

  // Past its retry period the event is dead and stays; replayed, it goes.
  DeliverySettings brief = Quick();
  brief.retry_period_ms = 1;
  Deliverer impatient(queue_, {To(receiver)}, brief);
  receiver.Answer(503);
  ASSERT_EQ(impatient.DeliverOnce(waiting.next_attempt_ms), 1);
  ASSERT_EQ(queue_->List({service::kEventDead, std::nullopt, 10})->size(), 1u);
  EXPECT_EQ(impatient.DeliverOnce(waiting.next_attempt_ms + 3600 * 1000), 0);
  EXPECT_EQ(*queue_->Replay({}), 1);
  receiver.Answer(204);
  ASSERT_EQ(impatient.DeliverOnce(waiting.next_attempt_ms), 1);
  EXPECT_EQ(All()[0].state, service::kEventDelivered);

  // An endpoint that answers 410 is told nothing more.
  receiver.Answer(410);
  Write(1, 2);
  const size_t before = receiver.Log().size();
  ASSERT_EQ(deliverer.DeliverOnce(waiting.next_attempt_ms + 1), 1);
  ASSERT_EQ(deliverer.DeliverOnce(waiting.next_attempt_ms + 2), 1);
  EXPECT_EQ(receiver.Log().size(), before + 1);
  for (const QueuedEvent& e : All()) EXPECT_EQ(e.state, service::kEventDelivered);

  // Delivered events go once old enough; a pending one stays whatever its age.
  Write(2, 1);
  ASSERT_EQ(deliverer.DeliverOnce(waiting.next_attempt_ms + 3), 2);  // gone: settled at once
  Write(3, 1);
  ASSERT_TRUE(queue_->PruneDelivered(int64_t{1} << 62).ok());
  const std::vector<QueuedEvent> left = All();
  ASSERT_EQ(left.size(), 3u);
  for (const QueuedEvent& e : left) EXPECT_EQ(e.state, service::kEventPending);
}

// Three deliverers, each on a pool of its own as three hosts would be,
// while events are written: every event is sent once (no answer is lost
// here, so none is sent again).
// A batch's attempts are made one after another while one more fits in its
// lease; what is left is given back unattempted, claimable again at once.
TEST_P(EventsTest, ABatchLongerThanItsLeaseGivesBackWhatItCannotAttempt) {
  Receiver receiver;
  ASSERT_TRUE(receiver.running());
  receiver.Answer(204, "", 300);
  Write(5, 1);
  DeliverySettings tight = Quick();
  tight.total_timeout_ms = 1000;
  tight.lease_ms = 2500;  // room for the first two answers, each 300 ms
  Deliverer deliverer(queue_, {To(receiver)}, tight);
  ASSERT_EQ(deliverer.DeliverOnce(tarn::NowMs()), 5);
  int delivered = 0;
  for (const QueuedEvent& e : All()) {
    if (e.state == service::kEventDelivered) {
      ++delivered;
      EXPECT_EQ(e.attempts, 1);
    } else {
      EXPECT_EQ(e.state, service::kEventPending);
      EXPECT_EQ(e.attempts, 0) << "an attempt given back is not counted";
    }
  }
  EXPECT_EQ(delivered, 2);
  EXPECT_EQ(receiver.Log().size(), 2u);
  receiver.Answer(204);
  ASSERT_EQ(deliverer.DeliverOnce(tarn::NowMs()), 3);
  for (const QueuedEvent& e : All()) EXPECT_EQ(e.state, service::kEventDelivered);
}

TEST_P(EventsTest, ConcurrencyOfSeveralHostsSendsEachEventOnce) {
  Receiver receiver;
  ASSERT_TRUE(receiver.running());
  std::vector<std::unique_ptr<Deliverer>> hosts;
  std::vector<std::shared_ptr<service::StoreEngine>> engines;
  for (int i = 0; i < 3; ++i) {
    engines.push_back(service::OpenStoreEngine(database_, false, {}).value());
    hosts.push_back(std::make_unique<Deliverer>(QueueOf(engines.back()),
                                                std::vector<Endpoint>{To(receiver)}, Quick()));
    hosts.back()->Start();
  }
  constexpr int kUsers = 8, kPerUser = 15;
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 0; n < kPerUser; ++n) {
        for (int uid = 1 + w; uid <= kUsers; uid += 2) {
          EXPECT_TRUE(
              queue_->Record({service::RecoveredEvent(static_cast<unsigned>(uid), "net")}).ok());
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  const Json::Value log = receiver.WaitFor(
      [](const Json::Value& l) { return Delivered(l).size() >= kUsers * kPerUser; });
  for (auto& host : hosts) host->Stop();
  const Json::Value delivered = Delivered(log);
  EXPECT_EQ(delivered.size(), static_cast<unsigned>(kUsers * kPerUser));
  std::set<std::string> ids;
  std::set<int> connections;  // the senders' ports
  for (const Json::Value& attempt : delivered) {
    EXPECT_TRUE(ids.insert(attempt["id"].asString()).second) << "sent twice";
    connections.insert(attempt["peer"].asInt());
  }
  for (const QueuedEvent& e : All()) {
    EXPECT_EQ(e.state, service::kEventDelivered);
    EXPECT_EQ(e.attempts, 1);
  }
  // A host keeps its connections to an endpoint from one event to the next.
  EXPECT_LE(connections.size(), 3u * static_cast<size_t>(std::max(1, Quick().workers)));
}

INSTANTIATE_TEST_SUITE_P(Engines, EventsTest, ::testing::Values(Engine::kSqlite, Engine::kPostgres),
                         pg_test::EngineName);

}  // namespace
}  // namespace tarn::webhooks_test
