// The host with small test modules of its own: start-up refusals, faulty
// handlers, bad input over HTTP, sessions, and many clients at once.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/host/host_process.h"
#include "tests/support/eventually.h"

namespace tarn::host_test {
namespace {

// With no indentation the writer puts out one line without blanks, and JsonCpp keeps an object's
// members sorted by name. Equal values therefore give equal text, which is what lets the tests
// compare whole replies as strings, as in {"data":"first","success":true}.
std::string Text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// A null `params` is left out of the body, not sent as null. The two differ to the host: a call
// without the member is served, one with "params":null is refused with 8001, so that case has to
// write its JSON by hand.
std::string CallBody(const std::string& api, int version, const std::string& method,
                     const Json::Value& params = Json::Value()) {
  Json::Value body(Json::objectValue);
  body["api"] = api;
  body["version"] = version;
  body["method"] = method;
  if (!params.isNull()) body["params"] = params;
  return Text(body);
}

// Expects `reply` to be a failure envelope with `code`.
void ExpectError(const Json::Value& reply, int code) {
  // A missing member reads as null, which is false as a bool and 0 as an int. An empty reply would
  // thus pass this check; the code check after it is the one that tells a real failure envelope
  // from nothing.
  EXPECT_FALSE(reply["success"].asBool()) << Text(reply);
  EXPECT_EQ(reply["error"]["code"].asInt(), code) << Text(reply);
  // Asks for the member itself, so a null "data" passes and an absent one does not.
  EXPECT_TRUE(reply["error"].isMember("data")) << Text(reply);
}

// Runs the host once per case and expects it to exit by itself with 1, naming both the refused
// module and the fault. The cases share one data directory, since a refused start should leave
// nothing that disturbs the next.
TEST(HostModules, RefusesMalformedModulesAtStartup) {
  struct Case {
    // Given to the host in this order. In the last case the first module loads well and the second
    // is refused for a row the first already serves.
    std::vector<std::string> modules;
    std::string refused;  // the module named in the message
    std::string fault;
  };
  // The missing file and the host's own program, which exists but is no loadable module, give the
  // same message. The last fault is joined to TEST_MODULE_GOOD by the compiler, so that macro must
  // expand to a string literal.
  const std::vector<Case> cases = {
      {{"/nonexistent/libnothing.so"}, "/nonexistent/libnothing.so", "cannot be loaded"},
      {{TARN_HOST_BINARY}, TARN_HOST_BINARY, "cannot be loaded"},
      {{TEST_MODULE_NO_ENTRY}, TEST_MODULE_NO_ENTRY, "does not export GetAPITable"},
      {{TEST_MODULE_NULL_NAME},
       TEST_MODULE_NULL_NAME,
       "table row 1 ((null) version 1 echo) has no API name"},
      {{TEST_MODULE_NULL_HANDLER}, TEST_MODULE_NULL_HANDLER, "has no handler"},
      {{TEST_MODULE_DUPLICATE}, TEST_MODULE_DUPLICATE, "repeats an earlier row"},
      {{TEST_MODULE_GOOD, TEST_MODULE_OVERLAP},
       TEST_MODULE_OVERLAP,
       "(Test.Faulty version 1 throw) is already served by module " TEST_MODULE_GOOD},
  };
  TempDir data;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    std::vector<std::string> args = TestHostArgs(data.path());
    for (const std::string& module : c.modules) {
      args.push_back("--module");
      args.push_back(module);
    }
    args.insert(args.end(), {"--port", "0"});
    RunResult result = RunHost(args);
    EXPECT_EQ(result.exit_code, 1);
    // The refusal has to come before the host opens for clients, not after it has begun to serve.
    EXPECT_EQ(result.out.find("listening"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("module " + c.refused + " refused"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.fault), std::string::npos) << result.err;
  }
}

// A host serving the good test module, with one user.
class HostWithTestModule : public ::testing::Test {
 protected:
  // The users are added before the host starts, and alice's session is the one most tests use. The
  // body limit of 4096 is small so that a test can pass it with a short request; a test that needs
  // larger bodies must start a host of its own.
  void SetUp() override {
    AddUser(data_.path(), "alice", "alice-password-1");
    AddUser(data_.path(), "bob", "bob-password-2");
    std::vector<std::string> args = TestHostArgs(data_.path());
    args.insert(args.end(), {"--module", TEST_MODULE_GOOD, "--max-body-bytes", "4096"});
    host_ = std::make_unique<HostProcess>(args);
    ASSERT_TRUE(host_->running()) << host_->log();
    Json::Value login;
    token_ = host_->Login("alice", "alice-password-1", &login);
    ASSERT_FALSE(token_.empty()) << Text(login);
    uid_ = login["data"]["uid"].asUInt();
  }

