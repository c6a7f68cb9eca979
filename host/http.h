// HTTP/1.1 messages as the host's server reads and writes them: the request
// and reply types, the request head parser, an incremental decoder for
// chunked bodies, and the reply's wire form. Pure functions over bytes; the
// sockets are in http_server.h.
//
// The parser is strict where leniency lets two parties read one message two
// ways: a body has one framing (a Transfer-Encoding and a Content-Length
// together, two different lengths, or a coding other than "chunked" are
// refused), header names are tokens, and no header line may be folded.
#ifndef TARN_HOST_HTTP_H_
#define TARN_HOST_HTTP_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::host::http {

struct Header {
  std::string name;  // as sent
  std::string value;
};

// The first header named `name` (in any case) of `headers`, or null.
const std::string* FindHeader(const std::vector<Header>& headers, std::string_view name);

struct Request {
  std::string method;     // e.g. "GET"; case-sensitive, as HTTP has it
  std::string target;     // the request target as sent
  std::string path;       // the target's path, percent-decoded
  std::string query;      // the target's query (after '?'), as sent
  int minor_version = 1;  // HTTP/1.<minor_version>
  std::vector<Header> headers;
  std::string body;
  std::string remote_addr;  // the peer's address, without port

  // The value of header `name`, "" when absent.
  std::string_view HeaderValue(std::string_view name) const;
  // The value of cookie `name` in the Cookie header, "" when absent.
  std::string_view Cookie(std::string_view name) const;
  // The value of query parameter `name`, decoded ('+' is a space); nullopt
  // when the query has no such parameter.
  std::optional<std::string> Param(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;  // Content-Length and Connection are the server's
  std::string body;

  // Replaces the header of that name, or adds it.
  void SetHeader(std::string_view name, std::string value);
  bool HasHeader(std::string_view name) const { return FindHeader(headers, name) != nullptr; }
  // Sets the body and its Content-Type.
  void SetContent(std::string content, std::string_view content_type);
};

// `text` with each %XX replaced by its byte, and '+' by a space when
// `plus_is_space`. A '%' not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view text, bool plus_is_space);

// The size of the request head at the start of `data`, up to and including
// the empty line that ends it; 0 while the empty line has not arrived.
// `scanned` bytes are known to hold no end: the search resumes there.
size_t FindHeadEnd(std::string_view data, size_t scanned);

enum class HeadResult {
  kOk,
  kBad,          // not an HTTP/1.x request head
  kBadVersion,   // an HTTP version other than 1.0 and 1.1
  kUnsupported,  // a body framing this server does not decode
};

// How the body of a parsed request is delimited.
struct BodyFraming {
  enum class Kind { kNone, kLength, kChunked };
  Kind kind = Kind::kNone;
  uint64_t length = 0;  // for kLength
};

// Parses a complete head (as FindHeadEnd delimits it) into the method,
// target, path, query, version and headers of `*request`, and its body's
// framing into `*framing`.
HeadResult ParseHead(std::string_view head, Request* request, BodyFraming* framing);

// Whether the client wants the connection kept after this request: HTTP/1.1
// unless it says "close", HTTP/1.0 only when it says "keep-alive".
bool WantsKeepAlive(const Request& request);

// Decodes a chunked body as it arrives. Not copyable; one per body.
class ChunkedDecoder {
 public:
  enum class Status { kNeedMore, kDone, kBad, kTooLarge };
  // At most `limit` bytes of body are accepted.
  explicit ChunkedDecoder(size_t limit) : limit_(limit) {}
  ChunkedDecoder(const ChunkedDecoder&) = delete;
  ChunkedDecoder& operator=(const ChunkedDecoder&) = delete;

  // Consumes what it can of `data`, appending the body's bytes to `*body`;
  // `*used` is the count consumed. Lines are consumed whole only, so after
  // kNeedMore the caller keeps the unconsumed rest and adds to it. After
  // kDone, the bytes past `*used` belong to the next request.
  Status Feed(std::string_view data, std::string* body, size_t* used);

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone };
  State state_ = State::kSize;
  uint64_t remaining_ = 0;  // of the current chunk
  size_t trailer_bytes_ = 0;
  const size_t limit_;
};

// The reason phrase of a status code ("OK", "Not Found", ...).
const char* ReasonPhrase(int status);

// The status line and headers of `response`, with its Content-Length
// (`content_length`, which a reply to HEAD keeps though it has no body) and
// the Connection header, ending in the empty line.
std::string ResponseHead(const Response& response, size_t content_length, bool keep_alive);

}  // namespace tarn::host::http

#endif  // TARN_HOST_HTTP_H_
