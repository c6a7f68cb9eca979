// The token store, the outbox and the host's users and sessions behave the
// same on both engines.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "host/auth/users.h"
#include "service/social_service.h"
#include "service/store/event_payloads.h"
#include "service/store/event_rows.h"
#include "service/store/outbox.h"
#include "service/store/rows_engine.h"
#include "service/store/store_engine.h"
#include "service/store/token_cipher.h"
#include "service/store/token_store.h"
#include "tests/pg/engine_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/manual_clock.h"

namespace tarn::pg_test {
namespace {

using Code = Status::Code;

// The code of a store's answer.
Code CodeOf(const Status& status) { return status.code(); }

// Takes the value of `result` into `out` when there is one; its code.
template <typename T>
Code Into(Result<T> result, T* out) {
  // On failure `out` keeps what it held, so a test can go on using an earlier value after an
  // expected kNotFound. The status is read after the value has been moved out, which relies on the
  // move leaving the status alone.
  if (result.ok()) *out = std::move(result).value();
  return result.status().code();
}

// The engine's read of a record that must be there.
service::SealedToken MustFind(service::StoreEngine& engine, unsigned int uid,
                              const std::string& social_type) {
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void. A
  // missing record gives an empty token, so the caller's comparisons fail instead of the test
  // reading a value that is not there.
  Result<service::SealedToken> found = engine.FindToken(uid, social_type);
  EXPECT_TRUE(found.ok()) << found.status().ToString();
  return found.ok() ? *found : service::SealedToken{};
}
using service::TokenRecord;

// Each TEST_P of this fixture runs once per engine, named by GetParam(). The tests reach one
// database by up to three ways: the token store, which seals and opens tokens, the bare engine,
// which shows the rows as they are held, and the whole service.
class TokenStoreEngines : public EngineTest {
 protected:
  // Every call opens its own engine and its own key ring, so two calls on one database share
  // nothing but that database. Tests about particular keys write `key_file` with WriteKeys before
  // they call this.
  std::unique_ptr<service::TokenStore> OpenStore(const std::string& database,
                                                 const std::string& key_file = "token.key") {
    auto keys = service::KeyRing::Load(Path(key_file).string(), "TARN_TEST_UNSET_KEY").value();
    return std::make_unique<service::TokenStore>(
        service::OpenStoreEngine(database, true, {}).value(), keys);
  }
  // The whole service on `database`, with the keys OpenStore uses and the
  // default networks (the sandbox only).
  service::ServiceOptions Options(const std::string& database) {
    // The key file and the variable name must match OpenStore's defaults, or the service could not
    // open the tokens that a test saved through the store.
    service::ServiceOptions options;
    options.database_path = database;
    options.key_file = Path("token.key").string();
    options.key_env = "TARN_TEST_UNSET_KEY";
    return options;
  }
};

// Sets just the caller's part of a record. The name, the expiry, the mark and the times keep their
// defaults; the store itself fills in stored_at and linked_at on a save.
TokenRecord Record(const std::string& type, const std::string& id, const std::string& access,
                   const std::string& refresh) {
  TokenRecord record;
  record.social_type = type;
  record.social_id = id;
  record.access_token = access;
  record.refresh_token = refresh;
  return record;
}

// A pending unlink note of user 1 on "net", noted at `at`, next tried at
// `next`.
service::UnlinkRow PendingNote(int64_t at, int64_t next) {
  // The revocation state is left at its default, which the tests rely on being kPending. The id is
  // left unset too: the store fills it in when it writes the note.
  service::UnlinkRow row;
  row.uid = 1;
  row.social_type = "net";
  row.at = at;
  row.next_attempt_at = next;
  return row;
}

TEST_P(TokenStoreEngines, SavesReplacesReadsAndDeletes) {
  auto store = OpenStore(NewDatabase());
  TokenRecord out;
  // No record is an answer of its own, kNotFound, and not a failure of the store.
  EXPECT_EQ(Into(store->Get(1, "sandbox"), &out), Code::kNotFound);
  ASSERT_EQ(CodeOf(store->Save(1, Record("sandbox", "sb-alice", "access-1", ""))), Code::kOk);
  ASSERT_EQ(CodeOf(store->Save(1, Record("other", "o-alice", "access-o", "refresh-o"))), Code::kOk);
  ASSERT_EQ(CodeOf(store->Save(2, Record("sandbox", "sb-bob", "access-b", "refresh-b"))),
            Code::kOk);
  // A second save of the same user and network replaces the record.
  ASSERT_EQ(CodeOf(store->Save(1, Record("sandbox", "sb-alice2", "access-2", "refresh-2"))),
            Code::kOk);

  // What must be there after the replacement. The first row has the second save's values in every
  // field; the other two share its user or its network and show that a save touches only the
  // record with both the same.
  struct Case {
    unsigned int uid;
    const char* type;
    const char* id;
    const char* access;
    const char* refresh;
  } cases[] = {
      {1, "sandbox", "sb-alice2", "access-2", "refresh-2"},
      {1, "other", "o-alice", "access-o", "refresh-o"},
      {2, "sandbox", "sb-bob", "access-b", "refresh-b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.uid) + "/" + c.type);
    ASSERT_EQ(Into(store->Get(c.uid, c.type), &out), Code::kOk);
    EXPECT_EQ(out.social_type, c.type);
    EXPECT_EQ(out.social_id, c.id);
    EXPECT_EQ(out.access_token, c.access);
    EXPECT_EQ(out.refresh_token, c.refresh);
    // Record() sets no time, so a positive value here was put in by the store.
    EXPECT_GT(out.stored_at, 0);
  }
  // The first delete removes the record and the second reports that there was none. The user's
  // record on the other network must outlive both.
  EXPECT_EQ(CodeOf(store->Delete(1, "sandbox")), Code::kOk);
  EXPECT_EQ(CodeOf(store->Delete(1, "sandbox")), Code::kNotFound);
  EXPECT_EQ(Into(store->Get(1, "sandbox"), &out), Code::kNotFound);
  EXPECT_EQ(Into(store->Get(1, "other"), &out), Code::kOk);
}

// A record's life on both engines: marked as needing its user (a record
// saved since is left alone), listed without its tokens, unlinked with a
// pending revocation that keeps its tokens until it is settled.
TEST_P(TokenStoreEngines, MarksListingsAndUnlinks) {
  auto store = OpenStore(NewDatabase());
  TokenRecord alice = Record("net", "n-alice", "access-a", "refresh-a");
  alice.name = "Alice";
  alice.expires_at = 5000;
  ASSERT_EQ(CodeOf(store->Save(1, alice)), Code::kOk);
  ASSERT_EQ(CodeOf(store->Save(1, Record("sandbox", "sb-alice", "access-s", ""))), Code::kOk);
  TokenRecord read;
  ASSERT_EQ(Into(store->Get(1, "net"), &read), Code::kOk);
  EXPECT_EQ(read.name, "Alice");
  EXPECT_EQ(read.expires_at, 5000);
  EXPECT_GT(read.linked_at, 0);

  TokenRecord stale = read;
  // Mark compares stored_at of the record it is given with the one held. One second less makes
  // them differ, so the mark is dropped, yet the answer is still kOk: losing to a newer save is no
  // error.
  stale.stored_at -= 1;  // as read before a save that came since
  const service::Attention why{6105, 400, "invalid_grant"};
  ASSERT_EQ(CodeOf(store->Mark(1, stale, why)), Code::kOk);
  ASSERT_EQ(Into(store->Get(1, "net"), &read), Code::kOk);
  EXPECT_FALSE(read.attention.needed());
  // This time `read` is the record as it is held now, so the mark sticks. `read` itself was
  // fetched before the mark and carries none, which matters when it is saved again below.
  ASSERT_EQ(CodeOf(store->Mark(1, read, why)), Code::kOk);
  std::vector<service::AccountSummary> accounts;
  ASSERT_EQ(Into(store->List(1), &accounts), Code::kOk);
  ASSERT_EQ(accounts.size(), 2u);
  // The checks by index rely on the list's order, with "net" ahead of "sandbox".
  EXPECT_EQ(accounts[0].social_type, "net");
  EXPECT_EQ(accounts[0].attention.code, 6105);
  EXPECT_EQ(accounts[0].attention.status, 400);
  EXPECT_EQ(accounts[0].attention.detail, "invalid_grant");
  EXPECT_EQ(accounts[1].social_type, "sandbox");
  EXPECT_FALSE(accounts[1].attention.needed());
  // A marked record is not renewed ahead; a save clears the mark.
  std::vector<service::SealedToken> expiring;
  // The expiry of 5000 lies between 0 and 6000, so only the mark keeps the record out: the same
  // call after the save finds it. The sandbox record has no expiry set and is in neither answer.
  ASSERT_EQ(Into(store->Expiring(0, 6000, 10), &expiring), Code::kOk);
  EXPECT_TRUE(expiring.empty());
  ASSERT_EQ(CodeOf(store->Save(1, read)), Code::kOk);
  ASSERT_EQ(Into(store->Expiring(0, 6000, 10), &expiring), Code::kOk);
  ASSERT_EQ(expiring.size(), 1u);
  EXPECT_EQ(expiring[0].social_type, "net");
  // The listing leaves the sealed tokens out; whoever renews a record has to read it in full.
  EXPECT_TRUE(expiring[0].access_sealed.empty());

  service::UnlinkRow row = PendingNote(100, 100);
  ASSERT_EQ(CodeOf(store->Unlink(row, read)), Code::kOk);
  // The id was filled in by Unlink through its `row` argument. UpdateUnlink needs a row with its
  // id to find the note again.
  EXPECT_GT(row.id, 0);
  // Into leaves `read` alone on kNotFound, so the next Unlink is still given the record that was
  // removed.
  EXPECT_EQ(Into(store->Get(1, "net"), &read), Code::kNotFound);
  service::UnlinkRow again = row;
  EXPECT_EQ(CodeOf(store->Unlink(again, read)), Code::kNotFound);  // nothing left to remove

  std::vector<service::PendingRevocation> due;
  // The note is next tried at 100: at 99 it is not due yet, at 100 it is, so the bound is
  // inclusive.
  ASSERT_EQ(Into(store->DueRevocations(99, 10), &due), Code::kOk);
  EXPECT_TRUE(due.empty());
  ASSERT_EQ(Into(store->DueRevocations(100, 10), &due), Code::kOk);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].access_token, "access-a");
  EXPECT_EQ(due[0].refresh_token, "refresh-a");
  // Any settled outcome ends the retries. The look at 1000 is long past the note's next attempt at
  // 100, so only the new state can keep it from being due.
  due[0].row.revocation = service::Revocation::kRevoked;
  ASSERT_EQ(CodeOf(store->UpdateUnlink(due[0].row)), Code::kOk);
  due.clear();
  ASSERT_EQ(Into(store->DueRevocations(1000, 10), &due), Code::kOk);
  EXPECT_TRUE(due.empty());
  std::vector<service::UnlinkRow> unlinks;
  // The second argument is the earliest time wanted. The note made at 100 is listed from 0 and no
  // longer from 101.
  ASSERT_EQ(Into(store->Unlinks(1, 0), &unlinks), Code::kOk);
  ASSERT_EQ(unlinks.size(), 1u);
  EXPECT_EQ(unlinks[0].revocation, service::Revocation::kRevoked);
  EXPECT_EQ(unlinks[0].at, 100);
  unlinks.clear();
  ASSERT_EQ(Into(store->Unlinks(1, 101), &unlinks), Code::kOk);
  EXPECT_TRUE(unlinks.empty());

