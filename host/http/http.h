// HTTP/1.1 messages as the host's routes see them: the request and reply
// types, independent of the HTTP library that reads and writes them
// (http_read.h turns the library's parsed request into a Request; the
// sockets are in http_server.h).
#ifndef TARN_HOST_HTTP_HTTP_H_
#define TARN_HOST_HTTP_HTTP_H_

#include <chrono>
#include <cstddef>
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
  // When the server had read it in full (before it waited for a worker);
  // the epoch when it was not read by the server.
  std::chrono::steady_clock::time_point received{};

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
  // How long the server waits before it writes the reply (e.g. after a failed
  // login), on the event loop: the wait holds no thread.
  std::chrono::milliseconds hold{0};

  // Replaces the header of that name, or adds it.
  void SetHeader(std::string_view name, std::string value);
  bool HasHeader(std::string_view name) const { return FindHeader(headers, name) != nullptr; }
  // Sets the body and its Content-Type.
  void SetContent(std::string content, std::string_view content_type);
};

// `text` with each %XX replaced by its byte, and '+' by a space when
// `plus_is_space`. A '%' not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view text, bool plus_is_space);

}  // namespace tarn::host::http

#endif  // TARN_HOST_HTTP_HTTP_H_
