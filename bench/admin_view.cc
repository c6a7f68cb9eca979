// The operator's view at scale: fills a token store with 300,000 accounts
// of 100,000 users (1% needing attention, 3,000 unsettled unlinks, a day of
// renewal counts), then times the summary and the first page of each list
// through the service's AccountAdmin face and prints p50 and p99.
//   tarn_bench_admin DATABASE [ROUNDS]
// DATABASE: an SQLite file (created) or a postgresql:// URI of an empty
// database. The host's one lookup of the page's user names is not counted.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "service/social_service.h"
#include "storage/engine.h"

namespace {

// Rows made by the database itself; `series` is the engine's row source of
// 0..N-1 as `i`.
std::vector<std::string> FillStatements(bool postgres, int64_t now) {
  // Hours since the Unix epoch; the renewal counts run backwards from this one.
  const std::string hour = std::to_string(now / 3600);
  // Both forms yield n rows. generate_series includes its upper bound, hence n - 1. The SQLite
  // recursion adds a row only while i < n - 1: for n = 3 it starts at 0, makes 1 and 2, and stops.
  const auto series = [postgres](int n) {
    return postgres ? "FROM generate_series(0, " + std::to_string(n - 1) + ") AS s(i)"
                    : "FROM (WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s "
                      "WHERE i < " +
                          std::to_string(n - 1) + ") SELECT i FROM s)";
  };
  const std::string empty = postgres ? "'\\x'::bytea" : "X''";
  // Token rows come three to a user, one per social type: i = 0..2 belong to uid 1, and i = 299999
  // to uid 100000. Every hundredth is marked, 3,000 in all, each with its own attention_at.
  // Unlinks go to uids 1 to 3000, alternating between pending and failed. The 72 count rows are 24
  // hours of three types. ANALYZE comes last so that the planner's statistics describe the filled
  // tables.
  return {
      "INSERT INTO tokens (uid, social_type, social_id, access_token, refresh_token, stored_at, "
      "used_at, linked_at, attention_code, attention_status, attention_at) "
      "SELECT i / 3 + 1, CASE i % 3 WHEN 0 THEN 'sandbox' WHEN 1 THEN 'second' ELSE 'third' END, "
      "'id-' || i, " +
          empty + ", " + empty +
          ", 1000, 1000, 1000, CASE WHEN i % 100 = 0 THEN 6105 ELSE 0 END, "
          "CASE WHEN i % 100 = 0 THEN 401 ELSE 0 END, CASE WHEN i % 100 = 0 THEN 5000 + i ELSE 0 "
          "END " +
          series(300000),
      "INSERT INTO unlinks (uid, social_type, unlinked_at, revocation, access_token, "
      "refresh_token, attempts, next_attempt_at) SELECT i + 1, 'sandbox', 2000 + i, "
      "CASE WHEN i % 2 = 0 THEN 'pending' ELSE 'failed' END, " +
          empty + ", " + empty + ", 1, 0 " + series(3000),
      "INSERT INTO refresh_counts (social_type, hour, ok, failed) SELECT "
      "CASE i % 3 WHEN 0 THEN 'sandbox' WHEN 1 THEN 'second' ELSE 'third' END, " +
          hour + " - i / 3, 100, 3 " + series(72),
      postgres ? "ANALYZE" : "ANALYZE",
  };
}

// Runs the statements in order over a direct connection, past the service, and stops at the first
// failure. They only insert and analyze, so the tables must exist beforehand.
bool Fill(const std::string& database, int64_t now) {
  const bool postgres = tarn::storage::IsPostgresUri(database);
  const std::vector<std::string> statements = FillStatements(postgres, now);
  if (postgres) {
    PGconn* c = PQconnectdb(database.c_str());
    bool ok = PQstatus(c) == CONNECTION_OK;
    for (const std::string& sql : statements) {
      if (!ok) break;
      PGresult* r = PQexec(c, sql.c_str());
      // PGRES_COMMAND_OK is the status of a statement that returns no rows; a SELECT added to the
      // list would count as failed here.
      ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      if (!ok) std::fprintf(stderr, "%s\n", PQerrorMessage(c));
      PQclear(r);
    }
    // libpq wants PQfinish even for a connection that failed, so this path is shared.
    PQfinish(c);
    return ok;
  }
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(database.c_str(), &db) == SQLITE_OK;
  for (const std::string& sql : statements) {
    if (!ok) break;
    char* error = nullptr;
    ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
    if (!ok) std::fprintf(stderr, "%s\n", error ? error : "sqlite failed");
    // The message is allocated by SQLite and is freed with its own function, which ignores null.
    sqlite3_free(error);
  }
  // sqlite3_open usually hands back a handle even when it fails, so it is closed either way.
  sqlite3_close(db);
  return ok;
}

// Times `rounds` calls one after another on this thread. The first failed call ends the report
// without figures, so percentiles never mix in failures.
void Report(const char* what, int rounds, const std::function<bool()>& call) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!call()) {
      std::printf("%-28s failed\n", what);
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                           start)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  // Picks from the sorted times by position, without interpolation: with 200 samples p50 is
  // ms[100] and p99 is ms[198]. The min keeps a q near 1 inside the vector.
  const auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  };
  std::printf("%-28s p50 %7.2f ms   p99 %7.2f ms   (%d calls)\n", what, at(0.5), at(0.99), rounds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tarn_bench_admin DATABASE [ROUNDS]\n");
    return 2;
  }
  const std::string database = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::string dir = std::filesystem::temp_directory_path() /
                          ("tarn-bench-admin-" + std::to_string(::time(nullptr)));
  std::filesystem::create_directories(dir);
  tarn::service::ServiceOptions options;
  options.database_path = database;
  options.key_file = dir + "/token.key";
  options.key_env = "TARN_BENCH_UNSET_KEY";
  // Opened before Fill, which creates no tables itself and writes to the same database.
  tarn::Result<tarn::service::SocialServiceParts> service =
      tarn::service::OpenSocialService(options);
  if (!service.ok()) {
    std::fprintf(stderr, "%s\n", service.status().ToString().c_str());
    return 1;
  }
  // One reading serves both the fill and Summary, so the newest seeded hour is the hour the
  // summary is asked for.
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  if (!Fill(database, now)) return 1;
  tarn::service::AccountAdmin& admin = *service->admin;
  std::printf("%s: 300000 accounts of 100000 users, 3000 marked, 3000 unsettled unlinks\n",
              tarn::storage::IsPostgresUri(database) ? "PostgreSQL" : "SQLite");
  Report("summary", rounds, [&] { return admin.Summary(now).ok(); });
  Report("attention, first page (50)", rounds,
         [&] { return admin.NeedingAttention(std::nullopt, "", 50).ok(); });
  Report("revocations, first page (50)", rounds,
         [&] { return admin.UnsettledRevocations(std::nullopt, "", 50).ok(); });
  // User 4334 owns rows 12999 to 13001, and 13000 is a multiple of 100, so this user has exactly
  // one marked account to find. A uid picked at random would often have none.
  Report("attention of one user", rounds,
         [&] { return admin.NeedingAttention(4334u, "", 50).ok(); });
  std::filesystem::remove_all(dir);
  return 0;
}