  // Settled notes go once old enough; pending ones stay, whatever their age.
  ASSERT_EQ(CodeOf(store->Save(1, Record("net", "n-alice", "access-b", "refresh-b"))), Code::kOk);
  ASSERT_EQ(Into(store->Get(1, "net"), &read), Code::kOk);
  // Older than the settled note (50 against 100), so if age alone decided, this one would be
  // pruned first.
  service::UnlinkRow pending = PendingNote(50, 5000);
  ASSERT_EQ(CodeOf(store->Unlink(pending, read)), Code::kOk);
  // The bound is exclusive: the settled note made at 100 survives a prune at 100 and goes with one
  // at 101. The pending note made at 50 is older than both bounds and stays, since its tokens are
  // still needed to revoke.
  ASSERT_EQ(CodeOf(store->PruneUnlinks(100)), Code::kOk);
  ASSERT_EQ(Into(store->Unlinks(1, 0), &unlinks), Code::kOk);
  EXPECT_EQ(unlinks.size(), 2u);
  unlinks.clear();
  ASSERT_EQ(CodeOf(store->PruneUnlinks(101)), Code::kOk);
  ASSERT_EQ(Into(store->Unlinks(1, 0), &unlinks), Code::kOk);
  ASSERT_EQ(unlinks.size(), 1u);
  EXPECT_EQ(unlinks[0].revocation, service::Revocation::kPending);
}

TEST_P(TokenStoreEngines, TokensAreSealedAtRestAndBoundToTheirKey) {
  const std::string database = NewDatabase();
  auto store = OpenStore(database);
  ASSERT_EQ(
      CodeOf(store->Save(5, Record("sandbox", "sb-carol", "clear-access-77", "clear-refresh-77"))),
      Code::kOk);
  // What the database holds: the tokens sealed, the account id as it is.
  auto engine = service::OpenStoreEngine(database, false, {}).value();
  service::SealedToken row;
  // Read through an engine that was given no keys, so this is the row as the database holds it.
  row = MustFind(*engine, 5, "sandbox");
  EXPECT_EQ(row.social_id, "sb-carol");
  EXPECT_EQ(row.access_sealed.find("clear-access-77"), std::string::npos);
  EXPECT_EQ(row.refresh_sealed.find("clear-refresh-77"), std::string::npos);
  // Another key opens nothing; a row moved to another user opens nothing.
  TokenRecord out;
  // With the wrong key the answer is kCorruption and not kNotFound: the record is there but cannot
  // be opened.
  EXPECT_EQ(Into(OpenStore(database, "other.key")->Get(5, "sandbox"), &out), Code::kCorruption);
  // The sealed bytes are stored unchanged under user 6 and read with the right key. They still do
  // not open, because the seal also covers whose record it is; without that, a row copied between
  // users would hand over the tokens.
  row.uid = 6;
  ASSERT_TRUE(engine->SaveToken(row).ok());
  EXPECT_EQ(Into(store->Get(6, "sandbox"), &out), Code::kCorruption);
}

// Two stores on one database stand for two hosts.
TEST_P(TokenStoreEngines, ConcurrentSavesOfOneRecordLeaveOneConsistentRecord) {
  const std::string database = NewDatabase();
  auto first = OpenStore(database);
  auto second = OpenStore(database);
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  // Four writers make 40 saves each, 160 in all, on the same user and network. Odd writers use the
  // first store and even ones the second, so there is contention both within a store and between
  // two.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      service::TokenStore& store = t % 2 ? *first : *second;
      for (int i = 0; i < 40; ++i) {
        // The same tag goes into the id and both tokens. A record put together from two saves
        // would show as tags that differ.
        std::string tag = std::to_string(t) + "-" + std::to_string(i);
        if (!store.Save(9, Record("sandbox", "id-" + tag, "access-" + tag, "refresh-" + tag))
                 .ok()) {
          // Failures are counted here and checked after the join, so one failed save does not end
          // its writer's loop and lessen the contention.
          ++failures;
        }
      }
    });
  }
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  TokenRecord out;
  ASSERT_EQ(Into(first->Get(9, "sandbox"), &out), Code::kOk);
  // Any writer may have been last, so the expected tag comes from the record itself. Cutting off
  // "id-" turns "id-2-39" into "2-39", and both tokens must end in the same.
  const std::string tag = out.social_id.substr(3);
  EXPECT_EQ(out.access_token, "access-" + tag);
  EXPECT_EQ(out.refresh_token, "refresh-" + tag);
}

