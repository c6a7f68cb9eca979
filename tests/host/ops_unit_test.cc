// The host's operations parts as units: the metrics exposition, the audit
// trail's table and its time texts, the whole trail read with the service's
// account rows, and the report of lost log lines.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "host/api/request_context.h"
#include "host/app/settings.h"
#include "host/ops/account_trail.h"
#include "host/ops/audit_log.h"
#include "host/ops/audit_log_engines.h"
#include "host/ops/lost_lines.h"
#include "host/ops/metrics.h"
#include "tests/host/host_process.h"

namespace tarn::host {
namespace {

// The two observations fall in different buckets: 0.003 is above 0.0025 but within 0.005, and 20
// is above 10. Cumulative counts therefore read 0, 1, 1 and, at +Inf, 2, the same number as the
// series' _count.
TEST(HostMetrics, HistogramsAreCumulativeAndLabelsEscaped) {
  Metrics metrics;
  metrics.ObserveApi("A\"\\\nB", "get", "success", 0.003);
  metrics.ObserveApi("A\"\\\nB", "get", "success", 20);
  metrics.AddGauge("tarn_test_gauge", "A gauge", [] { return 3.0; });
  const std::string text = metrics.Render();
  // The API name holds a quote, a backslash and a newline. The raw string spells them as the
  // rendered text must: two characters each, so that a label value never breaks its line.
  const std::string labels = R"(api="A\"\\\nB",method="get",outcome="success")";
  for (const std::string& line :
       {"tarn_api_requests_total{" + labels + "} 2",
        "tarn_api_request_duration_seconds_bucket{" + labels + ",le=\"0.0025\"} 0",
        "tarn_api_request_duration_seconds_bucket{" + labels + ",le=\"0.005\"} 1",
        "tarn_api_request_duration_seconds_bucket{" + labels + ",le=\"10\"} 1",
        "tarn_api_request_duration_seconds_bucket{" + labels + ",le=\"+Inf\"} 2",
        "tarn_api_request_duration_seconds_count{" + labels + "} 2",
        std::string("tarn_test_gauge 3")}) {
    // The appended newline pins the end of the value; without it "} 1" would also be found in "}
    // 10".
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
  }
}

// Series of one family registered apart come out together, under one HELP
// and TYPE, as the exposition format requires.
TEST(HostMetrics, CountersReadElsewhereShareTheirFamily) {
  Metrics metrics;
  // The gauge is registered between the two counters on purpose, so output in plain registration
  // order would split the family and fail.
  metrics.AddCounter("tarn_test_total", "A counter", "reason=\"a\"", [] { return 2.0; });
  metrics.AddGauge("tarn_test_gauge", "A gauge", [] { return 1.0; });
  metrics.AddCounter("tarn_test_total", "A counter", "reason=\"b\"", [] { return 5.0; });
  metrics.AddCounter("tarn_test_plain_total", "Another", "", [] { return 7.0; });
  const std::string text = metrics.Render();
  const std::string family =
      "# HELP tarn_test_total A counter\n# TYPE tarn_test_total counter\n"
      "tarn_test_total{reason=\"a\"} 2\ntarn_test_total{reason=\"b\"} 5\n";
  EXPECT_NE(text.find(family), std::string::npos) << text;
  // The first and the last position agree only when the TYPE line occurs once. Both would also
  // agree if it were absent, which the check above rules out.
  EXPECT_EQ(text.find("# TYPE tarn_test_total"), text.rfind("# TYPE tarn_test_total")) << text;
  // An empty label string gives a bare name without braces. The leading newline ties the match to
  // the start of a line, away from the HELP and TYPE lines.
  EXPECT_NE(text.find("\ntarn_test_plain_total 7\n"), std::string::npos) << text;
}

// A client's id is kept as it is or replaced whole, never trimmed or repaired. A space, a newline,
// no text at all and a length of 65 each lead to a generated id.
TEST(HostRequestId, KeepsOnlySafeClientIds) {
  EXPECT_EQ(MakeRequestId("abc-1.2_X"), "abc-1.2_X");
  for (const std::string& bad :
       {std::string(), std::string("a b"), std::string("x\nrid=1"), std::string(65, 'a')}) {
    std::string id = MakeRequestId(bad);
    // A generated id is 32 lowercase hex digits, so its size alone tells it from each of the bad
    // inputs.
    EXPECT_EQ(id.size(), 32u) << bad;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // Two requests without an id must still be told apart, so the replacement may not be a constant
  // or derived from the input.
  EXPECT_NE(MakeRequestId(""), MakeRequestId(""));
}

// A date alone means midnight UTC, and plain digits are Unix seconds: 1767312000 plus 3 h 4 min 5
// s (11045 s) is 1767323045, times 1000 for milliseconds. The time may lack its Z but not its
// seconds, and a month of 13 is refused rather than carried over.
TEST(HostAuditTime, ParsesTheDocumentedForms) {
  struct Case {
    const char* text;
    std::optional<int64_t> ms;
  } cases[] = {
      {"2026-01-02", int64_t{1767312000000}},
      {"2026-01-02T03:04:05Z", int64_t{1767323045000}},
      {"2026-01-02T03:04:05", int64_t{1767323045000}},
      {"1767323045", int64_t{1767323045000}},
      {"2026-13-02", std::nullopt},
      {"2026-01-02T03:04", std::nullopt},
      {"2026-01-02Tx", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseAuditTime(c.text), c.ms) << c.text;
  // Formatting keeps the milliseconds that the parsed forms above do not carry: the remainder 678
  // becomes ".678".
  EXPECT_EQ(FormatAuditTime(1767323045678), "2026-01-02T03:04:05.678Z");
}

TEST(HostAuditLog, AppendsFiltersAndRefusesChanges) {
  host_test::TempDir dir;
  // The log lives in a real file so that a second connection, opened further down, can reach the
  // same rows.
  const std::string path = dir.path() + "/host.db";
  Result<std::unique_ptr<AuditLog>> opened = OpenAuditLog(path, {});
  ASSERT_TRUE(opened.ok()) << opened.status().ToString();
  std::unique_ptr<AuditLog> audit = std::move(opened).value();
  // The events below set neither request id nor client; Record takes both from the current
  // context, which must be filled before the first call.
  CurrentContext().request_id = "rid-1";
  CurrentContext().client = "10.0.0.1";
  for (const auto& [name, time] : {std::pair{"alice", 1000}, {"bob", 2000}, {"alice", 3000}}) {
    AuditEvent event;
    event.time_ms = time;
    event.user_name = name;
    event.uid = 7;
    event.network = "sandbox";
    event.action = "token_save";
    event.outcome = "success";
    ASSERT_TRUE(audit->Record(event).ok());
  }
  // Clearing the context before reading shows that the values listed were stored with the row and
  // not filled in on the way out. It also keeps "rid-1" from reaching later tests.
  CurrentContext() = RequestContext{};
  AuditQuery query;
  // The name leaves the events at 1000 and 3000, and the lower time bound of 1500 then drops the
  // first, so one row proves that both filters apply together.
  query.user_name = "alice";
  query.since_ms = 1500;
  Result<std::vector<AuditEvent>> listed = audit->List(query);
  ASSERT_TRUE(listed.ok()) << listed.status().ToString();
  const std::vector<AuditEvent>& rows = *listed;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].time_ms, 3000);
  EXPECT_EQ(rows[0].request_id, "rid-1");
  EXPECT_EQ(rows[0].client, "10.0.0.1");
  EXPECT_EQ(rows[0].uid, 7u);

  // A plain SQLite connection goes round the AuditLog interface, so the refusals below must come
  // from what SQLite enforces on the file itself.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_NE(sqlite3_exec(db, "UPDATE audit SET outcome = 'failure'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_NE(sqlite3_exec(db, "DELETE FROM audit", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // An empty query filters nothing, and the count of three confirms that the refused DELETE
  // removed no row.
  EXPECT_EQ(audit->List(AuditQuery{})->size(), 3u);
}

// The service's account rows as a store would answer them.
class AccountRows final : public service::StoreOperations {
 public:
  explicit AccountRows(std::vector<service::AccountAuditRow> rows) : rows_(std::move(rows)) {}
  // The operations other than ListAudit succeed with empty results; they are here because the
  // interface requires them, and the trail test reads nothing from them.
  Status Probe() override { return Status::Ok(); }
  Result<std::vector<std::string>> PurgeUser(
      unsigned int, const std::string&, const std::optional<service::AccountAuditRow>&,
      service::UnlinkCause) override {
    return std::vector<std::string>{};
  }
  Result<std::vector<service::QueuedEvent>> ListEvents(const service::EventQuery&) override {
    return std::vector<service::QueuedEvent>{};
  }
  Result<int64_t> ReplayEvents(const std::vector<std::string>&) override { return int64_t{0}; }
  Result<service::EventCounts> CountEvents() override { return service::EventCounts{}; }
  Result<std::vector<service::AccountAuditRow>> ListAudit(
      const service::AccountAuditQuery& query) override {
    // The query is kept and not applied: the rows come back whatever it asks. A test checks the
    // filters through this copy, not through the rows returned.
    asked = query;
    return rows_;
  }
  service::AccountAuditQuery asked;

