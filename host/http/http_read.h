// Reading a request with the HTTP library's parser (Boost.Beast) and turning
// it into the host's Request (http.h). The server (http_server.h) reads
// from sockets with these; the HTTP fuzz target feeds bytes through the
// same path.
//
// The library does the parsing: request line, header syntax, Content-Length
// and chunked framing, the head and body limits. On top of it the host is
// strict where leniency would let two parties read one message two ways:
// a Transfer-Encoding other than a single "chunked", or one together with a
// Content-Length, is refused, as is an HTTP version other than 1.0 and 1.1
// and a target that is not an absolute path.
//
// Pure functions; thread-safe.
#ifndef TARN_HOST_HTTP_READ_H_
#define TARN_HOST_HTTP_READ_H_

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

#include <string_view>

#include "host/http/http.h"

namespace tarn::host::http {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// A parser set up for one request: at most `max_head_bytes` of head and
// `max_body_bytes` of body (the body limit may be lowered once the head is
// known, before the body is read).
void PrepareParser(RequestParser& parser, size_t max_head_bytes, size_t max_body_bytes);

// Once the parser has the head: 0 when the host serves such a request, or
// the status it is refused with (400, 501 or 505).
int CheckHead(const RequestParser& parser);

// The status a request is refused with when the parser failed with `error`:
// 431 for a head over its limit, 413 for a body over its limit, 505 for a
// request line whose protocol is not HTTP/1.x, 400 for anything else.
int RefusalFor(const boost::system::error_code& error);

// The method, target, path, query, version and headers of the parsed head,
// into `*request` (its body and peer address are left alone).
void ReadHead(const RequestParser& parser, Request* request);

// The server's reading steps over bytes already in memory, fed to the
// parser `step` bytes at a time (as reads from a socket would bring them):
// the head, its checks, then the body. For tests and the fuzz target.
struct Parsed {
  enum class Stage { kDone, kNeedMore, kRefused };
  Stage stage = Stage::kNeedMore;
  int status = 0;   // kRefused: the refusal's status
  Request request;  // what was read
  bool keep_alive = false;
  size_t used = 0;  // bytes of the input that belong to this request
};
Parsed ParseRequest(std::string_view bytes, size_t step, size_t max_head_bytes,
                    size_t max_body_bytes);

}  // namespace tarn::host::http

#endif  // TARN_HOST_HTTP_READ_H_
