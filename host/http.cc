/*
 * Turns the bytes of a connection into requests and builds the head of a reply, keeping state
 * between calls only in ChunkedDecoder. A caller finds the end of the head with FindHeadEnd, hands
 * that much to ParseHead, and learns from the framing whether no body, a counted one or a chunked
 * one follows. Chunked bodies go through ChunkedDecoder, which takes pieces of any size as long as
 * unconsumed bytes are offered again. Header lookups share one case-blind comparison and give
 * views or pointers into the headers, so those last only while the headers stay unchanged.
 */
#include "host/http.h"

#include <strings.h>

#include <charconv>

namespace tarn::host::http {
namespace {

constexpr size_t kMaxChunkLine = 1024;
constexpr size_t kMaxTrailer = 8192;

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// RFC 9110 token characters.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61. No byte other than a
  // letter lands in the range; '@' (0x40), for example, becomes 0x60, just below 'a'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits off the next line of `*rest` (ended by LF, an optional CR before
// it dropped). False when no LF is left.
bool NextLine(std::string_view* rest, std::string_view* line) {
  // On false both outputs are untouched, so a caller may retry with more bytes added.
  const size_t lf = rest->find('\n');
  if (lf == std::string_view::npos) return false;
  *line = rest->substr(0, lf);
  if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
  rest->remove_prefix(lf + 1);
  return true;
}

// A comma-separated header value holds `option` (in any case).
bool ListHas(std::string_view list, std::string_view option) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (SameName(TrimSpace(list.substr(0, comma)), option)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

HeadResult FramingOf(const std::vector<Header>& headers, BodyFraming* framing) {
  const std::string* length_text = nullptr;
  bool chunked = false;
  bool coded = false;
  for (const Header& header : headers) {
    if (SameName(header.name, "Content-Length")) {
      // A repeated Content-Length passes only when its text is the same: "5" and "5" agree, "5"
      // and "05" do not, though the numbers are equal.
      if (length_text != nullptr && *length_text != header.value) return HeadResult::kBad;
      length_text = &header.value;
    } else if (SameName(header.name, "Transfer-Encoding")) {
      // Only "chunked" alone is decoded; any other coding would leave the
      // body's end unknown.
      if (coded || !SameName(TrimSpace(header.value), "chunked")) return HeadResult::kUnsupported;
      coded = chunked = true;
    }
  }
  if (chunked && length_text != nullptr) return HeadResult::kBad;
  if (chunked) {
    framing->kind = BodyFraming::Kind::kChunked;
    return HeadResult::kOk;
  }
  if (length_text == nullptr) {
    framing->kind = BodyFraming::Kind::kNone;
    return HeadResult::kOk;
  }
  const std::string& text = *length_text;
  uint64_t length = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  // The whole value must be digits: from_chars stops at the first other character, so "12a" leaves
  // end short, and a number beyond 64 bits sets ec. A sign is not accepted for an unsigned type.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return HeadResult::kBad;
  }
  framing->kind = length == 0 ? BodyFraming::Kind::kNone : BodyFraming::Kind::kLength;
  framing->length = length;
  return HeadResult::kOk;
}

}  // namespace

const std::string* FindHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& header : headers) {
    if (SameName(header.name, name)) return &header.value;
  }
  return nullptr;
}

std::string_view Request::HeaderValue(std::string_view name) const {
  const std::string* value = FindHeader(headers, name);
  return value == nullptr ? std::string_view() : std::string_view(*value);
}

// Looks in the first Cookie header only, matches the name in exact case and returns the first hit,
// undecoded, as a view into that header's value.
std::string_view Request::Cookie(std::string_view name) const {
  std::string_view header = HeaderValue("Cookie");
  while (!header.empty()) {
    const size_t end = header.find(';');
    std::string_view pair = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    // The size test keeps the index in range, and the '=' test keeps "sid" from matching "sid2=7".
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
        pair[name.size()] == '=') {
      std::string_view value = pair.substr(name.size() + 1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      return value;
    }
  }
  return {};
}