  // GoogleTest calls this even after a fatal failure in SetUp, so the host may be absent or
  // already gone. Besides stopping it, this checks for every test of the fixture that neither
  // password nor alice's token reached the log.
  void TearDown() override {
    if (!host_) return;
    std::string log = host_->log();
    // A test may have stopped the host itself, as the graceful stop test does; then only the log
    // is checked.
    if (host_->running()) {
      EXPECT_EQ(host_->Stop(), 0) << log;
    }
    // Read again after the stop so that lines written during shutdown are searched too. The
    // earlier copy serves only as the message of a failed stop.
    log = host_->log();
    for (const std::string& secret :
         {std::string("alice-password-1"), std::string("bob-password-2"), token_}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "the log shows a secret";
    }
  }

  // An echo call still works: the host keeps serving.
  void ExpectServing() {
    // A failed ASSERT here leaves only this helper, not the test that called it. The uid check
    // shows that alice's session still stands for alice, not merely that something answers.
    Json::Value reply;
    ASSERT_EQ(host_->Call(token_, "Test.Echo", 1, "echo", Json::Value(), &reply), 200);
    EXPECT_TRUE(reply["success"].asBool()) << Text(reply);
    EXPECT_EQ(reply["data"]["login_uid"].asUInt(), uid_);
  }