// The store's own operations, which work without the service's keys and
// networks: the operators' purge and the readiness look.
TEST_P(TokenStoreEngines, StoreOperationsPurgeAndProbe) {
  const std::string database = NewDatabase();
  // This has to come before OpenStore, which creates the SQLite file. Until then the operations
  // answer not found: they open an existing store and do not make one.
  if (GetParam() == Engine::kSqlite) {
    EXPECT_TRUE(service::OpenStoreOperations(Options(database)).status().IsNotFound());
  }
  auto store = OpenStore(database);
  for (const auto& [uid, type] : std::vector<std::pair<unsigned int, std::string>>{
           {1, "sandbox"}, {1, "other"}, {2, "sandbox"}, {2, "other"}, {3, "other"}}) {
    ASSERT_EQ(CodeOf(store->Save(uid, Record(type, "id", "access", "refresh"))), Code::kOk);
  }
  auto opened = service::OpenStoreOperations(Options(database));
  ASSERT_TRUE(opened.ok()) << opened.status().ToString();
  service::StoreOperations& operations = **opened;
  EXPECT_TRUE(operations.Probe().ok());

  // The cases run in order on one store and build on each other. The second repeats the first and
  // finds nothing left, which gives an empty list and no error, as does user 4, who has no record.
  // An empty network means all networks of the user.
  struct Case {
    unsigned int uid;
    const char* network;
    std::vector<std::string> removed;
  } cases[] = {
      {1, "other", {"other"}},
      {1, "other", {}},
      {2, "", {"other", "sandbox"}},
      {4, "", {}},
  };
  for (const Case& c : cases) {
    Result<std::vector<std::string>> removed = operations.PurgeUser(c.uid, c.network);
    ASSERT_TRUE(removed.ok()) << removed.status().ToString();
    // The order in which a purge names the networks is not part of what is tested.
    std::sort(removed->begin(), removed->end());
    EXPECT_EQ(*removed, c.removed) << c.uid << "/" << c.network;
  }
  // Two records must survive: user 1's sandbox one, because only "other" was named for that user,
  // and user 3's, because no purge was for that user.
  TokenRecord out;
  EXPECT_EQ(Into(store->Get(1, "sandbox"), &out), Code::kOk);
  EXPECT_EQ(Into(store->Get(3, "other"), &out), Code::kOk);
  for (const auto& [uid, type] : std::vector<std::pair<unsigned int, std::string>>{
           {1, "other"}, {2, "sandbox"}, {2, "other"}}) {
    EXPECT_EQ(Into(store->Get(uid, type), &out), Code::kNotFound) << uid << "/" << type;
  }

  // Only SQLite's database is a file that can be moved aside. The probe must notice this though
  // `operations` opened the file earlier, and must recover once it is back, without being opened
  // again.
  if (GetParam() == Engine::kSqlite) {
    std::filesystem::rename(database, database + ".away");
    EXPECT_TRUE(operations.Probe().IsUnavailable());
    std::filesystem::rename(database + ".away", database);
    EXPECT_TRUE(operations.Probe().ok());
  }
}

// The retention purge of the service: sandbox tokens are kept 10 s, others
// 100 s; 11 s later only the sandbox ones go.
TEST_P(TokenStoreEngines, RetentionUnlinksByEachNetworksPeriod) {
  const std::string database = NewDatabase();
  auto store = OpenStore(database);
  for (const auto& [uid, type] : std::vector<std::pair<unsigned int, std::string>>{
           {1, "sandbox"}, {1, "other"}, {2, "sandbox"}, {3, "other"}}) {
    ASSERT_EQ(CodeOf(store->Save(uid, Record(type, "id", "access", "refresh"))), Code::kOk);
  }
  Result<service::SocialServiceParts> opened = service::OpenSocialService(Options(database));
  ASSERT_TRUE(opened.ok()) << opened.status().ToString();
  service::SocialServiceParts service = std::move(*opened);
  // The current time is passed in, so the test does not wait. The saves were made at or before
  // now, so at now + 11 they have been idle for at least 11 s: over the sandbox's 10 and, unless
  // the run is very slow, well under 100.
  service::UnlinkReport purged = service.maintenance->UnlinkIdle(
      [](const std::string& network) { return network == "sandbox" ? 10 : 100; },
      std::time(nullptr) + 11);
  ASSERT_TRUE(purged.status.ok()) << purged.status.ToString();
  std::vector<std::pair<unsigned int, std::string>> removed = purged.unlinked;
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed,
            (std::vector<std::pair<unsigned int, std::string>>{{1, "sandbox"}, {2, "sandbox"}}));
  TokenRecord out;
  EXPECT_EQ(Into(store->Get(1, "other"), &out), Code::kOk);
  EXPECT_EQ(Into(store->Get(3, "other"), &out), Code::kOk);
}

// A use counts like a save: the purge goes by the later of the two. Uses
// are noted at most once a minute.
TEST_P(TokenStoreEngines, RetentionCountsFromTheLaterOfSaveAndUse) {
  const std::string database = NewDatabase();
  auto store = OpenStore(database);
  // The engine shows used_at as it is held and lets the test choose the time of a use, which would
  // otherwise need real waiting.
  auto engine = service::OpenStoreEngine(database, false, {}).value();
  ASSERT_EQ(CodeOf(store->Save(1, Record("sandbox", "used", "access", ""))), Code::kOk);
  ASSERT_EQ(CodeOf(store->Save(2, Record("sandbox", "idle", "access", ""))), Code::kOk);
  service::SealedToken row;
  row = MustFind(*engine, 1, "sandbox");
  const int64_t saved = row.stored_at;
  // A save sets both times alike, so a record that was never used since counts from its save.
  EXPECT_EQ(row.used_at, saved);

  // Each touch is measured from the last one noted, not the last one made. At +30 only 30 s have
  // passed since the save, so it is dropped; +61 is noted; +100 is only 39 s after that and is
  // dropped again.
  struct Touch {
    int64_t at;
    int64_t noted;
  } touches[] = {{saved + 30, saved}, {saved + 61, saved + 61}, {saved + 100, saved + 61}};
  for (const Touch& t : touches) {
    // A touch that is too early to be noted is answered ok as well; it simply changes nothing.
    ASSERT_TRUE(engine->TouchToken(1, "sandbox", t.at).ok());
    row = MustFind(*engine, 1, "sandbox");
    EXPECT_EQ(row.used_at, t.noted) << "touched at +" << t.at - saved;
  }

  Result<service::SocialServiceParts> opened = service::OpenSocialService(Options(database));
  ASSERT_TRUE(opened.ok()) << opened.status().ToString();
  service::SocialServiceParts service = std::move(*opened);
  const auto keep = [](const std::string&) { return int64_t{100}; };
  // At +160 user 1's record was last used at +61, 99 s ago, and is kept. User 2's was not touched
  // after its save, some 160 s ago, and goes.
  service::UnlinkReport purged = service.maintenance->UnlinkIdle(keep, saved + 160);
  ASSERT_TRUE(purged.status.ok()) << purged.status.ToString();
  ASSERT_EQ(purged.unlinked.size(), 1u);
  EXPECT_EQ(purged.unlinked[0].first, 2u);
  TokenRecord out;
  EXPECT_EQ(Into(store->Get(1, "sandbox"), &out), Code::kOk);
  EXPECT_EQ(out.used_at, saved + 61);
  // One second later user 1's record has been idle for 161 - 61 = 100 s. That equals the period,
  // and it goes: a record is kept for less than the full period, not up to and including it.
  purged = service.maintenance->UnlinkIdle(keep, saved + 161);
  ASSERT_TRUE(purged.status.ok()) << purged.status.ToString();
  ASSERT_EQ(purged.unlinked.size(), 1u);
  EXPECT_EQ(purged.unlinked[0].first, 1u);
  EXPECT_EQ(Into(store->Get(1, "sandbox"), &out), Code::kNotFound);
}

