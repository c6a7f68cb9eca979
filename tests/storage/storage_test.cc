/*
 * Checks the storage layer against real SQLite files in temporary folders. The migration tests
 * open one file several times with different schemas and read back tarn_schema, which holds a
 * version for each component, to see which steps ran. Others check how a database name selects an
 * engine and how a pool limits, reuses and shares its connections. In each test the file object is
 * declared before its pools, so the folder is removed only after they are gone.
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
#include "storage/sqlite/sqlite.h"

namespace tarn::storage {
namespace {

// Each object has a folder of its own, so the side files SQLite puts next to the database go away
// with it. mkdtemp writes the final name into its argument, which is why `dir` is an array and not
// a pointer to a literal.
class TempFile {
 public:
  TempFile() {
    char dir[] = "/tmp/tarn-storage-XXXXXX";
    dir_ = ::mkdtemp(dir);
  }
  ~TempFile() { std::filesystem::remove_all(dir_); }
  std::string path() const { return dir_ + "/test.db"; }

 private:
  std::string dir_;
};

// The first column of the first row of `sql`, as text ("" when none).
std::string Query(const std::shared_ptr<sqlite::Pool>& pool, const char* sql) {
  // The statement is declared after the lease, so it is destroyed first, while the connection is
  // still held.
  sqlite::Pool::Lease c = pool->Acquire();
  sqlite::Statement st = c->Prepare(sql);
  return st.Step() == SQLITE_ROW ? st.ColumnText(0) : "";
}

// A failed open is recorded as a test failure and gives null, so callers must check the pool
// before using it.
std::shared_ptr<sqlite::Pool> Open(const std::string& path, const Schema& schema) {
  Result<Database> opened = OpenDatabase(path, {}, schema);
  EXPECT_TRUE(opened.ok()) << opened.status().ToString();
  return opened.ok() ? opened->sqlite : nullptr;
}

// Joins the rows into one text such as "a=2,b=1"; the inner query sorts them so that the text can
// be compared.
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
  // With version 2 recorded, only the third step is due. Running the first two again would fail,
  // because their tables exist.
  a.sqlite.push_back("CREATE TABLE a3 (x)");
  pool = Open(file.path(), a);
  ASSERT_TRUE(pool);
  EXPECT_EQ(Query(pool, kVersions), "a=3,b=1");
  // In LIKE, `_` stands for exactly one character, so this counts a1, a2 and a3 but neither b1 nor
  // tarn_schema.
  EXPECT_EQ(Query(pool, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'a_'"), "3");
}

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
    if (!c.recorded_first.empty())
      Open(file.path(), {.component = "part", .sqlite = c.recorded_first});
    Result<Database> opened =
        OpenDatabase(file.path(), {}, {.component = "part", .sqlite = c.steps}, c.create);
    ASSERT_FALSE(opened.ok()) << c.what;
    EXPECT_EQ(opened.status().code(), c.code) << c.what << ": " << opened.status().ToString();
    EXPECT_NE(opened.status().message().find(c.message_has), std::string::npos)
        << c.what << ": " << opened.status().message();
    EXPECT_NE(opened.status().message().find(file.path()), std::string::npos) << c.what;
    // In the failing case step 1 creates t1 before step 2 breaks, so finding no t1 shows that the
    // steps are undone together. Opening with create off keeps this check from making the file
    // itself.
    if (*c.table_left != '\0') {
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
    auto pool = sqlite::Pool::Open(file.path(), {});
    ASSERT_TRUE(pool.ok());
    sqlite::Pool::Lease c = (*pool)->Acquire();
    ASSERT_TRUE(c->Execute("CREATE TABLE t (x); PRAGMA user_version = 1;").ok());
  }
  // The recorded user_version of 1 counts as the first step done, so only the ALTER runs. That
  // gives version 2 and the two columns x and y; repeating step 1 would fail on the existing
  // table.
  const Schema schema{.component = "old",
                      .sqlite = {"CREATE TABLE t (x)", "ALTER TABLE t ADD COLUMN y"},
                      .adopt_user_version = true};
  auto pool = Open(file.path(), schema);
  ASSERT_TRUE(pool);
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
  // Only a scheme at the start selects PostgreSQL; the word inside a path does not. Other names
  // count as SQLite here, even the URI that OpenDatabase refuses below.
  for (const Case& c : cases) EXPECT_EQ(EngineOf(c.name), c.engine) << c.name;
  // A URI of no engine names no file either: nothing is created.
  Result<Database> uri = OpenDatabase("sqlite://file.db", {}, {.component = "x"});
  EXPECT_EQ(uri.status().code(), Status::Code::kInvalidArgument);
  // Taken as a relative path, the URI would begin with a folder named "sqlite:".
  EXPECT_FALSE(std::filesystem::exists("sqlite:"));
}

TEST(SqlitePool, NeverOpensMoreThanItsSizeAndWaitsOnlyItsTimeout) {
  TempFile file;
  DatabaseSettings settings;
  // With one connection, the second Acquire has nothing to take and gives back an empty lease
  // after about 50 ms.
  settings.sqlite_pool_size = 1;
  settings.busy_timeout_ms = 50;
  auto pool = sqlite::Pool::Open(file.path(), settings);
  ASSERT_TRUE(pool.ok());
  {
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
    // `t` is copied because the loop goes on changing it. The rest is shared by reference, which
    // holds because the threads are joined before those objects go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        sqlite::Pool::Lease c = pool->Acquire();
        if (!c) {
          ++failures;
          continue;
        }
        if (t % 2 == 0) {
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
  // Even-numbered threads write and odd ones read, so 8 / 2 * 40 = 160 rows must be there; fewer
  // would mean a lost insert.
  EXPECT_EQ(Query(pool, "SELECT count(*) FROM n"), std::to_string(kThreads / 2 * kRounds));
}

}  // namespace
}  // namespace tarn::storage
