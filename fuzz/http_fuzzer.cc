// The host's HTTP/1.1 request parsing on arbitrary bytes: a stream of
// pipelined requests, read in pieces of a size the input chooses, as a
// connection reads them. Checks that resuming the search for a head's end
// finds what a search from the start finds, that a chunked body decodes to
// the same bytes and status whatever the pieces, and that nothing passes
// the limits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/http.h"

namespace {

using tarn::host::http::BodyFraming;
using tarn::host::http::ChunkedDecoder;
using tarn::host::http::FindHeadEnd;
using tarn::host::http::HeadResult;
using tarn::host::http::ParseHead;
using tarn::host::http::Request;

constexpr size_t kBodyLimit = 4096;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "http: %s\n", what);
  std::abort();
}

struct Decoded {
  ChunkedDecoder::Status status;
  std::string body;
  size_t used;  // of the input, when done
};

// Feeds `data` to a decoder `step` bytes at a time, keeping what it leaves.
Decoded DecodeChunked(std::string_view data, size_t step) {
  ChunkedDecoder decoder(kBodyLimit);
  Decoded out{ChunkedDecoder::Status::kNeedMore, {}, 0};
  size_t offered = 0;
  size_t consumed = 0;
  while (true) {
    offered = std::min(data.size(), offered + step);
    size_t used = 0;
    const std::string_view held = data.substr(consumed, offered - consumed);
    out.status = decoder.Feed(held, &out.body, &used);
    if (used > held.size()) Fail("decoder consumed more than it was given");
    consumed += used;
    if (out.body.size() > kBodyLimit) Fail("body past its limit");
    if (out.status != ChunkedDecoder::Status::kNeedMore || offered == data.size()) break;
  }
  out.used = consumed;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + bytes[0] % 64;
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);

  for (int requests = 0; requests < 16 && !data.empty(); ++requests) {
    // The head's end, searched as reads arrive and from the start.
    size_t scanned = 0;
    size_t head_size = 0;
    for (size_t have = std::min(step, data.size());; have = std::min(data.size(), have + step)) {
      head_size = FindHeadEnd(data.substr(0, have), scanned);
      if (head_size != 0 || have == data.size()) break;
      scanned = have;
    }
    const size_t whole = FindHeadEnd(data, 0);
    if (head_size != whole) Fail("resumed search disagrees with a search from the start");
    if (head_size == 0) return 0;
    if (head_size > data.size()) Fail("head past the data");

    Request request;
    BodyFraming framing;
    const HeadResult result = ParseHead(data.substr(0, head_size), &request, &framing);
    data.remove_prefix(head_size);
    if (result != HeadResult::kOk) return 0;
    if (request.path.size() > request.target.size()) Fail("decoded path longer than the target");
    (void)request.Param("state");
    (void)request.HeaderValue("content-type");
    (void)tarn::host::http::WantsKeepAlive(request);

    switch (framing.kind) {
      case BodyFraming::Kind::kNone:
        break;
      case BodyFraming::Kind::kLength:
        if (framing.length > data.size()) return 0;
        data.remove_prefix(static_cast<size_t>(framing.length));
        break;
      case BodyFraming::Kind::kChunked: {
        const Decoded pieces = DecodeChunked(data, step);
        const Decoded at_once = DecodeChunked(data, data.size() + 1);
        if (pieces.status != at_once.status || pieces.body != at_once.body) {
          Fail("chunked body depends on how it was read");
        }
        if (pieces.status != ChunkedDecoder::Status::kDone) return 0;
        if (pieces.used != at_once.used) Fail("chunked body ends differently");
        data.remove_prefix(pieces.used);
        break;
      }
    }
  }
  return 0;
}