// Writes a key file of `keys` (64 hex digits each), one per line.
void WriteKeys(const std::filesystem::path& path, const std::vector<std::string>& keys) {
  std::filesystem::remove(path);
  std::string text;
  // The order of the lines matters: the last key is the newest, the one that new records and
  // re-seals are sealed by. That is why "both.key" is written as old, then new.
  for (const std::string& key : keys) text += key + "\n";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(text.c_str(), f);
  std::fclose(f);
  // This replaces the mode which fopen derived from the process's umask, so the file's access does
  // not depend on where the test runs.
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Rotation: records sealed by the old key are re-sealed by the new one a
// record at a time; a run stopped half-way (as if killed between updates)
// and run again leaves every record under the newest key only, readable
// with that key alone; while a record needs the old key, dropping it is
// refused.
TEST_P(TokenStoreEngines, RekeyStoppedHalfWayAndRunAgainLeavesOnlyTheNewestKey) {
  const std::string database = NewDatabase();
  // A run of one hex digit is a well-formed key, and the two differ, so neither opens what the
  // other sealed.
  const std::string old_key(64, 'a'), new_key(64, 'b');
  WriteKeys(Path("old.key"), {old_key});
  WriteKeys(Path("both.key"), {old_key, new_key});
  WriteKeys(Path("new.key"), {new_key});
  auto before = OpenStore(database, "old.key");
  constexpr unsigned int kRecords = 10;
  for (unsigned int uid = 1; uid <= kRecords; ++uid) {
    ASSERT_EQ(CodeOf(before->Save(uid, Record("net", "id" + std::to_string(uid),
                                              "access-" + std::to_string(uid), "refresh"))),
              Code::kOk);
  }
  // An empty answer means that the ring holds every key the stored tokens need.
  EXPECT_EQ(before->MissingKeys(), "");
  // Taken from the store that sealed the records, so the later messages can be searched for the
  // key's real id.
  const std::string old_id = before->newest_key_id();
  EXPECT_NE(OpenStore(database, "new.key")->MissingKeys().find(old_id), std::string::npos);

  auto both = OpenStore(database, "both.key");
  EXPECT_EQ(both->MissingKeys(), "");
  service::RekeyReport report;
  // The callback gets the number of records done so far and says whether to go on. It returns true
  // at 1, 2 and 3 and false at 4, so four of ten are re-sealed. Being stopped is no error: the
  // answer is kOk and the report tells.
  ASSERT_EQ(CodeOf(both->Rekey([](int64_t done, int64_t) { return done < 4; }, &report)),
            Code::kOk);
  EXPECT_TRUE(report.stopped);
  EXPECT_EQ(report.resealed, 4);
  EXPECT_EQ(report.total, kRecords);
  // Half-way, every record still opens under the pair of keys, and the new
  // key alone is still refused.
  TokenRecord out;
  // Four records are now under the new key and six under the old one. Each read picks the key by
  // the record, so a host holding both can serve throughout a rotation.
  for (unsigned int uid = 1; uid <= kRecords; ++uid) {
    ASSERT_EQ(Into(both->Get(uid, "net"), &out), Code::kOk) << uid;
  }
  // This store is kept open over the second run. MissingKeys must look at the database each time
  // it is asked, since it reports six tokens here and none further down.
  auto alone = OpenStore(database, "new.key");
  const std::string missing = alone->MissingKeys();
  EXPECT_NE(missing.find("6 stored token(s) are sealed by key " + old_id), std::string::npos)
      << missing;
  // The message also has to tell the operator which command resolves it.
  EXPECT_NE(missing.find("token rekey"), std::string::npos);

  // A record saved meanwhile is sealed by the newest key already.
  ASSERT_EQ(CodeOf(both->Save(kRecords, Record("net", "again", "access-again", "r"))), Code::kOk);
  // Collects each progress value, to show that the callback comes once per record and that a
  // second run counts from 1 again.
  std::vector<int64_t> seen;
  ASSERT_EQ(CodeOf(both->Rekey(
                [&](int64_t done, int64_t) {
                  seen.push_back(done);
                  return true;
                },
                &report)),
            Code::kOk);
  EXPECT_FALSE(report.stopped);
  // Only records not yet under the newest key are counted: 10 - 4 = 6 were left, and the save
  // above already moved one more. This needs record 10 to be among the six, so the first run must
  // not have taken it.
  EXPECT_EQ(report.total, 5);
  EXPECT_EQ(report.resealed, 5);
  EXPECT_EQ(report.unreadable, 0);
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(alone->MissingKeys(), "");
  // Stops short of the last record, which was saved again with other values and is checked on its
  // own below.
  for (unsigned int uid = 1; uid < kRecords; ++uid) {
    ASSERT_EQ(Into(alone->Get(uid, "net"), &out), Code::kOk) << uid;
    EXPECT_EQ(out.access_token, "access-" + std::to_string(uid));
    EXPECT_EQ(out.social_id, "id" + std::to_string(uid));
  }
  ASSERT_EQ(Into(alone->Get(kRecords, "net"), &out), Code::kOk);
  EXPECT_EQ(out.access_token, "access-again");
  // The reverse of the start: the old key alone opens nothing any more.
  EXPECT_EQ(Into(OpenStore(database, "old.key")->Get(1, "net"), &out), Code::kCorruption);
  // Nothing is left to do.
  ASSERT_EQ(CodeOf(alone->Rekey({}, &report)), Code::kOk);
  EXPECT_EQ(report.total, 0);
}

// The tokens kept for a pending revocation move to the newest key with the
// records, so that the old key can go.
TEST_P(TokenStoreEngines, RekeyResealsPendingRevocations) {
  const std::string database = NewDatabase();
  WriteKeys(Path("old.key"), {std::string(64, 'a')});
  WriteKeys(Path("both.key"), {std::string(64, 'a'), std::string(64, 'b')});
  WriteKeys(Path("new.key"), {std::string(64, 'b')});
  auto before = OpenStore(database, "old.key");
  TokenRecord linked = Record("net", "id", "access-p", "refresh-p");
  ASSERT_EQ(CodeOf(before->Save(1, linked)), Code::kOk);
  // The unlink removes the only token record, so the note's own sealed tokens are all that the
  // rekey has to find.
  service::UnlinkRow row = PendingNote(10, 10);
  ASSERT_EQ(CodeOf(before->Unlink(row, linked)), Code::kOk);

  service::RekeyReport report;
  ASSERT_EQ(CodeOf(OpenStore(database, "both.key")->Rekey({}, &report)), Code::kOk);
  std::vector<service::PendingRevocation> due;
  // Opened with the new key alone, so the tokens come out only if the note was re-sealed. The
  // note's next attempt is at 10, which makes it due at 10.
  ASSERT_EQ(Into(OpenStore(database, "new.key")->DueRevocations(10, 10), &due), Code::kOk);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].access_token, "access-p");
  EXPECT_EQ(due[0].refresh_token, "refresh-p");
}

// A re-seal applies only to the record as it was read: one saved again or
// deleted meanwhile is left alone.
TEST_P(TokenStoreEngines, ResealAppliesOnlyToAnUnchangedRecord) {
  const std::string database = NewDatabase();
  auto store = OpenStore(database);
  ASSERT_EQ(CodeOf(store->Save(1, Record("net", "id", "a", "r"))), Code::kOk);
  auto engine = service::OpenStoreEngine(database, false, {}).value();
  service::SealedToken read;
  read = MustFind(*engine, 1, "net");
  // A re-seal that could not be missed: if it were applied over the newer save, the key id and the
  // bytes would be wrong and the read below would fail.
  service::SealedToken resealed = read;
  resealed.key_id = "00000000";
  resealed.access_sealed = "x";
  ASSERT_EQ(CodeOf(store->Save(1, Record("net", "id", "a2", "r2"))), Code::kOk);
  // ResealToken takes the record as read and the record to write, and changes the row only if it
  // still matches the first. Otherwise a slow rekey would put old tokens back over new ones.
  EXPECT_TRUE(engine->ResealToken(read, resealed).IsNotFound());
  TokenRecord out;
  ASSERT_EQ(Into(store->Get(1, "net"), &out), Code::kOk);
  EXPECT_EQ(out.access_token, "a2");
  // Read again, so that the copy is current right up to the delete. The second refusal is then due
  // to the delete alone and not to the save before it.
  read = MustFind(*engine, 1, "net");
  ASSERT_EQ(CodeOf(store->Delete(1, "net")), Code::kOk);
  EXPECT_TRUE(engine->ResealToken(read, resealed).IsNotFound());
}

