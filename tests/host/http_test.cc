// Reading requests as the server does (the HTTP library's parser plus the
// host's checks), on bytes in memory fed in pieces: what a request means,
// how its body is framed, and which requests are refused.
#include "host/http/http_read.h"

#include <gtest/gtest.h>

#include <string>

namespace tarn::host::http {
namespace {

// Every parser test passes these two limits to ParseRequest, after the wire bytes and the size of
// the pieces they are fed in. The head limit is 16384 bytes, so a single header value of that
// length already overflows it once the request line is added. The body limit is kept small so that
// short wires can sit on either side of it: 100 bytes fit, 101 do not.
constexpr size_t kHead = 16 << 10;
constexpr size_t kBody = 100;

TEST(HttpRead, ParsesRequestLineHeadersAndTarget) {
  // The wire is shorter than the 1000-byte piece size, so it arrives at once. Its padded header
  // value must lose the outer blanks but keep the inner one, and header names must match in any
  // letter case.
  const std::string wire =
      "GET /a%20b/c?x=1&y=a+b%26c HTTP/1.1\r\nHost: h\r\nX-Thing:  v v \r\n"
      "cookie: a=1; tarn_session=s \r\n\r\n";
  const Parsed parsed = ParseRequest(wire, 1000, kHead, kBody);
  ASSERT_EQ(parsed.stage, Parsed::Stage::kDone);
  const Request& request = parsed.request;
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/a%20b/c?x=1&y=a+b%26c");
  EXPECT_EQ(request.path, "/a b/c");
  EXPECT_EQ(request.minor_version, 1);
  EXPECT_EQ(request.HeaderValue("x-thing"), "v v");
  EXPECT_EQ(request.Cookie("tarn_session"), "s");
  EXPECT_EQ(request.HeaderValue("Absent"), "");
  EXPECT_EQ(request.Param("x"), "1");
  // The query is split before it is decoded: the plus becomes a space, and %26 becomes an
  // ampersand inside the value instead of starting another parameter.
  EXPECT_EQ(request.Param("y"), "a b&c");
  // An absent parameter is nullopt, whereas an absent header reads as an empty string.
  EXPECT_EQ(request.Param("z"), std::nullopt);
  EXPECT_EQ(parsed.used, wire.size());
}

// Pipelined requests: each is read alone whatever the read sizes, and the
// bytes after it are left for the next; a chunked body is joined.
TEST(HttpRead, ReadsOneRequestOfAPipelineInAnyPieces) {
  // Chunk sizes are hexadecimal, so A announces ten bytes; 5 + 1 + 10 gives the 16-byte body. The
  // chunk extension and the trailer are consumed but stay out of the body.
  const std::string chunked =
      "POST /e HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;ext=1\r\nhello\r\n1\r\n \r\nA\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n";
  const std::string sized = "POST /e HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
  const std::string next = "GET / HTTP/1.1\r\n\r\n";
  struct Case {
    std::string wire;
    std::string body;
  } cases[] = {{chunked, "hello 0123456789"}, {sized, "hello"}, {next, ""}};
  for (const Case& c : cases) {
    // One-byte pieces split every CRLF and size line, while 1000 delivers both requests together.
    for (size_t step : {1u, 2u, 7u, 1000u}) {
      SCOPED_TRACE(c.wire.substr(0, 30) + " step " + std::to_string(step));
      const Parsed parsed = ParseRequest(c.wire + next, step, kHead, kBody);
      ASSERT_EQ(parsed.stage, Parsed::Stage::kDone);
      EXPECT_EQ(parsed.request.body, c.body);
      // For the plain GET, 18 of the 36 bytes are used; counting more would swallow the start of
      // the following request.
      EXPECT_EQ(parsed.used, c.wire.size());
      EXPECT_TRUE(parsed.keep_alive);
    }
  }
  // Cut short, a request is not served.
  EXPECT_EQ(ParseRequest(sized.substr(0, sized.size() - 1), 7, kHead, kBody).stage,
            Parsed::Stage::kNeedMore);
}

// Anything two parties could read two ways, or this host cannot read, is
// refused with its status; nothing over a limit is kept.
TEST(HttpRead, RefusesAmbiguousMalformedAndOversizedRequests) {
  // Repeated lengths pass only when equal. A transfer coding beside a length is 400 even if the
  // coding is unsupported, which alone gives 501. Chunk sizes 32 and 33 are 50 and 51 bytes, so
  // the second takes the total to 101 and gives 413 from its size line, before any of its data
  // arrives.
  struct Case {
    std::string wire;
    int status;  // 0: read
  } cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 0},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nx\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloX\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n", 413},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n32\r\n" + std::string(50, 'a') +
           "\r\n33\r\n",
       413},
      {"POST / HTTP/1.1\r\nContent-Length: 101\r\n\r\n", 413},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(kHead, 'a') + "\r\n\r\n", 431},
      {"GET /\r\n\r\n", 400},
      {"GET  / HTTP/1.1\r\n\r\n", 400},
      {"GET http://h/ HTTP/1.1\r\n\r\n", 400},
      {"GET /\x01 HTTP/1.1\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTX/1.1\r\n\r\n", 505},
      {"GET / HTTP/2.0\r\n\r\n", 505},
      {"GET / HTTP/1.2\r\n\r\n", 505},
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nName : v\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nA: x\x01y\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire.substr(0, 80));
    const Parsed parsed = ParseRequest(c.wire, 3, kHead, kBody);
    if (c.status == 0) {
      EXPECT_EQ(parsed.stage, Parsed::Stage::kDone);
    } else {
      EXPECT_EQ(parsed.stage, Parsed::Stage::kRefused);
      EXPECT_EQ(parsed.status, c.status);
    }
    // This holds for refused requests too: a chunk that would pass the limit must not be appended
    // first.
    EXPECT_LE(parsed.request.body.size(), kBody);
  }
}

// Version 1.1 persists unless told to close, and 1.0 closes unless told to keep alive. The option
// is matched in any letter case and anywhere in a comma-separated list.
TEST(HttpRead, KeepAliveByVersionAndConnectionHeader) {
  struct Case {
    const char* wire;
    bool keep;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: upgrade, close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    const Parsed parsed = ParseRequest(c.wire, 1000, kHead, kBody);
    ASSERT_EQ(parsed.stage, Parsed::Stage::kDone);
    EXPECT_EQ(parsed.keep_alive, c.keep);
  }
}

TEST(HttpPercent, DecodesEscapesAndLeavesBrokenOnes) {
  EXPECT_EQ(PercentDecode("a%2Fb%zz%4", false), "a/b%zz%4");
  EXPECT_EQ(PercentDecode("a+b", false), "a+b");
  // With the flag set, a literal plus becomes a space, but the plus decoded from %2B stays, so the
  // result is not decoded twice.
  EXPECT_EQ(PercentDecode("a+b%2B", true), "a b+");
}

}  // namespace
}  // namespace tarn::host::http
