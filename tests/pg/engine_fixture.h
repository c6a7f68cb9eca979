// Databases for the store tests: an SQLite file in a fresh folder, or a fresh
// database on the shared test server. Tests parameterised over the engine
// run the same cases on both.
#ifndef TARN_TESTS_PG_ENGINE_FIXTURE_H_
#define TARN_TESTS_PG_ENGINE_FIXTURE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "tests/pg/pg_server.h"

namespace tarn::pg_test {

enum class Engine { kSqlite, kPostgres };

inline std::string EngineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::kSqlite ? "sqlite" : "postgresql";
}

class EngineTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tarn-store-" + std::to_string(::getpid()) + "-" + std::to_string(Next()));
    std::filesystem::create_directories(dir_);
    if (GetParam() == Engine::kPostgres) {
      std::string error;
      PgServer& server = SharedServer(&error);
      PG_REQUIRE(server);
      ASSERT_EQ(error, "") << "the test server did not start";
    }
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A new, empty database of the engine under test.
  std::string NewDatabase() {
    int n = Next();
    if (GetParam() == Engine::kSqlite) return (dir_ / ("db" + std::to_string(n) + ".db")).string();
    std::string error;
    return SharedServer(&error).CreateDatabase("t" + std::to_string(::getpid()) + "_" +
                                               std::to_string(n));
  }
  std::filesystem::path Path(const std::string& name) const { return dir_ / name; }

 private:
  static int Next() {
    static std::atomic<int> counter{0};
    return ++counter;
  }
  std::filesystem::path dir_;
};

}  // namespace tarn::pg_test

#endif  // TARN_TESTS_PG_ENGINE_FIXTURE_H_