// Runs `sql` on `database` directly, outside the store.
void RunSql(Engine engine, const std::string& database, const std::string& sql) {
  // `database` is a file path for SQLite and a connection string for libpq. An ASSERT in here only
  // leaves this helper, so callers that must stop wrap the call in ASSERT_NO_FATAL_FAILURE.
  if (engine == Engine::kSqlite) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    // The message is copied and the handle closed before the assertion, which returns at once on
    // failure and would otherwise leak both. sqlite3_exec leaves the pointer null on success, and
    // sqlite3_free accepts that.
    const std::string error = message != nullptr ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << error;
    return;
  }
  PGconn* conn = PQconnectdb(database.c_str());
  PGresult* r = PQexec(conn, sql.c_str());
  // PGRES_COMMAND_OK is the status of a command without rows, so a SELECT would count as failed
  // here. For several statements PQexec returns the last result, or the failing one. If there was
  // no connection the result is null, which libpq reports as a fatal error.
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  // The text belongs to the result, so it is copied before PQclear frees it.
  const std::string error = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(conn);
  ASSERT_TRUE(ok) << error;
}

// A database written by the first schema, which knew no uses, opens as it
// is (also without `create`) and is upgraded.
TEST_P(TokenStoreEngines, AFirstSchemaDatabaseIsUpgradedOnOpen) {
  const std::string database = NewDatabase();
  if (GetParam() == Engine::kSqlite) {
    // SQLite carries the schema's version in the file itself, as user_version. The table lacks the
    // columns for uses and key ids, and the one row's tokens are a single zero byte, so the test
    // reads it through the engine, which does not open tokens.
    ASSERT_NO_FATAL_FAILURE(RunSql(GetParam(), database, R"sql(
      CREATE TABLE tokens (uid INTEGER NOT NULL, social_type TEXT NOT NULL,
        social_id TEXT NOT NULL, access_token BLOB NOT NULL, refresh_token BLOB NOT NULL,
        stored_at INTEGER NOT NULL, PRIMARY KEY (uid, social_type)) WITHOUT ROWID;
      INSERT INTO tokens VALUES (7, 'sandbox', 'old', x'00', x'00', 1000);
      PRAGMA user_version = 1;)sql"));
  } else {
    // PostgreSQL has no such number in the database, so the version is a row of tarn_schema, under
    // the component's name.
    ASSERT_NO_FATAL_FAILURE(RunSql(GetParam(), database, R"sql(
      CREATE TABLE tarn_schema (component TEXT PRIMARY KEY, version INTEGER NOT NULL);
      INSERT INTO tarn_schema VALUES ('service', 1);
      CREATE TABLE tokens (uid BIGINT NOT NULL, social_type TEXT NOT NULL,
        social_id TEXT NOT NULL, access_token BYTEA NOT NULL, refresh_token BYTEA NOT NULL,
        stored_at BIGINT NOT NULL, PRIMARY KEY (uid, social_type));
      INSERT INTO tokens VALUES (7, 'sandbox', 'old', '\x00', '\x00', 1000);)sql"));
  }
  auto engine = service::OpenStoreEngine(database, false, {}).value();
  service::SealedToken row;
  row = MustFind(*engine, 7, "sandbox");
  EXPECT_EQ(row.social_id, "old");
  EXPECT_EQ(row.stored_at, 1000);
  // The upgrade does not invent a use: the new column is 0, and the time of the save still counts
  // for retention.
  EXPECT_EQ(row.used_at, 0);
  // 5000 is far more than a minute after 0, so the use is noted, which shows that the new column
  // can be written as well as read.
  ASSERT_TRUE(engine->TouchToken(7, "sandbox", 5000).ok());
  row = MustFind(*engine, 7, "sandbox");
  EXPECT_EQ(row.used_at, 5000);
  EXPECT_EQ(row.key_id, "") << "sealed before key ids";
  // Upgraded once: opening again finds the current schema.
  EXPECT_TRUE(service::OpenStoreEngine(database, false, {}).ok());
}

// An account row of `uid` on `network`, by `client`.
service::AccountAuditRow AccountRow(unsigned int uid, const std::string& network,
                                    const std::string& action, const std::string& client = "") {
  // All rows get the same time, so a listing of them in the order written cannot come from sorting
  // by time alone.
  service::AccountAuditRow row;
  row.time_us = 1000;
  row.uid = uid;
  row.network = network;
  row.action = action;
  row.outcome = "success";
  row.client = client;
  return row;
}

// Builds a row for the engine directly, past the token store. The engine keeps the sealed bytes
// and stored_at as given, so single letters will do, and the time must be set here.
service::SealedToken Sealed(unsigned int uid, const std::string& social_id) {
  service::SealedToken token;
  token.uid = uid;
  token.social_type = "net";
  token.social_id = social_id;
  token.access_sealed = "a";
  token.refresh_sealed = "r";
  token.stored_at = 100;
  return token;
}

// Makes the store of `database` refuse account rows of the client
// "refused", as a full disk refuses any write.
void RefuseRowsOfTheClientRefused(Engine engine, const std::string& database) {
  // The schema must exist already, since the trigger hangs on account_audit. SQLite's RAISE(ABORT)
  // undoes only the failing statement and leaves the transaction open, so there the engine has to
  // roll the change back. PostgreSQL fails the whole transaction until it is rolled back. Its
  // function needs no RETURN, as it does nothing but raise.
  RunSql(engine, database,
         engine == Engine::kSqlite
             ? "CREATE TRIGGER refuse BEFORE INSERT ON account_audit WHEN NEW.client = 'refused' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
             : "CREATE FUNCTION refuse_row() RETURNS trigger LANGUAGE plpgsql AS $$ "
               "BEGIN RAISE EXCEPTION 'refused'; END $$; "
               "CREATE TRIGGER refuse BEFORE INSERT ON account_audit FOR EACH ROW "
               "WHEN (NEW.client = 'refused') EXECUTE FUNCTION refuse_row();");
}

// A change and its account row commit together: a row the store refuses
// (here a trigger refuses rows of the client "refused", as a full disk
// refuses any write) rolls the change back, and a change that does not
// happen writes no row.
TEST_P(TokenStoreEngines, AChangeAndItsAccountRowCommitOrRollBackTogether) {
  const std::string database = NewDatabase();
  auto engine = service::OpenStoreEngine(database, true, {}).value();
  ASSERT_NO_FATAL_FAILURE(RefuseRowsOfTheClientRefused(GetParam(), database));
  // Wraps one account row as the records that go along with a change.
  auto with = [](unsigned int uid, const std::string& action, const std::string& client = "") {
    return service::ChangeRecords{{AccountRow(uid, "net", action, client)}};
  };
  // The caller asks for a save and the engine settles what it was: the listing below shows
  // token_save for the first save of a record and token_replace for the later ones.
  const std::string save = service::kSaveAction;

  ASSERT_TRUE(engine->SaveToken(Sealed(1, "first"), with(1, save)).ok());
  // A change may carry several records.
  service::ChangeRecords two = with(1, save);
  // A row with an action of its own is written as it is; only the save action is turned into
  // token_replace.
  two.audit.push_back(AccountRow(1, "net", "token_note"));
  ASSERT_TRUE(engine->SaveToken(Sealed(1, "second"), two).ok());
  // Refused rows, also the second of two: neither a replacement nor a first
  // save happened, nor any of the change's rows.
  EXPECT_FALSE(engine->SaveToken(Sealed(1, "third"), with(1, save, "refused")).ok());
  // Now the first row is accepted and the second refused, so the change and a row already written
  // must both be undone.
  two.audit.back().client = "refused";
  EXPECT_FALSE(engine->SaveToken(Sealed(1, "third"), two).ok());
  // Still the last save that was acknowledged. The next one shows that the engine goes on working
  // after the refusals.
  EXPECT_EQ(MustFind(*engine, 1, "net").social_id, "second");
  ASSERT_TRUE(engine->SaveToken(Sealed(1, "fourth"), with(1, save)).ok());
  EXPECT_FALSE(engine->SaveToken(Sealed(2, "new"), with(2, save, "refused")).ok());
  // For a first save, undoing means that there is no record at all, not an empty one.
  EXPECT_TRUE(engine->FindToken(2, "net").status().IsNotFound());

  // An unlink whose row is refused leaves the record and no unlink note.
  service::UnlinkRow unlink = PendingNote(200, 200);
  EXPECT_FALSE(engine->UnlinkToken(unlink, with(1, "token_delete", "refused")).ok());
  EXPECT_EQ(MustFind(*engine, 1, "net").social_id, "fourth");
  Result<std::vector<service::UnlinkRow>> notes = engine->ListUnlinks(1, 0);
  ASSERT_TRUE(notes.ok());
  EXPECT_TRUE(notes->empty());
  // Nothing to unlink: no row either.
  service::UnlinkRow none = PendingNote(200, 200);
  // User 3 never had a record, so the unlink answers not found and its row must be missing from
  // the listing below.
  none.uid = 3;
  EXPECT_TRUE(engine->UnlinkToken(none, with(3, "token_delete")).IsNotFound());
  ASSERT_TRUE(engine->UnlinkToken(unlink, with(1, "token_delete")).ok());
  // A revocation outcome whose row is refused stays pending.
  unlink.revocation = service::Revocation::kRevoked;
  // `unlink` got its note's id from the successful UnlinkToken just above, so the order of these
  // two calls matters.
  EXPECT_FALSE(engine->UpdateUnlink(unlink, with(1, "token_revoke", "refused")).ok());
  notes = engine->ListUnlinks(1, 0);
  ASSERT_TRUE(notes.ok());
  ASSERT_EQ(notes->size(), 1u);
  EXPECT_EQ((*notes)[0].revocation, service::Revocation::kPending);

  // A purge writes one row per record it removed, with its network.
  ASSERT_TRUE(engine->SaveToken(Sealed(4, "purged")).ok());
  // The row is given without a network and serves as a pattern: the engine writes it once per
  // removed record and fills in that record's network. Refused, the purge leaves the record in
  // place.
  EXPECT_FALSE(engine->PurgeTokens(4, "", AccountRow(4, "", "token_purge", "refused")).ok());
  EXPECT_TRUE(engine->FindToken(4, "net").ok());
  Result<std::vector<std::string>> purged =
      engine->PurgeTokens(4, "", AccountRow(4, "", "token_purge"));
  ASSERT_TRUE(purged.ok());
  EXPECT_EQ(*purged, std::vector<std::string>{"net"});

  Result<std::vector<service::AccountAuditRow>> rows = engine->ListAudit({});
  ASSERT_TRUE(rows.ok()) << rows.status().ToString();
  std::vector<std::string> seen;
  for (const service::AccountAuditRow& row : *rows) {
    // A row's user id is optional; 0 is used by no user here and would stand out in the
    // comparison.
    seen.push_back(std::to_string(row.uid.value_or(0)) + " " + row.network + " " + row.action);
  }
  // Six rows in the order written, with nothing from any refused change. User 4's save has no row
  // because it was made without account records.
  EXPECT_EQ(seen, (std::vector<std::string>{"1 net token_save", "1 net token_replace",
                                            "1 net token_note", "1 net token_replace",
                                            "1 net token_delete", "4 net token_purge"}));
  service::AccountAuditQuery only_one;
  // The name matches no row and the user id matches one. That row is still found, so a name given
  // along with an id widens the search and does not narrow it.
  only_one.user_name = "nobody";
  only_one.uid = 4;
  rows = engine->ListAudit(only_one);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].action, "token_purge");
}

