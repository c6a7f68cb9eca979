/*
 * Runs a complete service inside the test process and drives it through the module's handlers.
 * SetUp makes a temporary folder and calls Start(), which opens the service from options_ and
 * installs its backend; a test may change options_ and call Start() again to restart on the same
 * database. The request helpers fill in parameters and go through Call(), which looks up a
 * handler, runs it in a request scope of its own and copies the reply out. TearDown undoes this in
 * reverse: backend uninstalled, parts released, folder removed.
 */
#include "tests/service/service_fixture.h"

#include <json/reader.h>
#include <stdlib.h>

#include <memory>
#include <stdexcept>

#include "tests/support/module_under_test.h"

namespace tarn::testing {

// Uses EXPECT because ASSERT needs a function that returns void. Bad text therefore marks the test
// failed, and the caller still gets a value and carries on.
Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors))
      << errors << " in " << text;
  return value;
}

Json::Value ServiceRequest(unsigned int uid, const std::string& social_type) {
  Json::Value request(Json::objectValue);
  request["social_type"] = social_type;
  request["uid"] = uid;
  return request;
}

void ServiceTest::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarn-service-XXXXXX").string();
  // mkdtemp creates the folder and writes its final name over the X's in place, so pattern must be
  // a writable buffer and holds the real path only after this call. dir_ has to be set before
  // Path() is used below.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
  options_.database_path = Path("service.db").string();
  options_.key_file = Path("token.key").string();
  options_.key_env = "TARN_SERVICE_TESTS_UNSET_KEY";
  Start();
}

void ServiceTest::TearDown() {
  // The process-wide backend goes first, so that no handler can reach a service being taken down.
  // The parts are released before the folder that holds their database is deleted.
  TARN::InstallSocialAccountBackend(nullptr);
  backend_.reset();
  accounts_.reset();
  maintenance_.reset();
  networks_.reset();
  admin_.reset();
  std::error_code ignored;
  // The overload with an error code does not throw, so a folder that cannot be removed does not
  // fail the test.
  std::filesystem::remove_all(dir_, ignored);
}

void ServiceTest::Start() {
  // The old service is dropped before the new one opens, because both would use the same database
  // and key file. If opening fails, the five members stay empty and no backend is installed.
  TARN::InstallSocialAccountBackend(nullptr);
  backend_.reset();
  accounts_.reset();
  maintenance_.reset();
  networks_.reset();
  admin_.reset();
  Result<service::SocialServiceParts> opened = service::OpenSocialService(options_);
  // The test stops here, failed, as when any start fails.
  if (!opened.ok()) throw std::runtime_error(opened.status().ToString());
  service::SocialServiceParts parts = std::move(*opened);
  backend_ = std::move(parts.backend);
  accounts_ = std::move(parts.accounts);
  maintenance_ = std::move(parts.maintenance);
  networks_ = std::move(parts.networks);
  admin_ = std::move(parts.admin);
  TARN::InstallSocialAccountBackend(backend_);
}

Reply ServiceTest::Call(const char* api, int version, const char* method, const Json::Value& params,
                        unsigned int uid) {
  APIHandler handler = Module().Find(api, version, method);
  EXPECT_NE(handler, nullptr) << api << " " << method;
  // The test has already failed at this point; the made-up reply with code -1 keeps the caller
  // from running a null handler.
  if (handler == nullptr) return {false, -1, Json::Value()};
  FakeRequest request(params, uid);
  FakeResponse response;
  {
    // Lives for exactly one handler call and is closed before the reply is read.
    TARN::SocialAccountRequestScope scope;
    handler(&request, &response);
  }
  const FakeResponse::Reply& reply = response.only();
  return {reply.success, reply.code, reply.data};
}

Reply ServiceTest::SetToken(unsigned int uid, const std::string& social_id,
                            const std::string& token, const std::string& social_type) {
  Json::Value params(Json::objectValue);
  params["social_type"] = social_type;
  params["social_id"] = social_id;
  params["access_token"] = token;
  // Made from the account's id, so a test can tell whose token it sees: "sb-bob" gets
  // "refresh-of-sb-bob".
  params["refresh_token"] = "refresh-of-" + social_id;
  return Call("TARN.SocialAccount.Token", 1, "set", params, uid);
}

Reply ServiceTest::GetToken(unsigned int uid, const std::string& social_type) {
  Json::Value params(Json::objectValue);
  params["social_type"] = social_type;
  return Call("TARN.SocialAccount.Token", 1, "get", params, uid);
}

Reply ServiceTest::DeleteToken(unsigned int uid, const std::string& social_type) {
  Json::Value params(Json::objectValue);
  params["social_type"] = social_type;
  return Call("TARN.SocialAccount.Token", 1, "delete", params, uid);
}

Json::Value ServiceTest::Status(unsigned int uid, const Json::Value& elements) {
  Json::Value params(Json::objectValue);
  params["data"] = elements;
  Reply reply = Call("TARN.SocialAccount", 2, "status", params, uid);
  EXPECT_TRUE(reply.success);
  return reply.data["result"];
}

Reply ServiceTest::Friends(unsigned int uid, const std::string& next_token) {
  Json::Value params(Json::objectValue);
  params["social_type"] = "sandbox";
  // Without a token the request asks for the first page.
  if (!next_token.empty()) params["next_token"] = next_token;
  return Call("TARN.SocialAccount.Friend", 1, "list", params, uid);
}

Reply ServiceTest::Send(unsigned int uid, const std::string& to, const std::string& message,
                        const std::string& links) {
  Json::Value params(Json::objectValue);
  params["social_type"] = "sandbox";
  params["to"] = to;
  params["message"] = message;
  params["links"] = links;
  return Call("TARN.SocialAccount.Message", 1, "send", params, uid);
}

}  // namespace tarn::testing
