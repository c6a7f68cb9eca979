// What only the PostgreSQL engine has: migrations under a lock, the password
// kept out of messages, the pool's bound, statement timeouts.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "host/auth/user_rows.h"
#include "service/store/store_engine.h"
#include "storage/pg/pool.h"
#include "tests/pg/pg_server.h"

namespace tarn::pg_test {
namespace {

// A sealed record of the sandbox network as a test writes it.
service::SealedToken Row(unsigned int uid, int64_t stored_at) {
  service::SealedToken row;
  row.uid = uid;
  row.social_type = "sandbox";
  row.social_id = "id";
  row.access_sealed = "a";
  row.refresh_sealed = "r";
  row.stored_at = stored_at;
  return row;
}

class PgStore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server_ = &SharedServer(&error);
    PG_REQUIRE(*server_);
    ASSERT_EQ(error, "");
  }
  std::string NewDatabase() {
    static std::atomic<int> counter{0};
    return server_->CreateDatabase("pg" + std::to_string(::getpid()) + "_" +
                                   std::to_string(++counter));
  }
  // Runs `sql` on its own connection; the first value of the first row.
  static std::string Query(const std::string& uri, const std::string& sql) {
    PGconn* conn = PQconnectdb(uri.c_str());
    PGresult* r = PQexec(conn, sql.c_str());
    std::string value = PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(conn);
    return value;
  }
  PgServer* server_ = nullptr;
};

TEST_F(PgStore, HostsStartingTogetherMigrateOnce) {
  const std::string uri = NewDatabase();
  std::atomic<int> failures{0};
  std::vector<std::thread> starters;
  for (int i = 0; i < 6; ++i) {
    starters.emplace_back([&, i] {
      try {
        if (i % 2) {
          if (Result<std::shared_ptr<service::StoreEngine>> engine =
                  service::OpenStoreEngine(uri, true, {});
              !engine.ok()) {
            ADD_FAILURE() << engine.status().ToString();
            ++failures;
          }
        } else if (Result<std::unique_ptr<host::UserRows>> rows = host::OpenUserRows(uri, {});
                   !rows.ok()) {
          ADD_FAILURE() << rows.status().ToString();
          ++failures;
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        ++failures;
      }
    });
  }
  for (std::thread& t : starters) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Query(uri,
                  "SELECT string_agg(component || '=' || version, ',' ORDER BY component) "
                  "FROM tarn_schema"),
            "host=4,service=11");
}

TEST_F(PgStore, RefusesASchemaNewerThanItKnows) {
  const std::string uri = NewDatabase();
  ASSERT_TRUE(service::OpenStoreEngine(uri, true, {}).ok());
  Query(uri, "UPDATE tarn_schema SET version = 99 WHERE component = 'service'");
  Result<std::shared_ptr<service::StoreEngine>> newer = service::OpenStoreEngine(uri, true, {});
  ASSERT_FALSE(newer.ok()) << "a newer schema was accepted";
  EXPECT_NE(newer.status().message().find("newer"), std::string::npos) << newer.status().message();
}

TEST_F(PgStore, PasswordComesFromTheUriOrTheEnvironmentAndIsNeverShown) {
  const std::string uri = NewDatabase();
  const std::string database = uri.substr(uri.rfind('/') + 1);
  const std::string bare = server_->UriWithoutPassword(database);
  // A wrong password: refused, and neither password is in the message.
  std::string wrong =
      "postgresql://tarn:wrong-pw-4411@127.0.0.1:" + std::to_string(server_->port()) + "/" +
      database;
  Result<std::shared_ptr<service::StoreEngine>> refused = service::OpenStoreEngine(wrong, true, {});
  ASSERT_FALSE(refused.ok()) << "a wrong password was accepted";
  const std::string& why = refused.status().message();
  EXPECT_EQ(why.find("wrong-pw-4411"), std::string::npos) << why;
  EXPECT_NE(why.find("127.0.0.1"), std::string::npos) << why;
  ::setenv("PGPASSWORD", PgServer::kPassword, 1);
  EXPECT_TRUE(service::OpenStoreEngine(bare, true, {}).ok());
  ::unsetenv("PGPASSWORD");

  struct Case {
    const char* uri;
    const char* shown;
  } cases[] = {
      {"postgresql://u:secret@h:5432/db", "postgresql://u@h:5432/db"},
      {"postgresql://u@h/db?password=secret&sslmode=require",
       "postgresql://u@h/db?sslmode=require"},
      {"postgres://h/db?sslmode=disable&password=secret", "postgres://h/db?sslmode=disable"},
      {"postgresql://u:p%40ss@h/db", "postgresql://u@h/db"},
      {"postgresql:///db", "postgresql:///db"},
  };
  for (const Case& c : cases) EXPECT_EQ(pg::Redacted(c.uri), c.shown) << c.uri;
}

TEST_F(PgStore, PoolNeverOpensMoreThanItsSize) {
  const std::string uri = NewDatabase();
  storage::DatabaseSettings settings;
  settings.pool_size = 2;
  auto engine = service::OpenStoreEngine(uri, true, settings).value();
  std::atomic<int> failures{0};
  std::atomic<int> most{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        service::SealedToken row = Row(static_cast<unsigned int>(t), i);
        if (!engine->SaveToken(row).ok()) ++failures;
      }
    });
  }
  workers.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      int open = std::atoi(Query(uri,
                                 "SELECT count(*) FROM pg_stat_activity "
                                 "WHERE application_name = 'tarn'")
                               .c_str());
      most = std::max(most.load(), open);
    }
  });
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most.load(), 2);
}

TEST_F(PgStore, AStatementPastItsTimeoutFailsTheCall) {
  const std::string uri = NewDatabase();
  storage::DatabaseSettings settings;
  settings.statement_timeout_ms = 200;
  auto engine = service::OpenStoreEngine(uri, true, settings).value();
  // Another session holds the table: the save waits, then gives up.
  PGconn* holder = PQconnectdb(uri.c_str());
  PQclear(PQexec(holder, "BEGIN"));
  PQclear(PQexec(holder, "LOCK TABLE tokens IN ACCESS EXCLUSIVE MODE"));
  service::SealedToken row = Row(1, 1);
  EXPECT_FALSE(engine->SaveToken(row).ok());
  PQclear(PQexec(holder, "ROLLBACK"));
  PQfinish(holder);
  EXPECT_TRUE(engine->SaveToken(row).ok());
}

}  // namespace
}  // namespace tarn::pg_test