// Changes made at once, some refused, each keep their own outcome: the
// writes that wait for one another are committed together, and a refused
// one among them is undone alone, while every acknowledged one is there
// with its row.
TEST_P(TokenStoreEngines, ChangesMadeAtOnceKeepTheirOwnOutcomes) {
  const std::string database = NewDatabase();
  auto engine = service::OpenStoreEngine(database, true, {}).value();
  ASSERT_NO_FATAL_FAILURE(RefuseRowsOfTheClientRefused(GetParam(), database));
  constexpr unsigned int kWriters = 8;
  constexpr int kSaves = 40;
  // Each writer touches only the elements at its own index, so these need no lock. They are
  // vectors of int, since the elements of a vector<bool> share bytes and could not be written at
  // once.
  std::vector<int> acknowledged(kWriters, 0);
  std::vector<std::string> last(kWriters);
  std::vector<int> wrong(kWriters, 0);
  std::vector<std::thread> writers;
  for (unsigned int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kSaves; ++i) {
        // Refuses i = 4, 9, ... 39, which is 8 of the 40. The last save to be kept is therefore i
        // = 38.
        const bool refused = i % 5 == 4;  // the last save too
        const std::string id = (refused ? "refused-" : "kept-") + std::to_string(i);
        // Each writer has a user of its own, 100 + t, so what its record must hold at the end does
        // not depend on how the threads interleave.
        service::ChangeRecords with{
            {AccountRow(100 + t, "net", service::kSaveAction, refused ? "refused" : "")}};
        const bool ok = engine->SaveToken(Sealed(100 + t, id), with).ok();
        // Equal means a wrong answer either way: a refused save reported as done, or a good one
        // reported as failed because of a neighbour.
        if (ok == refused) ++wrong[t];
        if (ok) {
          ++acknowledged[t];
          last[t] = id;
        }
      }
    });
  }
  for (std::thread& w : writers) w.join();
  Result<std::vector<service::AccountAuditRow>> rows = engine->ListAudit({});
  ASSERT_TRUE(rows.ok()) << rows.status().ToString();
  std::vector<int> recorded(kWriters, 0);
  for (const service::AccountAuditRow& row : *rows) {
    ASSERT_TRUE(row.uid.has_value());
    // The id becomes an index below, so rows outside 100 to 107 must stop the test first.
    ASSERT_GE(*row.uid, 100u);
    ASSERT_LT(*row.uid, 100u + kWriters);
    ++recorded[*row.uid - 100];
  }
  for (unsigned int t = 0; t < kWriters; ++t) {
    SCOPED_TRACE("writer " + std::to_string(t));
    EXPECT_EQ(wrong[t], 0);
    // 40 - 40 / 5 = 32 saves per writer. The next check needs the listing to hold all 8 * 32 = 256
    // rows.
    EXPECT_EQ(acknowledged[t], kSaves - kSaves / 5);
    EXPECT_EQ(recorded[t], acknowledged[t]);
    // The record must be the last one acknowledged, "kept-38", and not the refused save that came
    // after it.
    EXPECT_EQ(MustFind(*engine, 100 + t, "net").social_id, last[t]);
  }
}

// Records written before records named their key were sealed by that
// build's single key: they open under a ring holding it, count as needing
// it, and are re-sealed like any other.
TEST_P(TokenStoreEngines, RecordsFromBeforeKeyIdsAreReadAndRekeyed) {
  const std::string database = NewDatabase();
  WriteKeys(Path("old.key"), {std::string(64, 'a')});
  WriteKeys(Path("both.key"), {std::string(64, 'a'), std::string(64, 'b')});
  WriteKeys(Path("new.key"), {std::string(64, 'b')});
  ASSERT_EQ(CodeOf(OpenStore(database, "old.key")->Save(3, Record("net", "id", "old-access", "r"))),
            Code::kOk);
  // An empty key id is what the schema upgrade gives to old rows, so this turns a record sealed by
  // the old key into one from before key ids.
  ASSERT_NO_FATAL_FAILURE(RunSql(GetParam(), database, "UPDATE tokens SET key_id = ''"));

  auto alone = OpenStore(database, "new.key");
  // The record cannot say which key it needs, so it is reported under a fixed name in place of an
  // id.
  EXPECT_NE(alone->MissingKeys().find(std::string("1 stored token(s) are sealed by key ") +
                                      service::kUnknownLegacyKey),
            std::string::npos)
      << alone->MissingKeys();
  auto both = OpenStore(database, "both.key");
  // Here the ring does hold the sealing key, so nothing is missing, though the record names none.
  EXPECT_EQ(both->MissingKeys(), "");
  TokenRecord out;
  ASSERT_EQ(Into(both->Get(3, "net"), &out), Code::kOk);
  EXPECT_EQ(out.access_token, "old-access");
  service::RekeyReport report;
  ASSERT_EQ(CodeOf(both->Rekey({}, &report)), Code::kOk);
  EXPECT_EQ(report.resealed, 1);
  // Re-sealing also writes the key's id, so the record no longer counts as one of the old kind and
  // the new key alone is enough.
  EXPECT_EQ(alone->MissingKeys(), "");
  ASSERT_EQ(Into(alone->Get(3, "net"), &out), Code::kOk);
  EXPECT_EQ(out.access_token, "old-access");
}