  // Members are destroyed in reverse order, so the host object goes before the directory its
  // process works in. Keep this one declared first.
  TempDir data_;
  std::unique_ptr<HostProcess> host_;
  std::string token_;
  unsigned int uid_ = 0;
};

// Sends one value of each JSON kind through the echo handler and compares the whole reply as text,
// so a lost, added or converted member fails the test.
TEST_F(HostWithTestModule, RepliesCarryExactlyWhatTheHandlerSet) {
  Json::Value params(Json::objectValue);
  params["text"] = "";
  // A fraction that binary floating point holds exactly, so its text is the same after the round
  // trip.
  params["number"] = -12.5;
  params["list"].append(1);
  params["list"].append("two");
  params["object"]["nested"] = Json::Value(Json::arrayValue);
  params["flag"] = false;
  // Unlike a null `params`, a null member inside it is sent, and has to come back as null instead
  // of vanishing.
  params["nothing"] = Json::Value();
  Json::Value reply;
  ASSERT_EQ(host_->Call(token_, "Test.Echo", 2, "echo", params, &reply), 200);
  EXPECT_EQ(Text(reply), Text([&] {
              Json::Value expected(Json::objectValue);
              expected["success"] = true;
              expected["data"]["params"] = params;
              expected["data"]["login_uid"] = uid_;
              return expected;
            }()));

  Json::Value data(Json::objectValue);
  data["data"]["why"] = "module says no";
  // A failure the module reports itself is still HTTP 200, with the module's own code and data in
  // the envelope. The host's own errors, as in the bad input cases, come with a 4xx or 5xx status.
  ASSERT_EQ(host_->Call(token_, "Test.Echo", 1, "fail", data, &reply), 200);
  EXPECT_EQ(Text(reply),
            R"({"error":{"code":7777,"data":{"why":"module says no"}},"success":false})");

  // Only the first of two replies counts.
  ASSERT_EQ(host_->Call(token_, "Test.Faulty", 1, "twice", Json::Value(), &reply), 200);
  EXPECT_EQ(Text(reply), R"({"data":"first","success":true})");
}

TEST_F(HostWithTestModule, FaultyHandlersGetInternalErrorsAndTheHostKeepsServing) {
  // The second round meets a host that has already been through both faults, so damage left behind
  // by the first round would show here.
  for (int round = 0; round < 2; ++round) {
    Json::Value reply;
    EXPECT_EQ(host_->Call(token_, "Test.Faulty", 1, "throw", Json::Value(), &reply), 500);
    ExpectError(reply, 8009);
    // The client gets the code alone; the handler's exception text must not leak into the reply.
    EXPECT_EQ(Text(reply).find("secret-exception-text"), std::string::npos);
    ExpectServing();
    EXPECT_EQ(host_->Call(token_, "Test.Faulty", 1, "silent", Json::Value(), &reply), 500);
    ExpectError(reply, 8010);
    ExpectServing();
  }
  // The exception's text goes to the log only.
  EXPECT_NE(host_->log().find("secret-exception-text"), std::string::npos);
}

// Each case is one request with its expected status and code. After each, an echo call with
// alice's token shows that the bad request harmed neither the host nor her session.
TEST_F(HostWithTestModule, BadInputGetsItsDocumentedError) {
  const std::string echo = CallBody("Test.Echo", 1, "echo");
  // A long made-up token beside the one-letter "x" in the cases: both must end in the same 401 and
  // 8005, whatever their shape.
  const std::string forged(64, 'a');
  // The token in this cookie is live, so the refusal it meets is 403 for the missing
  // X-TARN-Request header, not 401 for the session.
  const httplib::Headers cookie{{"Cookie", "tarn_session=" + token_}};
  // The session cookie stands second, so the host has to find it behind another cookie.
  const httplib::Headers cookie_guarded{{"Cookie", "other=1; tarn_session=" + token_},
                                        {"X-TARN-Request", "1"}};
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    httplib::Headers headers;
    int status;
    int code;  // 0: success expected
    std::string content_type = "application/json";
  };
  // Most cases spoil one thing in an otherwise good request, so the code points at that one cause.
  // The oversized body, for example, is 5000 blanks before a valid call: still good JSON, but over
  // the 4096 limit. The plain form login has the right password and fails only for its content
  // type, one that a browser form can send from a foreign page.
  const std::vector<Case> cases = {
      {"no session", "/webapi/entry", echo, {}, 401, 8005},
      {"forged bearer", "/webapi/entry", echo, Bearer(forged), 401, 8005},
      {"bearer not a token", "/webapi/entry", echo, Bearer("x"), 401, 8005},
      {"not a bearer scheme",
       "/webapi/entry",
       echo,
       {{"Authorization", "Basic " + token_}},
       401,
       8005},
      {"forged cookie",
       "/webapi/entry",
       echo,
       {{"Cookie", "tarn_session=" + forged}, {"X-TARN-Request", "1"}},
       401,
       8005},
      {"cookie POST without X-TARN-Request", "/webapi/entry", echo, cookie, 403, 8007},
      {"cookie POST with X-TARN-Request", "/webapi/entry", echo, cookie_guarded, 200, 0},
      {"malformed JSON", "/webapi/entry", "{\"api\": ", Bearer(token_), 400, 8000},
      {"not an object", "/webapi/entry", "[1]", Bearer(token_), 400, 8000},
      {"trailing data", "/webapi/entry", echo + "{}", Bearer(token_), 400, 8000},
      {"duplicate key", "/webapi/entry",
       R"({"api":"Test.Echo","api":"Test.Faulty","version":1,"method":"echo"})", Bearer(token_),
       400, 8000},
      {"version a string", "/webapi/entry", R"({"api":"Test.Echo","version":"1","method":"echo"})",
       Bearer(token_), 400, 8000},
      {"params not an object", "/webapi/entry",
       R"({"api":"Test.Echo","version":1,"method":"echo","params":["uid"]})", Bearer(token_), 400,
       8001},
      {"params null", "/webapi/entry",
       R"({"api":"Test.Echo","version":1,"method":"echo","params":null})", Bearer(token_), 400,
       8001},
      {"unknown API", "/webapi/entry", CallBody("Test.Nothing", 1, "echo"), Bearer(token_), 404,
       8002},
      {"unknown method", "/webapi/entry", CallBody("Test.Echo", 1, "nothing"), Bearer(token_), 404,
       8003},
      {"unknown version", "/webapi/entry", CallBody("Test.Echo", 3, "echo"), Bearer(token_), 404,
       8004},
      {"oversized body", "/webapi/entry", std::string(5000, ' ') + echo, Bearer(token_), 413, 8008},
      {"unknown path", "/webapi/nothing", echo, Bearer(token_), 404, 8011},
      {"wrong password",
       "/webapi/auth/login",
       R"({"username":"alice","password":"wrong"})",
       {},
       401,
       8006},
      {"unknown user",
       "/webapi/auth/login",
       R"({"username":"nobody","password":"wrong"})",
       {},
       401,
       8006},
      {"login body malformed", "/webapi/auth/login", R"({"username":"alice"})", {}, 400, 8000},
      {"login body with an unknown member",
       "/webapi/auth/login",
       R"({"username":"alice","password":"alice-password-1","remember":true})",
       {},
       400,
       8000},
      {"login name not a string",
       "/webapi/auth/login",
       R"({"username":["alice"],"password":"alice-password-1"})",
       {},
       400,
       8000},
      {"login from a plain form",
       "/webapi/auth/login",
       R"({"username":"alice","password":"alice-password-1"})",
       {},
       403,
       8007,
       "text/plain"},
      {"logout by cookie without X-TARN-Request", "/webapi/auth/logout", "", cookie, 403, 8007},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value reply;
    EXPECT_EQ(host_->Post(c.path, c.body, c.headers, &reply, c.content_type), c.status);
    if (c.code == 0) {
      EXPECT_TRUE(reply["success"].asBool()) << Text(reply);
    } else {
      ExpectError(reply, c.code);
    }
    // Also proves that a refused logout ended nothing: the logout case carries this same token in
    // its cookie, and the token must still work afterwards.
    ExpectServing();
  }
}

// A wrong password and an unknown name must give the same reply text, or a client could find out
// which users exist. Only the bodies are compared here; the table of bad input checks that both
// are 401.
TEST_F(HostWithTestModule, FailedLoginsLookAlike) {
  Json::Value wrong_password, unknown_user;
  host_->Post("/webapi/auth/login", R"({"username":"alice","password":"nope"})", {},
              &wrong_password);
  host_->Post("/webapi/auth/login", R"({"username":"mallory","password":"nope"})", {},
              &unknown_user);
  EXPECT_EQ(Text(wrong_password), Text(unknown_user));
}

TEST_F(HostWithTestModule, TheLoginUserIsServedWhateverTheParametersSay) {
  Json::Value bob_login;
  std::string bob = host_->Login("bob", "bob-password-2", &bob_login);
  ASSERT_FALSE(bob.empty());
  const unsigned int bob_uid = bob_login["data"]["uid"].asUInt();
  // If the two ids were equal, the checks that follow could not tell whose session was used.
  ASSERT_NE(bob_uid, uid_);

  // Alice names bob's uid in her parameters. The handler must see her own id as the login user,
  // with bob's number passed through untouched among the parameters.
  Json::Value params(Json::objectValue);
  params["uid"] = bob_uid;
  Json::Value reply;
  ASSERT_EQ(host_->Call(token_, "Test.Echo", 1, "echo", params, &reply), 200);
  EXPECT_EQ(reply["data"]["login_uid"].asUInt(), uid_);
  EXPECT_EQ(reply["data"]["params"]["uid"].asUInt(), bob_uid);  // just a parameter
  ASSERT_EQ(host_->Call(bob, "Test.Echo", 1, "echo", Json::Value(), &reply), 200);
  EXPECT_EQ(reply["data"]["login_uid"].asUInt(), bob_uid);
}

TEST_F(HostWithTestModule, SessionsCanBeAskedForAndEnded) {
  Json::Value reply;
  ASSERT_EQ(host_->Get("/webapi/auth/session", Bearer(token_), &reply), 200);
  EXPECT_EQ(reply["data"]["username"].asString(), "alice");
  EXPECT_EQ(reply["data"]["uid"].asUInt(), uid_);

  // Logging in again gives a second, independent session.
  std::string second = host_->Login("alice", "alice-password-1");
  ASSERT_FALSE(second.empty());
  // A new login must not hand back the first token, since ending the second session would then end
  // the first too.
  ASSERT_NE(second, token_);
  // A POST without any body framing has an empty body.
  const std::string logout =
      RawExchange(host_->port(),
                  "POST /webapi/auth/logout HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                      second + "\r\nConnection: close\r\n\r\n");
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(logout.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << logout;
  EXPECT_NE(logout.find(R"({"data":null,"success":true})"), std::string::npos) << logout;
  // The ended token must fail both at the session query and at a module call, while alice's first
  // token goes on working.
  EXPECT_EQ(host_->Get("/webapi/auth/session", Bearer(second), &reply), 401);
  ExpectError(reply, 8005);
  EXPECT_EQ(host_->Call(second, "Test.Echo", 1, "echo", Json::Value(), &reply), 401);
  ExpectServing();  // the first session lives on
}

// How the host reads HTTP itself: pipelined and chunked requests are served,
// and a request framed two ways, of another version or too large is refused
// with an answer the client receives in full.
TEST_F(HostWithTestModule, HttpFramingIsReadStrictly) {
  const std::string auth = "Authorization: Bearer " + token_ + "\r\n";
  const std::string echo = CallBody("Test.Echo", 1, "echo");
  char chunk_size[16];
  // The body is cut in two to test joining. The echo call is 47 bytes long, so the first chunk has
  // 44, written in hex as 2c, and the second has the last three, ":1}". The second size carries an
  // extension, ";x=1", which the host has to skip.
  std::snprintf(chunk_size, sizeof chunk_size, "%zx", echo.size() - 3);
  struct Case {
    const char* name;
    std::string request;
    std::vector<std::string> replies;  // status lines, in order
    std::string contains;
  };
  // Both orders of the two framing headers are tried, so the refusal cannot hang on which is read
  // first. The 20 hex digits stand for an 80-bit size, which must be refused, not wrapped into a
  // small one. HEAD must report length 15, that of {"status":"ok"}, without sending it.
  const std::vector<Case> cases = {
      {"pipelined",
       "GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n"
       "GET /healthz HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"},
       R"({"status":"ok"})"},
      {"chunked body",
       "POST /webapi/entry HTTP/1.1\r\n" + auth +
           "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunk_size + "\r\n" +
           echo.substr(0, echo.size() - 3) + "\r\n3;x=1\r\n" + echo.substr(echo.size() - 3) +
           "\r\n0\r\n\r\n",
       {"HTTP/1.1 200 OK"},
       R"("success":true)"},
      {"HEAD has the length and no body",
       "HEAD /healthz HTTP/1.1\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 200 OK"},
       "Content-Length: 15\r\nConnection: close\r\n\r\n"},
      {"two framings",
       "POST /webapi/entry HTTP/1.1\r\n" + auth +
           "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {"HTTP/1.1 400 Bad Request"},
       R"("code":8012)"},
      {"two framings, the coding first",
       "POST /webapi/entry HTTP/1.1\r\n" + auth +
           "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n0\r\n\r\n",
       {"HTTP/1.1 400 Bad Request"},
       R"("code":8012)"},
      {"two different lengths",
       "POST /webapi/entry HTTP/1.1\r\n" + auth +
           "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}x",
       {"HTTP/1.1 400 Bad Request"},
       R"("code":8012)"},
      {"bad chunk size",
       "POST /webapi/entry HTTP/1.1\r\n" + auth +
           "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       {"HTTP/1.1 400 Bad Request"},
       R"("code":8012)"},
      {"chunk size past every limit",
       "POST /webapi/entry HTTP/1.1\r\n" + auth +
           "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n",
       {"HTTP/1.1 400 Bad Request"},
       R"("code":8012)"},
      {"unknown coding",
       "POST /webapi/entry HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       {"HTTP/1.1 501 Not Implemented"},
       R"("code":8012)"},
      {"HTTP/2 request line", "GET / HTTP/2.0\r\n\r\n", {"HTTP/1.1 505"}, R"("code":8012)"},
      {"head too large",
       "GET / HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       {"HTTP/1.1 431"},
       R"("code":8012)"},
      // Sent in full before the reply is read: the host reads and drops the
      // rest, so the client is answered instead of reset.
      {"body over the limit, sent anyway",
       "POST /webapi/entry HTTP/1.1\r\n" + auth + "Content-Length: 2000000\r\n\r\n" +
           std::string(2000000, ' '),
       {"HTTP/1.1 413 Payload Too Large"},
       R"("code":8008)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = RawExchange(host_->port(), c.request);
    // Each status line is searched for after the end of the one before, which checks order as well
    // as presence. Whatever follows the last may hold no further status line, so bytes left over
    // from a refused request must not be answered as a request of their own.
    size_t at = 0;
    for (const std::string& status : c.replies) {
      at = reply.find(status, at);
      ASSERT_NE(at, std::string::npos) << reply.substr(0, 400);
      at += status.size();
    }
    EXPECT_EQ(reply.find("HTTP/1.1", at), std::string::npos) << "one reply too many";
    EXPECT_NE(reply.find(c.contains), std::string::npos) << reply.substr(0, 400);
    // Chosen by the start of the case's name, so renaming that case would silently drop this
    // check.
    if (std::string(c.name).rfind("HEAD", 0) == 0) {
      EXPECT_EQ(reply.substr(reply.size() - 4), "\r\n\r\n") << "a HEAD reply has no body";
    }
  }
  ExpectServing();
}

// Serves a small web root and checks types, the exact content policy, and the two headers every
// kind of reply must carry. No user is needed, as nothing here logs in.
TEST(HostWebPage, ServesTheWebRootWithSecurityHeaders) {
  TempDir data;
  const std::string web = data.path() + "/web";
  std::filesystem::create_directories(web);
  std::ofstream(web + "/index.html") << "<!doctype html><title>t</title>";
  std::ofstream(web + "/app.js") << "console.log(1);";
  // Lies in the directory above the web root, as the target of the two paths that try to climb out
  // of it.
  std::ofstream(data.path() + "/outside.txt") << "outside";
  std::vector<std::string> args = TestHostArgs(data.path());
  args.insert(args.end(), {"--module", TEST_MODULE_GOOD, "--web-root", web});
  HostProcess host(args);
  ASSERT_TRUE(host.running()) << host.log();

  httplib::Client client("127.0.0.1", host.port());
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<!doctype html><title>t</title>");
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' https:; "
            "connect-src 'self'; form-action 'none'; frame-ancestors 'none'; base-uri 'none'");
  auto script = client.Get("/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // The list mixes pages, API replies, an unknown path and both spellings of the climb, plain and
  // percent-encoded, since the headers must be there on errors too.
  for (const char* path : {"/", "/app.js", "/webapi/apis", "/webapi/auth/session", "/nothing",
                           "/../outside.txt", "/%2e%2e/outside.txt"}) {
    SCOPED_TRACE(path);
    auto result = client.Get(path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(result->get_header_value("Referrer-Policy"), "no-referrer");
    // The file's content is this word, so finding it means the file was served. A reply that
    // repeated the requested path would fail as well.
    EXPECT_EQ(result->body.find("outside"), std::string::npos);
  }
  Json::Value apis;
  ASSERT_EQ(host.Get("/webapi/apis", {}, &apis), 200);
  // The list is open without a session. Seven matches the rows called by the tests here: echo in
  // versions 1 and 2, fail, throw, silent, twice and slow. A row added to the test module changes
  // this count and maybe the first entry.
  EXPECT_EQ(apis["data"]["apis"].size(), 7u);
  EXPECT_EQ(Text(apis["data"]["apis"][0]), R"({"api":"Test.Echo","method":"echo","version":1})");
  EXPECT_EQ(host.Stop(), 0);
}

TEST_F(HostWithTestModule, StopsGracefullyLettingRequestsInFlightFinish) {
  httplib::Client client("127.0.0.1", host_->port());
  client.set_read_timeout(30, 0);
  // Written by the caller thread and read only after the join, so it needs no lock.
  std::optional<httplib::Result> slow;
  std::thread caller([&] {
    slow = client.Post("/webapi/entry", Bearer(token_), CallBody("Test.Faulty", 1, "slow"),
                       "application/json");
  });
  // Gives the call time to reach the handler. The test means something only while the slow handler
  // takes longer than this pause; otherwise the reply is out before the stop begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  const std::string log = host_->log();
  EXPECT_EQ(host_->Stop(), 0) << log;
  caller.join();
  // Two separate questions: whether the thread stored a result, and whether that result holds a
  // reply and not a connection error.
  ASSERT_TRUE(slow.has_value() && *slow);
  EXPECT_EQ((*slow)->status, 200);
  EXPECT_EQ((*slow)->body, R"({"data":"slow reply","success":true})");
}

TEST(HostSessions, ExpireAfterTheirLifetime) {
  TempDir data;
  AddUser(data.path(), "carol", "carol-password-3");
  std::vector<std::string> args = TestHostArgs(data.path());
  // Long enough that the first call is made inside it on a loaded machine.
  args.insert(args.end(), {"--module", TEST_MODULE_GOOD, "--session-ttl", "3"});
  HostProcess host(args);
  ASSERT_TRUE(host.running()) << host.log();
  std::string token = host.Login("carol", "carol-password-3");
  ASSERT_FALSE(token.empty());
  Json::Value reply;
  ASSERT_EQ(host.Call(token, "Test.Echo", 1, "echo", Json::Value(), &reply), 200);
  // The lifetime itself is tested on a moved clock (UserStoreEngines); here
  // the setting reaches the sessions and the client is told how it ended.
  EXPECT_TRUE(test_support::Eventually(
      [&] { return host.Call(token, "Test.Echo", 1, "echo", Json::Value(), &reply) == 401; }));
  // The polling overwrites `reply` each time, so this looks at the answer that carried the 401. An
  // expired session gets the same code as a token that was never given out.
  ExpectError(reply, 8005);
  EXPECT_EQ(host.Stop(), 0);
}

TEST(HostSessions, SurviveARestartAndEndWithTheirUser) {
  TempDir data;
  AddUser(data.path(), "dave", "dave-password-4");
  std::vector<std::string> args = TestHostArgs(data.path());
  args.insert(args.end(), {"--module", TEST_MODULE_GOOD});
  std::string token;
  {
    // The inner scope ends this host before the next one opens the same data directory; only the
    // token is carried over.
    HostProcess host(args);
    ASSERT_TRUE(host.running()) << host.log();
    token = host.Login("dave", "dave-password-4");
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(host.Stop(), 0);
  }
  HostProcess host(args);
  ASSERT_TRUE(host.running()) << host.log();
  Json::Value reply;
  EXPECT_EQ(host.Call(token, "Test.Echo", 1, "echo", Json::Value(), &reply), 200);
  // The user is removed by a separate run of the program while the host is still up. The token is
  // tried again only on the host started afterwards.
  std::vector<std::string> remove{"user", "remove", "dave"};
  for (const std::string& arg : TestHostArgs(data.path())) remove.push_back(arg);
  ASSERT_EQ(RunHost(remove).exit_code, 0);
  // The comma expression stops the running host first and then yields `args`, so the two hosts do
  // not use the directory at once. The inner parentheses make it a single constructor argument.
  HostProcess restarted((host.Stop(), args));
  ASSERT_TRUE(restarted.running()) << restarted.log();
  EXPECT_EQ(restarted.Call(token, "Test.Echo", 1, "echo", Json::Value(), &reply), 401);
  EXPECT_EQ(restarted.Stop(), 0);
}

TEST(HostUsers, CommandLineManagesUsers) {
  TempDir data;
  const std::vector<std::string> base = TestHostArgs(data.path());
  // Takes the words by value because it appends the common arguments to them; `input` becomes the
  // command's standard input.
  auto run = [&](std::vector<std::string> words, const std::string& input = "") {
    words.insert(words.end(), base.begin(), base.end());
    return RunHost(words, input);
  };
  EXPECT_EQ(run({"user", "add", "erin"}, "erin-password\n").exit_code, 0);
  EXPECT_EQ(run({"user", "add", "frank", "--password-stdin"}, "frank-password\n").exit_code, 0);
  RunResult taken = run({"user", "add", "erin"}, "another\n");
  EXPECT_EQ(taken.exit_code, 1);
  EXPECT_NE(taken.err.find("already exists"), std::string::npos) << taken.err;
  EXPECT_EQ(run({"user", "add", "bad name"}, "x\n").exit_code, 1);
  EXPECT_EQ(run({"user", "add", "gina"}, "\n").exit_code, 1);  // empty password
  EXPECT_EQ(run({"user", "add", "gina"}, "").exit_code, 1);    // no password
  // One line per user, id and name parted by a tab. The refused adds before this left no entry.
  EXPECT_EQ(run({"user", "list"}).out, "1\terin\n2\tfrank\n");
  EXPECT_EQ(run({"user", "remove", "erin"}).exit_code, 0);
  EXPECT_EQ(run({"user", "remove", "erin"}).exit_code, 1);
  // Ids are never handed out again.
  EXPECT_EQ(run({"user", "add", "erin"}, "erin-password\n").exit_code, 0);
  RunResult list = run({"user", "list"});
  // Erin had id 1 and now gets 3, though 1 is free again. That it is 3 also shows that the four
  // refused adds used up no id.
  EXPECT_EQ(list.out, "2\tfrank\n3\terin\n");
  EXPECT_EQ(list.err.find("password"), std::string::npos);
}

// Twelve clients share four users, three to each, so a session mixed up between connections would
// show as a foreign uid. The host has fewer threads than clients, and with seven requests to a
// connection the 40 calls of one client need at least six connections, so reconnecting is tested
// too.
TEST(HostConcurrency, ManyClientsAtOnceEachGetTheirOwnUser) {
  TempDir data;
  constexpr int kUsers = 4;
  for (int u = 0; u < kUsers; ++u) {
    AddUser(data.path(), "user" + std::to_string(u), "password-" + std::to_string(u));
  }
  std::vector<std::string> args = TestHostArgs(data.path());
  args.insert(args.end(),
              {"--module", TEST_MODULE_GOOD, "--threads", "4", "--keep-alive-requests", "7"});
  HostProcess host(args);
  ASSERT_TRUE(host.running()) << host.log();

  // The client threads count their failures here instead of asserting, and the test judges the sum
  // after the join.
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 12; ++c) {
    clients.emplace_back([&, c] {
      const int u = c % kUsers;
      Json::Value login;
      std::string token =
          host.Login("user" + std::to_string(u), "password-" + std::to_string(u), &login);
      const unsigned int uid = login["data"]["uid"].asUInt();
      // Without a session the other calls would all fail, so this client counts one error and
      // gives up.
      if (token.empty()) {
        ++wrong;
        return;
      }
      // Each thread has its own HTTP client, while the `host` object is shared by them all for the
      // login.
      httplib::Client client("127.0.0.1", host.port());
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      client.set_read_timeout(30, 0);
      for (int i = 0; i < 40; ++i) {
        // Calls 9, 19, 29 and 39 go to the throwing handler and the other 36 to echo, so faults
        // happen while other clients are being served.
        const char* method = i % 10 == 9 ? "throw" : "echo";
        const std::string body =
            CallBody(i % 10 == 9 ? "Test.Faulty" : "Test.Echo", 1, method, [&] {
              Json::Value params(Json::objectValue);
              params["text"] = std::to_string(i);
              return params;
            }());
        auto result = client.Post("/webapi/entry", Bearer(token), body, "application/json");
        if (!result) {
          ++wrong;
          continue;
        }
        if (i % 10 == 9) {
          wrong += result->status != 500;
          continue;
        }
        Json::Value reply;
        std::string errors;
        std::istringstream in(result->body);
        bool parsed = Json::parseFromStream(Json::CharReaderBuilder(), in, &reply, &errors);
        // Adds at most one per call, and the order matters: the members are read only once the
        // status and the parse are known to be good. The text, the call's own number, catches a
        // reply that belongs to another request.
        wrong += result->status != 200 || !parsed || reply["data"]["login_uid"].asUInt() != uid ||
                 reply["data"]["params"]["text"].asString() != std::to_string(i);
      }
    });
  }
  // The threads use locals of this test by reference, so they must end before the host is stopped
  // and the locals go.
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
  std::string log = host.log();
  EXPECT_EQ(host.Stop(), 0) << log;  // a clean exit: no sanitizer report
}

// Nothing that comes before a login costs more than a few KiB: a call with
// a made-up bearer token that declares a 1 MiB body is refused on its head,
// while the client has sent nothing more, and takes no room among the large
// bodies; a live session's large body is read and served.
TEST(HostBeforeLogin, AMadeUpTokenIsRefusedBeforeItsLargeBodyIsRead) {
  TempDir data;
  AddUser(data.path(), "alice", "alice-password-1");
  std::vector<std::string> args = TestHostArgs(data.path());
  args.insert(args.end(), {"--module", TEST_MODULE_GOOD, "--metrics", "on"});
  HostProcess host(args);
  ASSERT_TRUE(host.running()) << host.log();

  // A bare socket, because the test must send the head and then hold the body back.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(host.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The length announces 1048576 bytes, 1 MiB, and none of them follows.
  const std::string head =
      "POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer made-up\r\n"
      "Content-Type: application/json\r\nContent-Length: 1048576\r\n\r\n";
  // MSG_NOSIGNAL turns a connection already closed by the host into a failed send; without it
  // SIGPIPE would end the whole test program.
  ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // The whole reply comes with only the head sent; a host waiting for the
  // body would send nothing before its body deadline (30 s).
  std::string reply;
  // Shorter than the host's body deadline, so an answer that came only when that ran out would be
  // too late to pass.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Stops once the reply's nested objects are closed, the connection ends or the time is up. The
  // reply may arrive in pieces, so each is appended before looking again.
  while (reply.find("}}") == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    pollfd p{fd, POLLIN, 0};
    // Waits at most 100 ms at a time, so the loop gets back to its deadline even when nothing
    // arrives.
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(reply.rfind("HTTP/1.1 401 ", 0), 0u) << reply;
  EXPECT_NE(reply.find(R"("code":8005)"), std::string::npos) << reply;
  // The declared body was not read, so the host cannot tell where a next request would begin and
  // has to close the connection.
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
  const std::string metrics = host.MetricsText();
  // Read while the socket is still open, so a body still being waited for would be counted. The
  // newlines on both sides tie the match to a whole line with the value 0, not a comment line or a
  // longer number.
  EXPECT_NE(metrics.find("\ntarn_request_body_bytes_reading 0\n"), std::string::npos) << metrics;
  close(fd);

  const std::string token = host.Login("alice", "alice-password-1");
  ASSERT_FALSE(token.empty());
  Json::Value params(Json::objectValue);
  // 200 shifted left by 10 is 204800 bytes. This host is started without the fixture's 4096 limit,
  // which would refuse such a call.
  params["pad"] = std::string(size_t{200} << 10, 'x');
  Json::Value answer;
  EXPECT_EQ(host.Call(token, "Test.Echo", 1, "echo", params, &answer), 200) << Text(answer);
  EXPECT_TRUE(answer["success"].asBool()) << Text(answer);
}

}  // namespace
}  // namespace tarn::host_test