// Splits at '&' and '=' before decoding, so an encoded separator stays data: in "q=a%26b+c&flag",
// q gives "a&b c" and flag gives an empty string, not nullopt.
std::optional<std::string> Request::Param(std::string_view name) const {
  std::string_view rest(query);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (PercentDecode(pair.substr(0, eq), true) != name) continue;
    return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

void Response::SetHeader(std::string_view name, std::string value) {
  for (Header& header : headers) {
    if (SameName(header.name, name)) {
      header.value = std::move(value);
      return;
    }
  }
  headers.push_back(Header{std::string(name), std::move(value)});
}

void Response::SetContent(std::string content, std::string_view content_type) {
  body = std::move(content);
  SetHeader("Content-Type", std::string(content_type));
}

std::string PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text, so a final "%4" is copied as it is. "%41" gives 4 * 16
    // + 1 = 65, 'A'. Decoded bytes are not read again: "%2541" becomes "%41".
    if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The search starts two bytes before `scanned` because the ending may be split between reads: when
// 20 scanned bytes close in LF CR, an LF arriving at index 20 is found from 18 and gives 21. Zero
// cannot be a real result, as the shortest one is 2.
size_t FindHeadEnd(std::string_view data, size_t scanned) {
  // The head ends at an LF followed by an empty line (CRLF or LF). Leading
  // empty lines before a request line are allowed, and skipped by ParseHead.
  size_t from = scanned > 2 ? scanned - 2 : 0;
  for (size_t lf = data.find('\n', from); lf != std::string_view::npos;
       lf = data.find('\n', lf + 1)) {
    if (lf + 1 < data.size() && data[lf + 1] == '\n') return lf + 2;
    if (lf + 2 < data.size() && data[lf + 1] == '\r' && data[lf + 2] == '\n') return lf + 3;
  }
  return 0;
}

// Writes nothing to the request until the request line has passed, but a bad header line leaves it
// partly filled, so use it only after kOk. The body and remote address are left alone.
HeadResult ParseHead(std::string_view head, Request* request, BodyFraming* framing) {
  std::string_view rest = head;
  std::string_view line;
  // Empty lines before the request line are ignored (RFC 9112, 2.2).
  do {
    if (!NextLine(&rest, &line)) return HeadResult::kBad;
  } while (line.empty());

  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed. In "GET /a?b=1 HTTP/1.1" they stand at 3 and 10, which gives a
  // target of 10 - 3 - 1 = 6 characters.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return HeadResult::kBad;
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method) || target.empty() || target.front() != '/') return HeadResult::kBad;
  for (char c : target) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return HeadResult::kBad;
  }
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return HeadResult::kBad;
  }
  if (version[5] != '1' || version[7] > '1') return HeadResult::kBadVersion;

  request->method = std::string(method);
  request->target = std::string(target);
  const size_t question = target.find('?');
  // Cut at '?' before decoding, so "/a%3Fb?c" has the path "/a?b" and the query "c". A '+' in the
  // path stays a plus.
  request->path = PercentDecode(target.substr(0, question), false);
  request->query =
      question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
  request->minor_version = version[7] - '0';
  request->headers.clear();
  request->headers.reserve(16);

  while (NextLine(&rest, &line) && !line.empty()) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return HeadResult::kBad;
    const std::string_view name = line.substr(0, colon);
    // A name with space before the colon, or a folded continuation line
    // (starting with space), is refused, as RFC 9112 asks of a server.
    if (!IsToken(name)) return HeadResult::kBad;
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    // A CR left inside the value is caught here, since NextLine drops only the one right before
    // the LF.
    for (char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && u != '\t') || u == 0x7f) return HeadResult::kBad;
    }
    request->headers.push_back(Header{std::string(name), std::string(value)});
  }
  return FramingOf(request->headers, framing);
}

