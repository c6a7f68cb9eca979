// The HTTP/1.1 parser and reply writer on their own: what a request head,
// its body framing and a chunked body mean, and which ones are refused.
#include "host/http.h"

#include <gtest/gtest.h>

#include <string>

namespace tarn::host::http {
namespace {

TEST(HttpHead, ParsesRequestLineHeadersAndTarget) {
  const std::string head =
      "\r\nGET /a%20b/c?x=1&y=a+b%26c HTTP/1.1\r\nHost: h\r\nX-Thing:  v v \r\n"
      "cookie: a=1\r\n\r\n";
  ASSERT_EQ(FindHeadEnd(head, 0), head.size());
  Request request;
  BodyFraming framing;
  ASSERT_EQ(ParseHead(head, &request, &framing), HeadResult::kOk);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/a%20b/c?x=1&y=a+b%26c");
  EXPECT_EQ(request.path, "/a b/c");
  EXPECT_EQ(request.minor_version, 1);
  EXPECT_EQ(request.HeaderValue("x-thing"), "v v");
  EXPECT_EQ(request.HeaderValue("Cookie"), "a=1");
  EXPECT_EQ(request.HeaderValue("Absent"), "");
  EXPECT_EQ(request.Param("x"), "1");
  EXPECT_EQ(request.Param("y"), "a b&c");
  EXPECT_EQ(request.Param("z"), std::nullopt);
  EXPECT_EQ(framing.kind, BodyFraming::Kind::kNone);
}

TEST(HttpHead, FindsTheEndAcrossReads) {
  const std::string head = "GET / HTTP/1.1\nHost: h\n\nNEXT";
  // Fed one byte at a time, the end is found once, where it is.
  size_t scanned = 0;
  for (size_t have = 1; have <= head.size(); ++have) {
    const size_t end = FindHeadEnd(std::string_view(head).substr(0, have), scanned);
    if (have < head.size() - 4) {
      ASSERT_EQ(end, 0u) << have;
      scanned = have;
    } else {
      EXPECT_EQ(end, head.size() - 4);
      break;
    }
  }
}

TEST(HttpHead, BodyFraming) {
  struct Case {
    const char* headers;
    HeadResult result;
    BodyFraming::Kind kind;
    uint64_t length;
  } cases[] = {
      {"Content-Length: 12\r\n", HeadResult::kOk, BodyFraming::Kind::kLength, 12},
      {"Content-Length: 0\r\n", HeadResult::kOk, BodyFraming::Kind::kNone, 0},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", HeadResult::kOk, BodyFraming::Kind::kLength,
       5},
      {"Transfer-Encoding: chunked\r\n", HeadResult::kOk, BodyFraming::Kind::kChunked, 0},
      // One message, one framing: anything two parties could read two ways
      // is refused.
      {"Content-Length: 5\r\nContent-Length: 6\r\n", HeadResult::kBad, {}, 0},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", HeadResult::kBad, {}, 0},
      {"Content-Length: -1\r\n", HeadResult::kBad, {}, 0},
      {"Content-Length: 5x\r\n", HeadResult::kBad, {}, 0},
      {"Content-Length: 99999999999999999999999\r\n", HeadResult::kBad, {}, 0},
      {"Transfer-Encoding: gzip, chunked\r\n", HeadResult::kUnsupported, {}, 0},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       HeadResult::kUnsupported,
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    Request request;
    BodyFraming framing;
    ASSERT_EQ(
        ParseHead(std::string("POST / HTTP/1.1\r\n") + c.headers + "\r\n", &request, &framing),
        c.result);
    if (c.result != HeadResult::kOk) continue;
    EXPECT_EQ(framing.kind, c.kind);
    EXPECT_EQ(framing.length, c.length);
  }
}

TEST(HttpHead, RefusesMalformedHeads) {
  struct Case {
    const char* head;
    HeadResult result;
  } cases[] = {
      {"GET /\r\n\r\n", HeadResult::kBad},
      {"GET  / HTTP/1.1\r\n\r\n", HeadResult::kBad},
      {"GET / HTTP/1.1 x\r\n\r\n", HeadResult::kBad},
      {"GET http://h/ HTTP/1.1\r\n\r\n", HeadResult::kBad},
      {"GET /\x01 HTTP/1.1\r\n\r\n", HeadResult::kBad},
      {"G(T / HTTP/1.1\r\n\r\n", HeadResult::kBad},
      {"GET / HTTX/1.1\r\n\r\n", HeadResult::kBad},
      {"GET / HTTP/2.0\r\n\r\n", HeadResult::kBadVersion},
      {"GET / HTTP/1.2\r\n\r\n", HeadResult::kBadVersion},
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", HeadResult::kBad},
      {"GET / HTTP/1.1\r\nName : v\r\n\r\n", HeadResult::kBad},
      {"GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n", HeadResult::kBad},
      {"GET / HTTP/1.1\r\nA: x\x01y\r\n\r\n", HeadResult::kBad},
      {"GET / HTTP/1.0\r\nA: ok\r\n\r\n", HeadResult::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    Request request;
    BodyFraming framing;
    EXPECT_EQ(ParseHead(c.head, &request, &framing), c.result);
  }
}

TEST(HttpHead, KeepAliveByVersionAndConnectionHeader) {
  struct Case {
    const char* head;
    bool keep;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: Close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: upgrade, close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    Request request;
    BodyFraming framing;
    ASSERT_EQ(ParseHead(c.head, &request, &framing), HeadResult::kOk);
    EXPECT_EQ(WantsKeepAlive(request), c.keep);
  }
}

// Feeds `wire` to a decoder `step` bytes at a time, as a connection would:
// unconsumed bytes are kept and more appended.
ChunkedDecoder::Status Decode(const std::string& wire, size_t step, size_t limit, std::string* body,
                              std::string* rest) {
  ChunkedDecoder decoder(limit);
  std::string held;
  size_t offered = 0;
  for (;;) {
    const size_t take = std::min(step, wire.size() - offered);
    held.append(wire, offered, take);
    offered += take;
    size_t used = 0;
    const ChunkedDecoder::Status status = decoder.Feed(held, body, &used);
    held.erase(0, used);
    if (status != ChunkedDecoder::Status::kNeedMore || offered == wire.size()) {
      *rest = held + wire.substr(offered);
      return status;
    }
  }
}

TEST(HttpChunked, DecodesWhateverTheReadSizes) {
  const std::string wire =
      "5;ext=1\r\nhello\r\n1\r\n \r\nA\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\nGET";
  for (size_t step : {1u, 2u, 3u, 7u, 1000u}) {
    SCOPED_TRACE(step);
    std::string body, rest;
    ASSERT_EQ(Decode(wire, step, 1 << 20, &body, &rest), ChunkedDecoder::Status::kDone);
    EXPECT_EQ(body, "hello 0123456789");
    EXPECT_EQ(rest, "GET");
  }
}

TEST(HttpChunked, RefusesBadAndOversizedBodies) {
  struct Case {
    std::string wire;
    size_t limit;
    ChunkedDecoder::Status status;
  } cases[] = {
      {"x\r\n", 100, ChunkedDecoder::Status::kBad},
      {"\r\n", 100, ChunkedDecoder::Status::kBad},
      {"5\r\nhelloX\r\n", 100, ChunkedDecoder::Status::kBad},
      {"ffffffffffffffffff\r\n", 100, ChunkedDecoder::Status::kBad},
      {std::string(2000, '0'), 100, ChunkedDecoder::Status::kBad},
      {"65\r\n", 100, ChunkedDecoder::Status::kTooLarge},
      {"32\r\n" + std::string(50, 'a') + "\r\n33\r\n", 100, ChunkedDecoder::Status::kTooLarge},
      {"0\r\n" + std::string(9000, 'a'), 100, ChunkedDecoder::Status::kBad},
      {"5\r\nhel", 100, ChunkedDecoder::Status::kNeedMore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire.substr(0, 40));
    std::string body, rest;
    EXPECT_EQ(Decode(c.wire, 1000, c.limit, &body, &rest), c.status);
    EXPECT_LE(body.size(), c.limit);
  }
}

TEST(HttpReply, HeadCarriesLengthAndConnection) {
  Response response;
  response.status = 404;
  response.SetContent("{}", "application/json");
  response.SetHeader("content-type", "text/plain");  // replaces, whatever the case
  EXPECT_EQ(ResponseHead(response, 2, true),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
            "Connection: keep-alive\r\n\r\n");
  EXPECT_NE(ResponseHead(response, 2, false).find("Connection: close\r\n"), std::string::npos);
}

TEST(HttpPercent, DecodesEscapesAndLeavesBrokenOnes) {
  EXPECT_EQ(PercentDecode("a%2Fb%zz%4", false), "a/b%zz%4");
  EXPECT_EQ(PercentDecode("a+b", false), "a+b");
  EXPECT_EQ(PercentDecode("a+b%2B", true), "a b+");
}

}  // namespace
}  // namespace tarn::host::http
