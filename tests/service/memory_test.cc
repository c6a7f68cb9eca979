// Many status requests in a row: the account objects each request creates
// are released with it, so memory stays flat.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

#include "tests/service/service_fixture.h"
#include "tests/support/module_under_test.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (its header is not always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace tarn::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// Freed memory sits in the sanitizer's quarantine and inflates the resident
// size, so count live heap bytes instead; slower, so fewer requests.
constexpr int kRequests = 20'000;
size_t MemoryInUse() { return __sanitizer_get_current_allocated_bytes(); }
#else
constexpr int kRequests = 100'000;
size_t MemoryInUse() {
  long pages_total = 0, pages_resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
  std::fclose(statm);
  return static_cast<size_t>(pages_resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}
#endif

using MemoryTest = ServiceTest;

TEST_F(MemoryTest, StatusRequestsReleaseTheirAccountObjects) {
  ASSERT_TRUE(SetToken(1000, kAlice, kAliceToken).success);
  APIHandler status = Module().Find("TARN.SocialAccount", 2, "status");
  ASSERT_NE(status, nullptr);
  Json::Value params(Json::objectValue);
  Json::Value& element = params["data"].append(Json::Value(Json::objectValue));
  element["social_type"] = "sandbox";
  element["pic_size"] = "96";

  int failures = 0;
  auto serve = [&](int count) {
    for (int i = 0; i < count; ++i) {
      FakeRequest request(params, 1000);
      FakeResponse response;
      {
        TARN::SocialAccountRequestScope scope;
        status(&request, &response);
      }
      if (response.replies.size() != 1 || !response.replies[0].success ||
          response.replies[0].data["result"][0]["social_id"] != kAlice) {
        ++failures;
      }
    }
  };
  serve(kRequests / 10);  // warm-up: pools, caches, allocator arenas
  const size_t before = MemoryInUse();
  serve(kRequests);
  const size_t after = MemoryInUse();
  EXPECT_EQ(failures, 0);
  EXPECT_LT(after, before + 8 * 1024 * 1024) << "grew from " << before << " to " << after;
}

}  // namespace
}  // namespace tarn::testing
