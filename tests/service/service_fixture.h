// A fresh service per test: its own database and key file in a temporary
// folder, installed as the process's backend, and the module's handlers
// called the way the host calls them (one request scope per request).
#ifndef TARN_TESTS_SERVICE_SERVICE_FIXTURE_H_
#define TARN_TESTS_SERVICE_SERVICE_FIXTURE_H_

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>  // prints values in failure messages

#include <filesystem>
#include <memory>
#include <string>

#include "platform/social_account/backend.h"
#include "service/social_service.h"
#include "tests/support/fake_host.h"

namespace tarn::testing {

// Demo accounts of the shipped sandbox data.
inline constexpr const char* kAlice = "sb-alice";
inline constexpr const char* kAliceToken = "sandbox-demo-token-alice";
inline constexpr const char* kBob = "sb-bob";
inline constexpr const char* kBobToken = "sandbox-demo-token-bob";

struct Reply {
  bool success;
  int code;
  Json::Value data;
};

// Parses JSON text; fails the test on bad text.
Json::Value ParseJson(const std::string& text);

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // (Re)creates the service from options_ and installs it.
  void Start();
  std::filesystem::path Path(const std::string& name) const { return dir_ / name; }

  // One module request, as the host serves it.
  Reply Call(const char* api, int version, const char* method, const Json::Value& params,
             unsigned int uid);

  Reply SetToken(unsigned int uid, const std::string& social_id, const std::string& token,
                 const std::string& social_type = "sandbox");
  Reply GetToken(unsigned int uid, const std::string& social_type = "sandbox");
  Reply DeleteToken(unsigned int uid, const std::string& social_type = "sandbox");
  // The `result` array of a status request for `elements`.
  Json::Value Status(unsigned int uid, const Json::Value& elements);
  Reply Friends(unsigned int uid, const std::string& next_token);
  Reply Send(unsigned int uid, const std::string& to, const std::string& message,
             const std::string& links);

  service::ServiceOptions options_;
  std::shared_ptr<TARN::SocialAccountBackend> backend_;
  std::shared_ptr<service::AccountDirectory> accounts_;
  std::shared_ptr<service::ServiceMaintenance> maintenance_;
  std::shared_ptr<const service::NetworkCatalogue> networks_;
  std::shared_ptr<service::AccountAdmin> admin_;

 private:
  std::filesystem::path dir_;
};

// A service request as the module builds it.
Json::Value ServiceRequest(unsigned int uid, const std::string& social_type);

}  // namespace tarn::testing

#endif  // TARN_TESTS_SERVICE_SERVICE_FIXTURE_H_
