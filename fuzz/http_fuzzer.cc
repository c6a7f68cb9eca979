// The host's HTTP/1.1 request reading (the HTTP library's parser plus the
// host's checks and its Request) on arbitrary bytes: a stream of pipelined
// requests, read in pieces of a size the input chooses, as a connection
// reads them. Checks that what is served does not depend on the piece size,
// that nothing passes the limits, and that a request's bytes are its own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "host/http/http_read.h"

namespace {

using tarn::host::http::Parsed;
using tarn::host::http::ParseRequest;

constexpr size_t kHeadLimit = 2048;
constexpr size_t kBodyLimit = 4096;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "http: %s\n", what);
  std::abort();
}

// Two reads of the same bytes serve the same request, or neither serves
// one. (The library may refuse at once what, read in pieces, it waits on
// for more: either way nothing is served, and the server's deadlines end
// the wait.)
bool Same(const Parsed& a, const Parsed& b) {
  const bool a_done = a.stage == Parsed::Stage::kDone;
  if (a_done != (b.stage == Parsed::Stage::kDone)) return false;
  if (!a_done) return true;
  const auto& x = a.request;
  const auto& y = b.request;
  return a.used == b.used && a.keep_alive == b.keep_alive && x.method == y.method &&
         x.target == y.target && x.path == y.path && x.query == y.query &&
         x.minor_version == y.minor_version && x.headers.size() == y.headers.size() &&
         x.body == y.body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + bytes[0] % 64;
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);

  for (int requests = 0; requests < 16 && !data.empty(); ++requests) {
    const Parsed pieces = ParseRequest(data, step, kHeadLimit, kBodyLimit);
    const Parsed at_once = ParseRequest(data, data.size(), kHeadLimit, kBodyLimit);
    if (!Same(pieces, at_once)) Fail("what is read depends on how it was read");
    if (pieces.request.body.size() > kBodyLimit) Fail("body past its limit");
    if (pieces.stage != Parsed::Stage::kDone) return 0;
    if (pieces.used == 0 || pieces.used > data.size()) Fail("request used no or too many bytes");
    const auto& request = pieces.request;
    if (request.path.size() > request.target.size()) Fail("decoded path longer than the target");
    if (request.target.empty() || request.target[0] != '/') Fail("target not an absolute path");
    (void)request.Param("state");
    (void)request.HeaderValue("content-type");
    (void)request.Cookie("tarn_session");
    data.remove_prefix(pieces.used);
  }
  return 0;
}
