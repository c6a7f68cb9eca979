// Handler micro-benchmarks: every method of the built module, loaded as a host
// loads it, served by a backend that does no work of its own; `status`
// beside its floor, the JSON work that any correct `status` must do for the
// same input, written as plainly as possible; and Token get and `status` of
// four networks through the reference service as the host wires it (the
// backend observed for metrics, an SQLite store with its reads kept, four
// sandbox networks), which is the module's, the platform's and the service's
// work of an HTTP call without the HTTP.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <json/reader.h>
#include <json/value.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "host/ops/metrics.h"
#include "host/ops/observed_backend.h"
#include "platform/social_account/backend.h"
#include "service/social_service.h"
#include "tarn/social_account.h"
#include "tarn/webapi.h"

namespace {

// What every account operation of the benchmark backend hands back: a small
// fixed record, copied out on each call as a real network's driver would.
Json::Value FixedRecord() {
  Json::Value record;
  record["id"] = "1001";
  record["name"] = "Sandbox User";
  record["picture"] = "https://sandbox.invalid/picture/128.png";
  return record;
}

class NoopAccount : public TARN::SocialAccount {
 public:
  explicit NoopAccount(const Json::Value& record) : record_(record) {}

  std::string socialType() const override { return "sandbox"; }
  bool getFriendList(Json::Value& friends) override {
    friends = record_;
    return true;
  }
  bool getUserInfo(const std::string&, Json::Value& info) override {
    info = record_;
    return true;
  }
  bool sendMessage(Json::Value&) override { return true; }

 private:
  const Json::Value& record_;  // owned by the backend, which outlives the account
};

// Answers every operation with success and the fixed record.
class NoopBackend : public TARN::SocialAccountBackend {
 public:
  NoopBackend() : record_(FixedRecord()) {}

  std::unique_ptr<TARN::SocialAccount> CreateAccount(Json::Value&, int*) override {
    return std::make_unique<NoopAccount>(record_);
  }
  bool GetToken(const Json::Value&, Json::Value& token) override {
    token = record_;
    return true;
  }
  bool CheckTokenValid(const Json::Value&) override { return true; }
  bool SaveToken(const Json::Value&) override { return true; }
  bool DeleteToken(const Json::Value&) override { return true; }

  const Json::Value& record() const { return record_; }

 private:
  const Json::Value record_;
};

class BenchRequest : public TARN::APIRequest {
 public:
  explicit BenchRequest(Json::Value params) : params_(std::move(params)) {}

  bool HasParam(const std::string& name) const override { return params_.isMember(name); }
  Json::Value GetParam(const std::string& name, const Json::Value& defaultValue) const override {
    const Json::Value* value = params_.find(name.data(), name.data() + name.size());
    return value ? *value : defaultValue;
  }
  unsigned int GetLoginUID() const override { return 1000; }

  const Json::Value& params() const { return params_; }

 private:
  const Json::Value params_;
};

// Keeps only what kind of reply came. Copying the data out is the host's
// cost, which the HTTP benchmark measures.
class BenchResponse : public TARN::APIResponse {
 public:
  void SetSuccess(const Json::Value& data) override {
    ++replies;
    size = data.size();
  }
  void SetError(int code, const Json::Value&) override {
    ++replies;
    error = code;
  }

  int replies = 0;
  int error = 0;
  Json::ArrayIndex size = 0;
};

// The module under measurement, loaded by path as the host loads it.
class LoadedModule {
 public:
  explicit LoadedModule(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
      std::exit(2);
    }
    auto entry = reinterpret_cast<GetAPITableFunction>(dlsym(handle_, "GetAPITable"));
    table_ = entry ? entry() : nullptr;
  }
  ~LoadedModule() { dlclose(handle_); }
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  // The handler of (api, version, method), or null.
  APIHandler Find(const char* api, int version, const char* method) const {
    if (table_ == nullptr) return nullptr;
    for (const APITableEntry* row = table_;
         row->apiName || row->version || row->methodName || row->handler; ++row) {
      if (row->apiName && row->methodName && std::strcmp(row->apiName, api) == 0 &&
          row->version == version && std::strcmp(row->methodName, method) == 0) {
        return row->handler;
      }
    }
    return nullptr;
  }

 private:
  void* handle_;
  const APITableEntry* table_ = nullptr;
};

Json::Value Parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) std::abort();
  return value;
}

Json::Value StatusParams(int elements) {
  static const char* const kNetworks[] = {"sandbox", "facebook", "twitter", "google"};
  Json::Value data(Json::arrayValue);
  for (int i = 0; i < elements; ++i) {
    Json::Value element;
    element["social_type"] = kNetworks[i % 4];
    element["pic_size"] = "128";
    data.append(std::move(element));
  }
  Json::Value params;
  params["data"] = std::move(data);
  return params;
}