TEST_P(TokenStoreEngines, OutboxKeepsMessagesInOrder) {
  // The outbox is given an engine of its own and holds nothing but these messages.
  service::Outbox outbox(service::OpenStoreEngine(NewDatabase(), true, {}).value());
  for (int i = 0; i < 3; ++i) {
    service::OutboxMessage m;
    m.social_type = "sandbox";
    m.uid = 3;
    m.from = "sb-a";
    m.to = "sb-b";
    m.message = "hello " + std::to_string(i);
    m.links = "";
    // Record fills in the message's id through its argument.
    ASSERT_TRUE(outbox.Record(m).ok());
    EXPECT_GT(m.id, 0);
  }
  auto messages = outbox.List();
  ASSERT_TRUE(messages.ok());
  ASSERT_EQ(messages->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*messages)[i].message, "hello " + std::to_string(i));
    if (i > 0) {
      // Ids must rise in the order of recording, but gaps between them are allowed.
      EXPECT_GT((*messages)[i].id, (*messages)[i - 1].id);
    }
  }
}

// The operator's view reads the same counts and keyed pages on both engines.
TEST_P(TokenStoreEngines, TheOperatorsCountsAndListsOnEachEngine) {
  const std::string database = NewDatabase();
  // The service is opened first, because the engine below is opened without `create` and needs a
  // database that is there.
  Result<service::SocialServiceParts> service = service::OpenSocialService(Options(database));
  ASSERT_TRUE(service.ok()) << service.status().ToString();
  auto engine = service::OpenStoreEngine(database, false, {}).value();
  for (unsigned int uid = 1; uid <= 3; ++uid) {
    service::SealedToken token;
    token.uid = uid;
    token.social_type = "sandbox";
    token.access_sealed = "sealed";
    token.stored_at = 100;
    ASSERT_TRUE(engine->SaveToken(token).ok());
  }
  // Two marked at one time: the key's uid tells them apart.
  for (unsigned int uid : {3u, 2u}) {
    // The 100 repeats the records' stored_at, without which the marks would be dropped as stale.
    // User 3 is marked before user 2, both with the time 700, so the order 2, 3 further down can
    // only come from the uid.
    ASSERT_TRUE(engine->MarkToken(uid, "sandbox", 100, {6105, 401, "", 700}).ok());
  }
  for (service::Revocation state : {service::Revocation::kPending, service::Revocation::kFailed,
                                    service::Revocation::kRevoked}) {
    service::UnlinkRow row = PendingNote(50, 60);
    row.social_type = "sandbox";
    // One note in each state. The revoked one is settled and must show up neither in the counts
    // nor in the list of unsettled ones.
    row.revocation = state;
    // RecordUnlink writes the note alone and removes no token, so all three users still count as
    // linked.
    ASSERT_TRUE(engine->RecordUnlink(row).ok());
  }
  service::AccountAdmin& admin = *service->admin;
  Result<std::vector<service::NetworkOverview>> summary = admin.Summary(7200);
  ASSERT_TRUE(summary.ok()) << summary.status().ToString();
  ASSERT_EQ(summary->size(), 1u);
  EXPECT_EQ((*summary)[0].linked, 3);
  EXPECT_EQ((*summary)[0].attention, 2);
  EXPECT_EQ((*summary)[0].revocations_pending, 1);
  EXPECT_EQ((*summary)[0].revocations_failed, 1);

  std::vector<unsigned int> listed;
  std::string cursor;
  // Pages of one entry make the cursor do all the work: each page's `next` starts the following
  // one and an empty one ends the loop. The limit of 10 stops the test if a cursor kept coming
  // back.
  do {
    Result<service::AdminPage<service::AttentionEntry>> page =
        admin.NeedingAttention(std::nullopt, cursor, 1);
    ASSERT_TRUE(page.ok()) << page.status().ToString();
    for (const service::AttentionEntry& entry : page->entries) listed.push_back(entry.uid);
    cursor = page->next;
  } while (!cursor.empty() && listed.size() < 10);
  EXPECT_EQ(listed, (std::vector<unsigned int>{2, 3}));

  Result<service::AdminPage<service::UnlinkRow>> unsettled = admin.UnsettledRevocations(1u, "", 10);
  ASSERT_TRUE(unsettled.ok()) << unsettled.status().ToString();
  ASSERT_EQ(unsettled->entries.size(), 2u);
  // The failed note was recorded after the pending one and has the same times, so the list puts
  // the newer note first.
  EXPECT_EQ(unsettled->entries[0].revocation, service::Revocation::kFailed);
  EXPECT_EQ(unsettled->entries[1].revocation, service::Revocation::kPending);

  // An event given up is counted with its network, and sent again once.
  service::EventQueue events(std::dynamic_pointer_cast<service::RowsEngine>(engine)->rows());
  ASSERT_TRUE(events.Record({service::RecoveredEvent(1, "sandbox")}).ok());
  // The claim is made under the name "test", and the Settle below gives the same name for the
  // event it claimed.
  Result<std::vector<service::QueuedEvent>> claimed = events.Claim("test", 1000, 60000, 10);
  ASSERT_TRUE(claimed.ok()) << claimed.status().ToString();
  ASSERT_EQ(claimed->size(), 1u);
  ASSERT_TRUE(events.Settle("test", {{(*claimed)[0].id, service::kEventDead, 0, "refused"}}).ok());
  summary = admin.Summary(7200);
  ASSERT_TRUE(summary.ok()) << summary.status().ToString();
  // A dead event is no longer pending: each delivery is counted in one of the two.
  EXPECT_EQ((*summary)[0].deliveries_pending, 0);
  EXPECT_EQ((*summary)[0].deliveries_dead, 1);
  Result<std::string> retried = admin.RetryEvent((*claimed)[0].event.event_id);
  // The answer names the event's network. The retry puts the event back to pending, so a second
  // one finds no dead event and answers not found.
  ASSERT_TRUE(retried.ok()) << retried.status().ToString();
  EXPECT_EQ(*retried, "sandbox");
  EXPECT_TRUE(admin.RetryEvent((*claimed)[0].event.event_id).status().IsNotFound());
  summary = admin.Summary(7200);
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ((*summary)[0].deliveries_pending, 1);
  EXPECT_EQ((*summary)[0].deliveries_dead, 0);
}

// Runs every test above once on SQLite and once on PostgreSQL; EngineName gives each run its
// suffix.
INSTANTIATE_TEST_SUITE_P(Engines, TokenStoreEngines,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgres), EngineName);

// Fixture for the host's users and sessions. Like the token store's, each test runs once per
// engine and starts with a database of its own.
class UserStoreEngines : public EngineTest {
 protected:
  // The clock is taken by reference, so a test that passes its own must keep it alive as long as
  // the store. The minimum hash cost keeps the many password checks here quick; no test depends on
  // the cost.
  static std::unique_ptr<host::UserStore> Open(const std::string& database,
                                               const Clock& clock = SystemTime()) {
    Result<std::unique_ptr<host::UserStore>> opened = host::UserStore::Open(
        database, host::HashCost::kMinimum, storage::DatabaseSettings{}, clock);
    EXPECT_TRUE(opened.ok()) << opened.status().ToString();
    return opened.ok() ? std::move(opened).value() : nullptr;
  }
};

