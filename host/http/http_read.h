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
#ifndef TARN_HOST_HTTP_HTTP_READ_H_
#define TARN_HOST_HTTP_HTTP_READ_H_

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional/optional.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/http/http.h"

namespace tarn::host::http {

// A request body: a string, as the library's string_body, except that the
// room for a declared Content-Length is made when the first body bytes
// arrive rather than with the head, so that a request whose body waits for
// its turn (see http_server.h) holds no room for it.
struct RequestBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      ec = {};
      if (!length) return;
      if (*length > body_.max_size()) {
        ec = boost::beast::http::error::buffer_overflow;
        return;
      }
      expected_ = static_cast<size_t>(*length);
    }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      const size_t extra = boost::asio::buffer_size(buffers);
      if (extra > body_.max_size() - body_.size()) {
        ec = boost::beast::http::error::buffer_overflow;
        return 0;
      }
      ec = {};
      if (body_.empty() && expected_ > extra) body_.reserve(expected_);
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers); ++it) {
        const boost::asio::const_buffer piece = *it;
        body_.append(static_cast<const char*>(piece.data()), piece.size());
      }
      return extra;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    size_t expected_ = 0;  // the declared length, 0 when none
  };
};

using RequestParser = boost::beast::http::request_parser<RequestBody>;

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

#endif  // TARN_HOST_HTTP_HTTP_READ_H_