// One handler call per iteration, in a request scope of its own as the host
// opens one, served by `backend` (installed for the run).
void RunHandler(benchmark::State& state, APIHandler handler, const Json::Value& params,
                int elements, const std::shared_ptr<TARN::SocialAccountBackend>& backend) {
  if (handler == nullptr) {
    state.SkipWithError("the module has no such row");
    return;
  }
  TARN::InstallSocialAccountBackend(backend);
  const BenchRequest request(params);
  BenchResponse response;
  for (auto _ : state) {
    TARN::SocialAccountRequestScope scope;
    handler(const_cast<BenchRequest*>(&request), &response);
  }
  if (response.replies != static_cast<int>(state.iterations()) || response.error != 0) {
    state.SkipWithError("the handler did not answer once with success per call");
  }
  state.SetItemsProcessed(state.iterations() * elements);
  state.counters["elements"] = elements;
}

// The floor of `status`: take `data` by value as the request hands it out,
// and for each element read its two members, build the element request and
// test its picture size, then copy the account's record into the result
// array as the element's entry; then reply once.
void StatusFloor(const BenchRequest& request, const Json::Value& record, BenchResponse& response) {
  const Json::Value data = request.GetParam("data", Json::Value());
  Json::Value result(Json::arrayValue);
  for (Json::ArrayIndex i = 0; i < data.size(); ++i) {
    const Json::Value& element = data[i];
    if (!element.isObject() || !element["social_type"].isString()) {
      result.append(Json::Value(7001));
      continue;
    }
    Json::Value elementRequest;
    elementRequest["social_type"] = element["social_type"];
    elementRequest["pic_size"] = element.isMember("pic_size") ? element["pic_size"] : "128";
    const long size = std::strtol(elementRequest["pic_size"].asCString(), nullptr, 10);
    if (size < 1 || size > 511) {
      result.append(Json::Value(7001));
      continue;
    }
    elementRequest["uid"] = request.GetLoginUID();
    benchmark::DoNotOptimize(elementRequest);
    result.append(record);
  }
  Json::Value reply;
  reply["result"].swap(result);
  response.SetSuccess(reply);
}

void RunFloor(benchmark::State& state, const Json::Value& record, const Json::Value& params,
              int elements) {
  const BenchRequest request(params);
  BenchResponse response;
  for (auto _ : state) StatusFloor(request, record, response);
  state.SetItemsProcessed(state.iterations() * elements);
  state.counters["elements"] = elements;
}

// The reference service in a fresh directory, wired as the host wires it,
// with the first demo account linked for user 1000 (BenchRequest's) on each
// of four sandbox networks. Removes the directory when destroyed.
class ServiceUnderTest {
 public:
  static constexpr const char* kNetworks[] = {"sandbox", "sandbox-b", "sandbox-c", "sandbox-d"};