 private:
  std::vector<service::AccountAuditRow> rows_;
};

TEST(HostAuditLog, TheTrailReadsAccountRowsAmongTheHostsInTimeOrder) {
  host_test::TempDir dir;
  Result<std::unique_ptr<AuditLog>> opened = OpenAuditLog(dir.path() + "/host.db", {});
  ASSERT_TRUE(opened.ok()) << opened.status().ToString();
  std::unique_ptr<AuditLog> audit = std::move(opened).value();
  for (const auto& [action, us] : {std::pair{"login", 1000100}, {"logout", 1000300}}) {
    AuditEvent event;
    // Integer division puts both 1000100 and 1000300 at millisecond 1000, so time_ms cannot order
    // the rows and the microseconds have to.
    event.time_ms = us / 1000;
    event.time_us = us;
    event.user_name = "alice";
    event.action = action;
    event.outcome = "success";
    ASSERT_TRUE(audit->Record(event).ok());
  }
  std::vector<service::AccountAuditRow> accounts;
  for (const auto& [action, us] : {std::pair{"token_save", 1000200}, {"token_delete", 1000400}}) {
    service::AccountAuditRow row;
    // Account rows carry microseconds only; the merged trail has to derive time_ms itself.
    row.time_us = us;
    row.action = action;
    row.outcome = "success";
    accounts.push_back(row);
  }
  AccountRows store(accounts);
  AuditQuery query;
  query.user_name = "alice";
  query.uid = 7;
  // The bound equals the millisecond of the host's own rows, which must still be listed, so it is
  // inclusive.
  query.since_ms = 1000;
  Result<std::vector<AuditEvent>> rows = ReadTrail(*audit, &store, query);
  ASSERT_TRUE(rows.ok()) << rows.status().ToString();
  std::vector<std::string> actions;
  for (const AuditEvent& row : *rows) actions.push_back(row.action);
  // All four within one millisecond, in the order they happened.
  EXPECT_EQ(actions, (std::vector<std::string>{"login", "token_save", "logout", "token_delete"}));
  // Row 1 is the account row "token_save": 1000200 microseconds become 1000 milliseconds.
  EXPECT_EQ((*rows)[1].time_ms, 1000);
  EXPECT_EQ(store.asked.user_name, "alice");
  EXPECT_EQ(store.asked.uid, 7u);
  // The store is asked in microseconds, so the bound of 1000 ms reaches it as 1000000.
  EXPECT_EQ(store.asked.since_us, 1000000);
  // The limit holds for the merged trail: two rows from each side make four, cut to three.
  query.limit = 3;
  EXPECT_EQ(ReadTrail(*audit, &store, query)->size(), 3u);
  // No token store yet: the host's rows alone.
  EXPECT_EQ(ReadTrail(*audit, nullptr, AuditQuery{})->size(), 2u);
}

TEST(HostLostLines, TheFirstLossIsSaidAtOnceTheRestCountedAndSaidLater) {
  testing::internal::CaptureStderr();
  {
    // With an interval of an hour no timed report falls within the test. The first loss is written
    // at once, and the other 999 are written when the object is destroyed, so this scope must
    // close before the captured text is read.
    LostLines lost("access log", std::chrono::hours(1));
    for (int i = 0; i < 1000; ++i) lost.Lost("No space left on device");
    EXPECT_EQ(lost.total(), 1000u);
  }
  const std::string said = testing::internal::GetCapturedStderr();
  // Comparing the whole text also proves that the losses in between wrote nothing. Each report
  // gives the lines lost since the previous one, then the running total: 1 of 1, then 999 of 1000.
  EXPECT_EQ(said,
            "tarn-host: the access log lost 1 line(s) (1 in all, tarn_log_lines_lost_total): No "
            "space left on device\n"
            "tarn-host: the access log lost 999 line(s) (1000 in all, "
            "tarn_log_lines_lost_total): No space left on device\n");
}

TEST(HostMetrics, CountersKeptElsewhereRenderAsOneFamily) {
  Metrics metrics;
  metrics.AddCounter("tarn_test_lost_total", "Lost", "log=\"access\"", [] { return 2.0; });
  // A counter that still reads zero is rendered too, so its series exists before the first loss.
  metrics.AddCounter("tarn_test_lost_total", "Lost", "log=\"audit\"", [] { return 0.0; });
  const std::string text = metrics.Render();
  // One search over three joined lines checks that they are adjacent and in order of registration,
  // with nothing between them.
  EXPECT_NE(text.find("# TYPE tarn_test_lost_total counter\n"
                      "tarn_test_lost_total{log=\"access\"} 2\n"
                      "tarn_test_lost_total{log=\"audit\"} 0\n"),
            std::string::npos)
      << text;
}

TEST(HostOpsSettings, RetentionAndMetricsFromFileAndFlags) {
  host_test::TempDir dir;
  const std::string config = dir.path() + "/host.json";
  // The stream is a temporary, destroyed at the end of this statement; that flushes and closes the
  // file before the parser opens it.
  std::ofstream(config) << R"({"metrics": "on", "retention_interval": 5,
                               "token_retention": {"default": 600, "sandbox": 60}})";
  const char* argv[] = {"tarn-host", "--config", config.c_str(), "--token-retention", "other=7"};
  auto parsed = ParseCommandLine(5, argv);
  ASSERT_TRUE(parsed.ok()) << parsed.status().ToString();
  const Settings& s = parsed->settings;
  EXPECT_TRUE(s.metrics);
  EXPECT_EQ(s.retention_interval, 5);
  // The "default" key sets the general retention and does not appear as a network in the map
  // below.
  EXPECT_EQ(s.token_retention, 600);
  // The flag adds its network to those read from the file and leaves "sandbox" in place.
  EXPECT_EQ(s.token_retention_by_network,
            (std::map<std::string, int64_t>{{"sandbox", 60}, {"other", 7}}));

  // Each command line is refused as an invalid argument and not half applied. Among them are an
  // empty network name before "=", a negative retention, a number with a unit, and an option given
  // to a command that does not take it.
  for (const std::vector<const char*>& bad :
       std::vector<std::vector<const char*>>{{"tarn-host", "--metrics", "yes"},
                                             {"tarn-host", "--token-retention", "=5"},
                                             {"tarn-host", "--token-retention", "sandbox=-1"},
                                             {"tarn-host", "--token-retention", "5s"},
                                             {"tarn-host", "backup"},
                                             {"tarn-host", "token", "purge"},
                                             {"tarn-host", "user", "list", "--network", "x"}}) {
    auto refused = ParseCommandLine(static_cast<int>(bad.size()), bad.data());
    EXPECT_TRUE(refused.status().IsInvalidArgument()) << bad.back();
  }
}

}  // namespace
}  // namespace tarn::host
