// A canned HTTP reply served by the host's own HTTP layer (Boost.Beast on
// the event loop, host/http/http_server.h), for comparing HTTP libraries
// (bench/canned): every request is answered on a loop thread with BODY as
// JSON, as the host answers /healthz.
//   canned_beast PORT THREADS BODY
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/http/http_server.h"

namespace {

class Canned : public tarn::host::http::Handler {
 public:
  explicit Canned(std::string body) : body_(std::move(body)) {}
  size_t BodyLimit(const tarn::host::http::Request&) override { return 1 << 20; }
  bool ServeOnLoop(const tarn::host::http::Request&) override { return true; }
  void Serve(const tarn::host::http::Request&, tarn::host::http::Response& res) override {
    res.SetContent(body_, "application/json");
  }
  void Refuse(const tarn::host::http::Request&, tarn::host::http::Response&) override {}
  void Done(const tarn::host::http::Request&, const tarn::host::http::Response&) override {}

 private:
  const std::string body_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: canned_beast PORT THREADS BODY\n");
    return 2;
  }
  Canned handler(argv[3]);
  tarn::host::http::ServerOptions options;
  options.port = std::atoi(argv[1]);
  options.loop_threads = std::atoi(argv[2]);
  options.workers = 1;
  options.keep_alive_requests = 1000000;
  tarn::host::http::Server server(options, handler);
  tarn::Result<int> bound = server.Bind();
  if (!bound.ok()) {
    std::fprintf(stderr, "%s\n", bound.status().message().c_str());
    return 1;
  }
  return server.Run().ok() ? 0 : 1;
}