// An absent header reads as an empty list, so HTTP/1.1 then keeps the connection and HTTP/1.0 does
// not.
bool WantsKeepAlive(const Request& request) {
  const std::string_view connection = request.HeaderValue("Connection");
  if (request.minor_version == 0) return ListHas(connection, "keep-alive");
  return !ListHas(connection, "close");
}

// Runs through the states until it needs more bytes or reaches a result. Feeding
// "5\r\nhello\r\n0\r\n\r\n" at once takes the size line, five bytes, their line end, the zero
// chunk and the empty trailer line, and sets `*used` to 15. Pass the same `*body` on each call,
// since its size is what counts against the limit.
ChunkedDecoder::Status ChunkedDecoder::Feed(std::string_view data, std::string* body,
                                            size_t* used) {
  std::string_view rest = data;
  auto done = [&](Status status) {
    *used = data.size() - rest.size();
    return status;
  };
  for (;;) {
    std::string_view line;
    switch (state_) {
      case State::kSize: {
        if (!NextLine(&rest, &line)) {
          // Room for the CR that may end a line of the greatest length.
          return done(rest.size() > kMaxChunkLine + 1 ? Status::kBad : Status::kNeedMore);
        }
        if (line.size() > kMaxChunkLine) return done(Status::kBad);
        // Chunk extensions (after ';') are allowed and ignored.
        const std::string_view digits = TrimSpace(line.substr(0, line.find(';')));
        uint64_t size = 0;
        auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), size, /*base=*/16);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
          return done(Status::kBad);
        }
        // Subtracting avoids the overflow that adding a huge size could cause. It needs a body no
        // longer than the limit, which this test preserves if the body starts so. With a limit of
        // 100 and 90 bytes held, a chunk of "a" (10) fits and "b" (11) is refused before its data
        // is read.
        if (size > limit_ - body->size()) return done(Status::kTooLarge);
        remaining_ = size;
        state_ = size == 0 ? State::kTrailer : State::kData;
        break;
      }
      case State::kData: {
        const size_t take = rest.size() < remaining_ ? rest.size() : remaining_;
        body->append(rest.data(), take);
        rest.remove_prefix(take);
        remaining_ -= take;
        if (remaining_ > 0) return done(Status::kNeedMore);
        state_ = State::kDataEnd;
        break;
      }
      case State::kDataEnd:
        if (!NextLine(&rest, &line)) {
          // Only a lone CR can still become the line end; two bytes with no LF cannot.
          return done(rest.size() > 1 ? Status::kBad : Status::kNeedMore);
        }
        if (!line.empty()) return done(Status::kBad);
        state_ = State::kSize;
        break;
      case State::kTrailer: {
        // Trailer fields are read and dropped.
        const size_t before = rest.size();
        if (!NextLine(&rest, &line)) {
          // The partial line counts against the limit but is not added to trailer_bytes_, because
          // the caller will offer it again and it would count twice.
          return done(trailer_bytes_ + rest.size() > kMaxTrailer ? Status::kBad
                                                                 : Status::kNeedMore);
        }
        trailer_bytes_ += before - rest.size();
        if (trailer_bytes_ > kMaxTrailer) return done(Status::kBad);
        if (line.empty()) state_ = State::kDone;
        break;
      }
      case State::kDone:
        return done(Status::kDone);
    }
  }
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

// Content-Length and Connection are added without looking in response.headers, so setting them
// there would send them twice.
std::string ResponseHead(const Response& response, size_t content_length, bool keep_alive) {
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += std::to_string(response.status);
  head += ' ';
  head += ReasonPhrase(response.status);
  head += "\r\n";
  for (const Header& header : response.headers) {
    head += header.name;
    head += ": ";
    head += header.value;
    head += "\r\n";
  }
  head += "Content-Length: ";
  head += std::to_string(content_length);
  head += keep_alive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
  return head;
}

}  // namespace tarn::host::http
