/*
 * Drives Beast's request parser and copies its result into the host's Request. A parser is given
 * its limits first; once it has the head, ReadHead copies the fields and CheckHead decides whether
 * to go on to the body. ParseRequest runs this sequence over a buffer in memory, and RefusalFor
 * turns the parser's errors into reply statuses.
 */
#include "host/http/http_read.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace tarn::host::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

void PrepareParser(RequestParser& parser, size_t max_head_bytes, size_t max_body_bytes) {
  parser.header_limit(static_cast<std::uint32_t>(max_head_bytes));
  parser.body_limit(max_body_bytes);
}

int CheckHead(const RequestParser& parser) {
  const auto& head = parser.get();
  // Beast gives the version as major * 10 + minor, so 11 is HTTP/1.1.
  if (head.version() != 10 && head.version() != 11) return 505;
  const beast::string_view target = head.target();
  if (target.empty() || target.front() != '/') return 400;
  int codings = 0;
  bool chunked_alone = false;
  const auto [first, last] = head.equal_range(bhttp::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    ++codings;
    // The whole field value is compared, so "gzip, chunked" on one line fails here, while two
    // separate lines are caught by the count.
    chunked_alone = beast::iequals(field->value(), "chunked");
  }
  if (codings == 0) return 0;
  // A body framed two ways could be read one way by a proxy in front and the
  // other way here.
  if (head.count(bhttp::field::content_length) > 0) return 400;
  // Any other coding leaves the body's end unknown.
  if (codings > 1 || !chunked_alone) return 501;
  return 0;
}

int RefusalFor(const boost::system::error_code& error) {
  if (error == bhttp::error::header_limit) return 431;
  if (error == bhttp::error::body_limit) return 413;
  if (error == bhttp::error::bad_version) return 505;
  return 400;
}

void ReadHead(const RequestParser& parser, Request* request) {
  const auto& head = parser.get();
  request->method = std::string(head.method_string());
  request->target = std::string(head.target());
  const std::string_view target = request->target;
  const size_t question = target.find('?');
  // The target is split before decoding, so an encoded '?' stays in the path: "/a%3Fb?x=1" gives
  // path "/a?b" and query "x=1". A '+' in the path is kept.
  request->path = PercentDecode(target.substr(0, question), false);
  request->query =
      question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
  request->minor_version = head.version() == 10 ? 0 : 1;
  request->headers.clear();
  request->headers.reserve(8);
  for (const auto& field : head) {
    request->headers.push_back(
        Header{std::string(field.name_string()), std::string(field.value())});
  }
}

Parsed ParseRequest(std::string_view bytes, size_t step, size_t max_head_bytes,
                    size_t max_body_bytes) {
  Parsed out;
  RequestParser parser;
  PrepareParser(parser, max_head_bytes, max_body_bytes);
  // A step of 0 would never offer the parser more bytes, and the loop would not end.
  step = std::max<size_t>(step, 1);
  size_t offered = 0;  // bytes given to the parser so far, consumed or not
  bool starved = true;
  while (!parser.is_done()) {
    if (starved) {
      if (offered == bytes.size()) return out;  // the rest has not arrived
      offered = std::min(bytes.size(), offered + step);
    }
    boost::system::error_code ec;
    const size_t took =
        parser.put(boost::asio::buffer(bytes.data() + out.used, offered - out.used), ec);
    out.used += took;
    // More input is offered only when the parser asks for it or has consumed everything offered.
    // Bytes it left unconsumed are passed again, from out.used on.
    starved = ec == bhttp::error::need_more || out.used == offered;
    if (ec == bhttp::error::need_more) continue;
    if (ec) {
      out.stage = Parsed::Stage::kRefused;
      out.status = RefusalFor(ec);
      return out;
    }
    // ReadHead fills in the method, so this block runs once. Until eager is set below, the parser
    // stops at the end of the head, so out.used is the head's size alone here.
    if (parser.is_header_done() && out.request.method.empty()) {
      // The parser's own head limit is approximate when the head arrives in
      // pieces; the head as a whole is held to it here.
      if (out.used > max_head_bytes) {
        out.stage = Parsed::Stage::kRefused;
        out.status = 431;
        return out;
      }
      ReadHead(parser, &out.request);
      if (const int refusal = CheckHead(parser); refusal != 0) {
        out.stage = Parsed::Stage::kRefused;
        out.status = refusal;
        return out;
      }
      // From here one put may go through several parts of the body instead of stopping after each.
      parser.eager(true);
    }
  }
  out.stage = Parsed::Stage::kDone;
  out.keep_alive = parser.keep_alive();
  out.request.body = std::move(parser.get().body());
  return out;
}

}  // namespace tarn::host::http