  ServiceUnderTest(const LoadedModule& module, tarn::host::Metrics& metrics)
      : dir_(std::filesystem::temp_directory_path() /
             ("tarn-bench-micro-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    const Json::Value demo = ReadJson(TARN_SANDBOX_ACCOUNTS)["accounts"][0];
    Json::Value networks(Json::objectValue);
    std::set<std::string> names;
    for (const char* name : kNetworks) {
      Json::Value network(Json::objectValue);
      network["social_type"] = name;
      network["driver"] = "sandbox";
      network["data_file"] = TARN_SANDBOX_ACCOUNTS;
      networks["networks"].append(std::move(network));
      names.insert(name);
    }
    std::ofstream(dir_ / "networks.json") << networks.toStyledString();
    tarn::service::ServiceOptions options;
    options.database_path = (dir_ / "tokens.db").string();
    options.key_file = (dir_ / "token.key").string();
    options.key_env = "TARN_BENCH_MICRO_UNSET_KEY";
    options.networks_file = (dir_ / "networks.json").string();
    options.keep_reads = std::chrono::milliseconds(1000);  // the host's
    backend_ = tarn::host::ObserveBackend(tarn::service::OpenSocialService(options).value().backend,
                                          &metrics, nullptr, names);
    TARN::InstallSocialAccountBackend(backend_);
    APIHandler set = module.Find("TARN.SocialAccount.Token", 1, "set");
    for (const char* name : kNetworks) {
      Json::Value params(Json::objectValue);
      params["social_type"] = name;
      params["social_id"] = demo["social_id"];
      params["access_token"] = demo["access_token"];
      const BenchRequest request(params);
      BenchResponse response;
      TARN::SocialAccountRequestScope scope;
      set(const_cast<BenchRequest*>(&request), &response);
      if (response.error != 0) {
        std::fprintf(stderr, "linking the demo account on %s failed: %d\n", name, response.error);
        std::exit(2);
      }
    }
  }
  ~ServiceUnderTest() {
    backend_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ServiceUnderTest(const ServiceUnderTest&) = delete;
  ServiceUnderTest& operator=(const ServiceUnderTest&) = delete;

  const std::shared_ptr<TARN::SocialAccountBackend>& backend() const { return backend_; }

  // `status` params naming each network once.
  static Json::Value StatusOfEach() {
    Json::Value data(Json::arrayValue);
    for (const char* name : kNetworks) {
      Json::Value element(Json::objectValue);
      element["social_type"] = name;
      element["pic_size"] = "128";
      data.append(std::move(element));
    }
    Json::Value params(Json::objectValue);
    params["data"] = std::move(data);
    return params;
  }

 private:
  static Json::Value ReadJson(const char* path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Parse(text);
  }

  std::filesystem::path dir_;
  std::shared_ptr<TARN::SocialAccountBackend> backend_;
};

}  // namespace

int main(int argc, char** argv) {
  const char* path = std::getenv("TARN_MODULE");
  const LoadedModule module(path ? path : TARN_MODULE_PATH);
  std::shared_ptr<TARN::SocialAccountBackend> noop = std::make_shared<NoopBackend>();
  const NoopBackend& backend = static_cast<const NoopBackend&>(*noop);
  tarn::host::Metrics metrics;
  const ServiceUnderTest service(module, metrics);

  struct Method {
    const char* name;
    const char* api;
    int version;
    const char* method;
    const char* params;
  };
  static const Method kMethods[] = {
      {"Friend.list", "TARN.SocialAccount.Friend", 1, "list",
       R"({"social_type":"sandbox","next_token":""})"},
      {"Token.get", "TARN.SocialAccount.Token", 1, "get", R"({"social_type":"sandbox"})"},
      {"Token.set", "TARN.SocialAccount.Token", 1, "set",
       R"({"social_type":"sandbox","social_id":"1001","access_token":"at-0123456789abcdef",)"
       R"("refresh_token":"rt-0123456789abcdef"})"},
      {"Token.delete", "TARN.SocialAccount.Token", 1, "delete", R"({"social_type":"sandbox"})"},
      {"status.v1", "TARN.SocialAccount", 1, "status",
       R"({"data":[{"social_type":"sandbox","pic_size":"128"}]})"},
      {"status.v2", "TARN.SocialAccount", 2, "status",
       R"({"data":[{"social_type":"sandbox","pic_size":"128"}]})"},
      {"Message.send", "TARN.SocialAccount.Message", 1, "send",
       R"({"social_type":"sandbox","to":"friend-1","message":"hello",)"
       R"("links":"https://sandbox.invalid/post/1"})"},
  };
  for (const Method& m : kMethods) {
    const Json::Value params = Parse(m.params);
    APIHandler handler = module.Find(m.api, m.version, m.method);
    benchmark::RegisterBenchmark((std::string("method/") + m.name).c_str(),
                                 [handler, params, noop](benchmark::State& state) {
                                   RunHandler(state, handler, params, 1, noop);
                                 });
  }

  APIHandler status = module.Find("TARN.SocialAccount", 2, "status");
  for (int elements : {1, 10, 100, 1000, 10000}) {
    const Json::Value params = StatusParams(elements);
    const std::string size = std::to_string(elements);
    benchmark::RegisterBenchmark(("status/" + size).c_str(),
                                 [status, params, elements, noop](benchmark::State& state) {
                                   RunHandler(state, status, params, elements, noop);
                                 });
    benchmark::RegisterBenchmark(("floor/" + size).c_str(), [&record = backend.record(), params,
                                                             elements](benchmark::State& state) {
      RunFloor(state, record, params, elements);
    });
  }

  const Json::Value tokenGet = Parse(R"({"social_type":"sandbox"})");
  benchmark::RegisterBenchmark("service/Token.get",
                               [get = module.Find("TARN.SocialAccount.Token", 1, "get"), tokenGet,
                                served = service.backend()](benchmark::State& state) {
                                 RunHandler(state, get, tokenGet, 1, served);
                               });
  benchmark::RegisterBenchmark(
      "service/status.4",
      [status, params = ServiceUnderTest::StatusOfEach(), served = service.backend()](
          benchmark::State& state) { RunHandler(state, status, params, 1, served); });

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  TARN::InstallSocialAccountBackend(nullptr);
  return 0;
}
