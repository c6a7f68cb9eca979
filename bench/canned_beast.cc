// A canned HTTP reply served by the host's own HTTP layer (Boost.Beast on
// the event loop, host/http/http_server.h), for comparing HTTP libraries
// (bench/canned): every request is answered on a loop thread with BODY as
// JSON, as the host answers /healthz; with "pool", every request is answered
// from the worker pool instead (THREADS workers, one loop thread), as the
// host answers an API call.
//   canned_beast PORT THREADS BODY [pool]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/http/http_server.h"

namespace {

class Canned : public tarn::host::http::Handler {
 public:
  Canned(std::string body, bool on_loop) : body_(std::move(body)), on_loop_(on_loop) {}
  size_t BodyLimit(const tarn::host::http::Request&) override { return 1 << 20; }
  bool ServeOnLoop(const tarn::host::http::Request&) override { return on_loop_; }
  void Serve(const tarn::host::http::Request&, tarn::host::http::Response& res) override {
    res.SetContent(body_, "application/json");
  }
  void Refuse(const tarn::host::http::Request&, tarn::host::http::Response&) override {}
  void Done(const tarn::host::http::Request&, const tarn::host::http::Response&) override {}

 private:
  const std::string body_;
  const bool on_loop_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool pool = argc == 5 && std::string(argv[4]) == "pool";
  if (argc != 4 && !pool) {
    std::fprintf(stderr, "usage: canned_beast PORT THREADS BODY [pool]\n");
    return 2;
  }
  Canned handler(argv[3], !pool);
  tarn::host::http::ServerOptions options;
  options.port = std::atoi(argv[1]);
  options.loop_threads = pool ? 1 : std::atoi(argv[2]);
  options.workers = pool ? std::atoi(argv[2]) : 1;
  options.keep_alive_requests = 1000000;
  tarn::host::http::Server server(options, handler);
  tarn::Result<int> bound = server.Bind();
  if (!bound.ok()) {
    std::fprintf(stderr, "%s\n", bound.status().message().c_str());
    return 1;
  }
  return server.Run().ok() ? 0 : 1;
}