TEST_P(UserStoreEngines, UsersAndSessions) {
  auto users = Open(NewDatabase());
  EXPECT_FALSE(users->HasUsers());
  ASSERT_TRUE(users->AddUser("alice", "pw-a").ok());
  ASSERT_TRUE(users->AddUser("bob", "pw-b").ok());
  Status again = users->AddUser("alice", "again");
  // The name is taken whatever the password. The message is checked word for word because it names
  // the user.
  EXPECT_TRUE(again.IsConflict());
  EXPECT_EQ(again.message(), "user alice already exists");
  std::vector<host::User> all = users->ListUsers().value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "alice");
  EXPECT_LT(all[0].uid, all[1].uid);

  // A real password of another user and an unknown name both fail, so a password counts only with
  // its own name.
  EXPECT_FALSE(users->CheckPassword("alice", "pw-b").ok());
  EXPECT_FALSE(users->CheckPassword("nobody", "pw-a").ok());
  Result<host::User> alice = users->CheckPassword("alice", "pw-a");
  ASSERT_TRUE(alice.ok());
  EXPECT_EQ(alice->uid, all[0].uid);

  auto session = users->StartSession(*alice, std::chrono::seconds(60));
  ASSERT_TRUE(session.ok());
  auto found = users->FindSession(session->token);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->uid, alice->uid);
  EXPECT_EQ(found->username, "alice");
  EXPECT_TRUE(users->EndSession(session->token).ok());
  EXPECT_TRUE(users->FindSession(session->token).status().IsNotFound());
  // Ending a session twice fails the second time, so a caller can tell that there was nothing to
  // end.
  EXPECT_FALSE(users->EndSession(session->token).ok());

  // A negative lifetime gives a session that is over as it starts, which tests expiry without
  // waiting. Starting it succeeds; only the lookup refuses it.
  auto expired = users->StartSession(*alice, std::chrono::seconds(-1));
  ASSERT_TRUE(expired.ok());
  EXPECT_TRUE(users->FindSession(expired->token).status().IsNotFound());

  // Removing a user ends its sessions and frees nothing else.
  auto bob = users->CheckPassword("bob", "pw-b");
  ASSERT_TRUE(bob.ok());
  // Started before the user is removed, to show that the removal itself ends it and not its 60 s
  // lifetime.
  auto bobs = users->StartSession(*bob, std::chrono::seconds(60));
  ASSERT_TRUE(bobs.ok());
  ASSERT_TRUE(users->RemoveUser("bob").ok());
  Status gone = users->RemoveUser("bob");
  EXPECT_TRUE(gone.IsNotFound());
  EXPECT_EQ(gone.message(), "no user bob");
  EXPECT_FALSE(users->FindSession(bobs->token).ok());
  EXPECT_TRUE(users->UidOf("bob").status().IsNotFound());
  ASSERT_TRUE(users->AddUser("bob", "pw-b2").ok());
  // The old bob had the highest id, so taking the highest one left plus one would give it out
  // again. Data is kept by user id, and a reused one would pass the old user's on to the new. The
  // list rises by id, so back() is the newest user.
  EXPECT_GT(users->ListUsers()->back().uid, bob->uid) << "a user id was reused";
  EXPECT_EQ(*users->UidOf("bob"), users->ListUsers()->back().uid);
}

// Two stores on one database stand for two hosts.
TEST_P(UserStoreEngines, SessionsStartedOnOneHostWorkOnTheOther) {
  const std::string database = NewDatabase();
  auto first = Open(database);
  auto second = Open(database);
  ASSERT_TRUE(first->AddUser("alice", "pw-a").ok());
  // The user was added through the other store, so this password check has to be answered from the
  // shared database.
  auto alice = second->CheckPassword("alice", "pw-a");
  ASSERT_TRUE(alice.ok());
  auto session = second->StartSession(*alice, std::chrono::seconds(60));
  ASSERT_TRUE(session.ok());
  // This lookup matters for what follows: it makes the first host remember the session before the
  // second one ends it.
  ASSERT_TRUE(first->FindSession(session->token).ok());
  ASSERT_TRUE(second->FindSession(session->token).ok());
  ASSERT_TRUE(second->EndSession(session->token).ok());
  // On SQLite nothing is asked of the first store after the logout; there only the store that
  // ended the session is checked, below.
  if (GetParam() == Engine::kPostgres) {
    // A shared database announces the logout: the other host, which cached
    // the session, drops it within a second.
    EXPECT_TRUE(test_support::Eventually([&] { return !first->FindSession(session->token).ok(); },
                                         std::chrono::seconds(1)));
  }
  // The host that ended the session must refuse it at once, on both engines.
  EXPECT_FALSE(second->FindSession(session->token).ok());
}

// Lifetimes are read on the store's clock: a session and a pending link
// live as long as they were given on it, and no longer.
TEST_P(UserStoreEngines, LifetimesRunOnTheStoresClock) {
  // Declared before the store, and so destroyed after it, because the store refers to this clock.
  test_support::ManualClock clock;
  auto users = Open(NewDatabase(), clock);
  ASSERT_TRUE(users->AddUser("carol", "carol-password-3").ok());
  Result<host::User> carol = users->CheckPassword("carol", "carol-password-3");
  ASSERT_TRUE(carol.ok());
  auto session = users->StartSession(*carol, std::chrono::seconds(3));
  // Both links belong to this long session, so when one of them fails after 4 s, that is the
  // link's own lifetime and not the session's.
  auto lasting = users->StartSession(*carol, std::chrono::hours(1));
  ASSERT_TRUE(session.ok() && lasting.ok());
  host::LinkStateRow link;
  link.social_type = "stand-in";
  link.uid = carol->uid;
  link.binding_hash = "binding";
  link.redirect_uri = "http://127.0.0.1/callback";
  // Two links alike but for their state, each good for 3 s: "fresh" is finished after 2 s and
  // "stale" is tried after 4 s. A link is finished with the network, the binding and the session
  // it was begun with.
  ASSERT_TRUE(users->BeginLink(lasting->token, "fresh", link, std::chrono::seconds(3)).ok());
  ASSERT_TRUE(users->BeginLink(lasting->token, "stale", link, std::chrono::seconds(3)).ok());

  // 2 s of 3 have passed, so the short session and both links are still good.
  clock.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(users->FindSession(session->token).ok());
  EXPECT_TRUE(users->FinishLink("fresh", "stand-in", "binding", lasting->token).ok());

  // Now 4 s in all, past the 3 s of the short session and of the link left over, but far from the
  // hour of the lasting one.
  clock.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(users->FindSession(session->token).status().IsNotFound());
  EXPECT_TRUE(
      users->FinishLink("stale", "stand-in", "binding", lasting->token).status().IsNotFound());
  EXPECT_TRUE(users->FindSession(lasting->token).ok());
}

TEST_P(UserStoreEngines, TheOperatorsRoleAndNames) {
  auto users = Open(NewDatabase());
  ASSERT_TRUE(users->AddUser("olga", "pw-o", /*is_operator=*/true).ok());
  ASSERT_TRUE(users->AddUser("bob", "pw-b").ok());
  const unsigned int olga = *users->UidOf("olga");
  const unsigned int bob = *users->UidOf("bob");
  EXPECT_TRUE(*users->IsOperator(olga));
  EXPECT_FALSE(*users->IsOperator(bob));
  // The roles are swapped, so the list below shows a grant and a withdrawal at once.
  ASSERT_TRUE(users->SetOperator("bob", true).ok());
  ASSERT_TRUE(users->SetOperator("olga", false).ok());
  EXPECT_TRUE(users->SetOperator("nobody", true).IsNotFound());
  // An unknown user id is answered as not found and not as "no operator", so a caller can tell the
  // two apart.
  EXPECT_TRUE(users->IsOperator(bob + 100).status().IsNotFound());
  std::vector<host::User> all = users->ListUsers().value();
  ASSERT_EQ(all.size(), 2u);
  // The list is in order of user id: olga was added first, then bob.
  EXPECT_FALSE(all[0].is_operator);
  EXPECT_TRUE(all[1].is_operator);

  // Ids without a user are left out of the answer and are no error, and the order asked in does
  // not matter, as the result is a map.
  Result<std::map<unsigned int, std::string>> names = users->NamesOf({bob, olga, bob + 100});
  ASSERT_TRUE(names.ok()) << names.status().ToString();
  EXPECT_EQ(*names, (std::map<unsigned int, std::string>{{olga, "olga"}, {bob, "bob"}}));
}

// Runs the user store's tests on both engines, as for the token store above.
INSTANTIATE_TEST_SUITE_P(Engines, UserStoreEngines,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgres), EngineName);

}  // namespace
}  // namespace tarn::pg_test
