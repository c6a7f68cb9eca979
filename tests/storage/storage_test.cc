/*
 * Runs the storage layer against real SQLite files: schema steps and their recorded versions, the
 * choice of engine by name, the connection pool, and the binding, reading and committing of rows.
 * A test opens a temporary file, mostly through Open(), which applies the schema's steps before it
 * returns the pool, and then checks the result with plain SQL. Opening one file again with another
 * schema plays the part of a later run. The temporary file is declared first in a test, so it is
 * removed only after the pools and leases declared after it are gone. PostgreSQL appears only as
 * names and statement text, so no server is needed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "storage/engine.h"
#include "storage/migrations.h"
#include "storage/rows.h"
#include "storage/sqlite/sqlite.h"

namespace tarn::storage {
namespace {

// Owns a whole directory rather than one file, so the journal files SQLite may put beside the
// database are removed with it. The unique name keeps tests that run at the same time apart.
class TempFile {
 public:
  TempFile() {
    // This must be a writable array: mkdtemp replaces the X's in place and returns the same
    // pointer, which dir_ copies before the array goes out of scope.
    char dir[] = "/tmp/tarn-storage-XXXXXX";
    dir_ = ::mkdtemp(dir);
  }
  ~TempFile() { std::filesystem::remove_all(dir_); }
  // Only the directory exists at first; the database file appears when something opens this path.
  std::string path() const { return dir_ + "/test.db"; }

 private:
  std::string dir_;
};

// The first column of the first row of `sql`, as text ("" when none).
std::string Query(const std::shared_ptr<sqlite::Pool>& pool, const char* sql) {
  // The lease is declared before the statement, so the statement ends first and the connection
  // goes back to the pool with nothing running on it.
  sqlite::Pool::Lease c = pool->Acquire();
  sqlite::Statement st = c->Prepare(sql);
  return st.Step() == SQLITE_ROW ? st.ColumnText(0) : "";
}

// A failure is recorded without stopping the test and gives null, so callers check the pool before
// they use it.
std::shared_ptr<sqlite::Pool> Open(const std::string& path, const Schema& schema) {
  Result<Database> opened = OpenDatabase(path, {}, schema);
  EXPECT_TRUE(opened.ok()) << opened.status().ToString();
  return opened.ok() ? opened->sqlite : nullptr;
}

// Folds the version table into one string such as "a=2,b=1". The inner ORDER BY keeps the parts in
// a fixed order, so the string can be compared whole.
constexpr const char* kVersions =
    "SELECT group_concat(component || '=' || version, ',') FROM "
    "(SELECT * FROM tarn_schema ORDER BY component)";

TEST(StorageMigrations, RecordEachPartsVersionAndApplyOnlyWhatIsMissing) {
  TempFile file;
  // Neither step may run twice: CREATE TABLE without IF NOT EXISTS.
  Schema a{.component = "a", .sqlite = {"CREATE TABLE a1 (x)", "CREATE TABLE a2 (x)"}};
  const Schema b{.component = "b", .sqlite = {"CREATE TABLE b1 (x)"}};
  Open(file.path(), a);
  auto pool = Open(file.path(), b);
  ASSERT_TRUE(pool);
  EXPECT_EQ(Query(pool, kVersions), "a=2,b=1");
  // With version 2 recorded, only this third step may run; repeating either of the first two would
  // fail because its table exists.
  a.sqlite.push_back("CREATE TABLE a3 (x)");
  pool = Open(file.path(), a);
  ASSERT_TRUE(pool);
  EXPECT_EQ(Query(pool, kVersions), "a=3,b=1");
  // In LIKE, "_" stands for exactly one character, so a1, a2 and a3 are counted and b1 is not.
  EXPECT_EQ(Query(pool, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'a_'"), "3");
}

// Each case prepares a file, makes one opening that must fail, and checks the code, the message
// and the tables left. In the last case step 1 is valid and step 2 is not, so t1 must be gone too:
// the steps of one run are undone together.
TEST(StorageMigrations, RefuseWhatTheyCannotDoAndLeaveNoHalfStep) {
  struct Case {
    const char* what;
    std::vector<const char*> recorded_first;  // steps of an earlier run
    std::vector<const char*> steps;
    bool create;
    Status::Code code;
    const char* message_has;
    const char* table_left;  // a table the failed run must not leave ("" for none)
  } cases[] = {
      {"a version newer than the steps",
       {"CREATE TABLE t1 (x)", "CREATE TABLE t2 (x)"},
       {"CREATE TABLE t1 (x)"},
       true,
       Status::Code::kFailed,
       "newer",
       ""},
      {"no tables and not to create them",
       {},
       {"CREATE TABLE t1 (x)"},
       false,
       Status::Code::kNotFound,
       "not a part database",
       "t1"},
      {"a failing step",
       {},
       {"CREATE TABLE t1 (x)", "CREATE TABLE broken ("},
       true,
       Status::Code::kFailed,
       "step 2",
       "t1"},
  };
  for (const Case& c : cases) {
    TempFile file;
    // Another part's tables are there already: only this part's count.
    Open(file.path(), {.component = "other", .sqlite = {"CREATE TABLE o (x)"}});
    // When no earlier run is given, the part has no recorded version at all, which is what the
    // second case needs.
    if (!c.recorded_first.empty())
      Open(file.path(), {.component = "part", .sqlite = c.recorded_first});
    Result<Database> opened =
        OpenDatabase(file.path(), {}, {.component = "part", .sqlite = c.steps}, c.create);
    ASSERT_FALSE(opened.ok()) << c.what;
    EXPECT_EQ(opened.status().code(), c.code) << c.what << ": " << opened.status().ToString();
    EXPECT_NE(opened.status().message().find(c.message_has), std::string::npos)
        << c.what << ": " << opened.status().message();
    EXPECT_NE(opened.status().message().find(file.path()), std::string::npos) << c.what;
    if (*c.table_left != '\0') {
      // Opened through the pool directly, so no schema steps run and the check sees the file just
      // as the failed opening left it.
      auto pool = sqlite::Pool::Open(file.path(), {}, {.create = false});
      if (pool.ok()) {
        const std::string sql =
            std::string("SELECT count(*) FROM sqlite_master WHERE name = '") + c.table_left + "'";
        sqlite::Pool::Lease lease = (*pool)->Acquire();
        sqlite::Statement st = lease->Prepare(sql.c_str());
        ASSERT_EQ(st.Step(), SQLITE_ROW);
        EXPECT_EQ(st.ColumnInt64(0), 0) << c.what;
      }
    }
  }
}

TEST(StorageMigrations, AdoptAVersionKeptInUserVersion) {
  TempFile file;
  {
    // Builds a file from before the version table: the table is there, and its version is kept
    // only in SQLite's user_version. The block ends the lease and the pool before the file is
    // opened again.
    auto pool = sqlite::Pool::Open(file.path(), {});
    ASSERT_TRUE(pool.ok());
    sqlite::Pool::Lease c = (*pool)->Acquire();
    ASSERT_TRUE(c->Execute("CREATE TABLE t (x); PRAGMA user_version = 1;").ok());
  }
  const Schema schema{.component = "old",
                      .sqlite = {"CREATE TABLE t (x)", "ALTER TABLE t ADD COLUMN y"},
                      .adopt_user_version = true};
  auto pool = Open(file.path(), schema);
  ASSERT_TRUE(pool);
  // The adopted version 1 counts the first step as done, since CREATE TABLE t would fail here.
  // Only the second step runs, which gives version 2 and the two columns x and y.
  EXPECT_EQ(Query(pool, kVersions), "old=2");
  EXPECT_EQ(Query(pool, "SELECT count(*) FROM pragma_table_info('t')"), "2");
}

TEST(StorageEngine, TheNameChoosesTheEngine) {
  struct Case {
    const char* name;
    Engine engine;
  } cases[] = {
      {"postgresql://h/db", Engine::kPostgres},
      {"postgres://u@h:5432/db?sslmode=require", Engine::kPostgres},
      {"/var/lib/tarn/tokens.db", Engine::kSqlite},
      {"data/postgresql.db", Engine::kSqlite},
      {"sqlite://file.db", Engine::kSqlite},
  };
  for (const Case& c : cases) EXPECT_EQ(EngineOf(c.name), c.engine) << c.name;
  // A URI of no engine names no file either: nothing is created.
  Result<Database> uri = OpenDatabase("sqlite://file.db", {}, {.component = "x"});
  EXPECT_EQ(uri.status().code(), Status::Code::kInvalidArgument);
  // Taken as a relative path, the URI would lie in a directory called "sqlite:", so that directory
  // must not appear.
  EXPECT_FALSE(std::filesystem::exists("sqlite:"));
}

TEST(SqlitePool, NeverOpensMoreThanItsSizeAndWaitsOnlyItsTimeout) {
  TempFile file;
  DatabaseSettings settings;
  settings.sqlite_pool_size = 1;
  settings.busy_timeout_ms = 50;
  auto pool = sqlite::Pool::Open(file.path(), settings);
  ASSERT_TRUE(pool.ok());
  {
    // Holds the pool's only connection until the block ends, so the second Acquire must come back
    // empty instead of opening another.
    sqlite::Pool::Lease held = (*pool)->Acquire();
    ASSERT_TRUE(held);
    EXPECT_FALSE((*pool)->Acquire()) << "a second connection beyond the size";
  }
  EXPECT_TRUE((*pool)->Acquire()) << "the returned connection is handed out again";
}

TEST(SqlitePoolConcurrency, ReadersAndWritersShareOneFile) {
  TempFile file;
  auto pool = Open(file.path(), {.component = "c", .sqlite = {"CREATE TABLE n (v INTEGER)"}});
  ASSERT_TRUE(pool);
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while threads run.
    // Everything else is captured by reference, which holds because the threads are joined before
    // those locals end.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        sqlite::Pool::Lease c = pool->Acquire();
        if (!c) {
          ++failures;
          continue;
        }
        if (t % 2 == 0) {
          // The callback's result decides the transaction: it is true only when the value was
          // bound and the insert ran to its end.
          Status done = sqlite::InTransaction(*c, [&] {
            sqlite::Statement st = c->Prepare("INSERT INTO n (v) VALUES (?1)");
            return st.BindInt64(1, i) && st.Step() == SQLITE_DONE;
          });
          if (!done.ok()) ++failures;
        } else {
          sqlite::Statement st = c->Prepare("SELECT count(*) FROM n");
          if (st.Step() != SQLITE_ROW) ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Four of the eight threads write 40 rows each, so 160 rows are expected; a lost or repeated
  // insert changes the count.
  EXPECT_EQ(Query(pool, "SELECT count(*) FROM n"), std::to_string(kThreads / 2 * kRounds));
}

constexpr char kPutText[] = "INSERT INTO kv (k, n, t, b) VALUES (?1, ?2, ?3, ?4)";
// Derives the PostgreSQL text at compile time, so the statement is written once and its two forms
// cannot drift apart.
constexpr Dollars kPutPg(kPutText);
constexpr Sql kPut = {"kv_put", kPutText, kPutPg.text};
// One bound value fills both uses of ?1. A key selects its own row; NULL makes the second
// condition true for every row, so the whole table comes back in key order.
constexpr Sql kGet = SqliteOnly("SELECT n, t, b FROM kv WHERE k = ?1 OR ?1 IS NULL ORDER BY k");

// A file with the table kv (k, n, t, b) the statements above use.
std::shared_ptr<sqlite::Pool> OpenKv(const std::string& path) {
  return Open(path,
              {.component = "kv",
               .sqlite = {"CREATE TABLE kv (k TEXT PRIMARY KEY, n INTEGER, t TEXT, b BLOB)"}});
}

TEST(StorageRows, RewritesPlaceholdersOnlyForPostgres) {
  EXPECT_STREQ(kPut.postgres, "INSERT INTO kv (k, n, t, b) VALUES ($1, $2, $3, $4)");
  EXPECT_STREQ(kPut.sqlite, kPutText);
}

TEST(StorageRows, BindInOrderReadEachKindAndTellConflictsAndFailures) {
  TempFile file;
  auto pool = OpenKv(file.path());
  ASSERT_TRUE(pool);
  Rows rows(pool);
  Link link = rows.Acquire();
  ASSERT_TRUE(link);
  // The length is given because the bytes start with a zero; without it the string would end there
  // and be empty.
  const std::string bytes("\0\1\2", 3);
  {
    Statement put = link.Run(kPut);
    // Each call binds the next position: "a" to ?1, -7 to ?2, "tea" to ?3 and the bytes to ?4.
    ASSERT_TRUE(put.Text("a").Int(-7).Text("tea").Blob(bytes).Execute());
    EXPECT_EQ(put.changes(), 1);
  }
  // Null leaves its position NULL, and the cached statement runs again once
  // the one before it ended.
  ASSERT_TRUE(link.Run(kPut).Text("b").Null().Null().Null().Execute());

  Statement get = link.Run(kGet);
  get.Null();
  ASSERT_TRUE(get.Next());
  EXPECT_EQ(get.ColumnInt64(0), -7);
  EXPECT_EQ(get.ColumnText(1), "tea");
  EXPECT_EQ(get.ColumnBlob(2), bytes);
  EXPECT_FALSE(get.ColumnIsNull(0));
  ASSERT_TRUE(get.Next());
  EXPECT_TRUE(get.ColumnIsNull(0));
  // A NULL reads as empty text, so only ColumnIsNull tells it from a stored empty string.
  EXPECT_EQ(get.ColumnText(1), "");
  EXPECT_FALSE(get.Next());
  // Next() is false both at the end of the rows and on an error; ok() tells the two apart.
  EXPECT_TRUE(get.ok());

  Statement again = link.Run(kPut);
  // The key "a" is already stored, so the primary key refuses this row. That must show as a
  // conflict, not as a full disk, and the link keeps SQLite's message.
  EXPECT_FALSE(again.Text("a").Int(1).Text("").Blob("").Execute());
  EXPECT_FALSE(again.ok());
  EXPECT_TRUE(again.Conflict());
  EXPECT_FALSE(again.OutOfSpace());
  EXPECT_NE(link.error().find("UNIQUE"), std::string::npos);

  Statement broken = link.Run(SqliteOnly("SELECT * FROM no_such_table"));
  // A statement that cannot be prepared still gives an object to call; the failure shows at Next()
  // and in ok(), and is no conflict.
  EXPECT_FALSE(broken.Next());
  EXPECT_FALSE(broken.ok());
  EXPECT_FALSE(broken.Conflict());
}

TEST(StorageRows, TransactionsCommitOrRollBackAsAWhole) {
  TempFile file;
  auto pool = OpenKv(file.path());
  ASSERT_TRUE(pool);
  Rows rows(pool);
  Link link = rows.Acquire();
  ASSERT_TRUE(link);
  EXPECT_TRUE(
      link.InTransaction([&] { return link.Run(kPut).Text("a").Null().Null().Null().Execute(); })
          .ok());
  // The insert of "b" succeeds and the second "a" breaks the primary key, so the callback returns
  // false and "b" must be rolled back with it.
  const Status refused = link.InTransaction([&] {
    if (!link.Run(kPut).Text("b").Null().Null().Null().Execute()) return false;
    return link.Run(kPut).Text("a").Null().Null().Null().Execute();
  });
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(Query(pool, "SELECT group_concat(k) FROM kv"), "a");
}

}  // namespace
}  // namespace tarn::storage
