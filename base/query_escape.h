// Text put into a URL's query or a form body: RFC 3986 unreserved
// characters kept, every other byte written as %XX. A plain function;
// thread-safe.
#ifndef TARN_BASE_QUERY_ESCAPE_H_
#define TARN_BASE_QUERY_ESCAPE_H_

#include <string>
#include <string_view>

namespace tarn {

// `text` escaped for one query value or form field.
inline std::string EscapeQueryValue(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

}  // namespace tarn

#endif  // TARN_BASE_QUERY_ESCAPE_H_
