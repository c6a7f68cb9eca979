// Crafted URLs and what every place that judges a URL makes of each: the
// shared reading (base/url.h) and each of its callers, in the service and
// in the host. One table, so that no caller drifts from the others.
#ifndef TARN_TESTS_SUPPORT_URL_CASES_H_
#define TARN_TESTS_SUPPORT_URL_CASES_H_

#include <string>

namespace tarn::testing {

struct UrlCase {
  const char* url;
  bool parsed;    // ParseHttpUrl reads it; the host's --public-url takes it
  bool loopback;  // when parsed: its host is loopback
  // SecureOrLoopback: a networks-file endpoint, issuer and redirect_uri, an
  // endpoint of a discovery document
  bool endpoint;
  // its authority sent as a Host header gives a derived redirect address
  bool host_header;
  // an https URL: a network's picture handed on, a networks-file icon
  // shown, a --public-url that marks cookies Secure
  bool picture;
};

// clang-format off
inline constexpr UrlCase kUrlCases[] = {
    // url                                       parsed loopback endpoint host  picture
    // A user before the host: the secret would go to the host after "@".
    {"http://127.0.0.1:@example.com/token",       false, false, false, false, false},
    {"http://user@127.0.0.1/",                    false, false, false, false, false},
    {"https://user:pw@example.com/t",             false, false, false, false, false},
    {"http://[::1]@host/",                        false, false, false, false, false},
    {"http://127.0.0.1\\@example.com/",           false, false, false, false, false},
    // Schemes are case-insensitive; host names too.
    {"HTTPS://example.com/t",                     true,  false, true,  false, true},
    {"HTTP://127.0.0.1/t",                        true,  true,  true,  true,  false},
    {"http://LOCALHOST/",                         true,  true,  true,  true,  false},
    {"http://localhost:8080/cb",                  true,  true,  true,  true,  false},
    // Loopback is an address, not a prefix. A name that begins with a dotted
    // IPv4 address is refused: Boost.URL 1.81 reads the address and then a
    // path, where every client reads the whole name.
    {"http://127.0.0.1.example.invalid/t",        false, false, false, false, false},
    {"https://127.0.0.1.example.invalid/t",       false, false, false, false, false},
    {"http://[::1].example.invalid/t",            false, false, false, false, false},
    {"http://localhost./",                        true,  false, false, false, false},
    {"http://localhost.example.invalid/",         true,  false, false, false, false},
    {"http://127.9.8.7:1234/t",                   true,  true,  true,  true,  false},
    {"http://128.0.0.1/t",                        true,  false, false, false, false},
    {"http://[::1]:8080/",                        true,  true,  true,  true,  false},
    {"http://[0:0:0:0:0:0:0:1]/",                 true,  true,  true,  true,  false},
    {"http://[::ffff:127.0.0.1]/",                true,  true,  true,  true,  false},
    {"http://[::ffff:10.0.0.1]/",                 true,  false, false, false, false},
    {"http://[::2]/",                             true,  false, false, false, false},
    // A host percent-encoded, or an IPv4 address in a form RFC 3986 lacks.
    {"http://%31%32%37.0.0.1/",                   false, false, false, false, false},
    {"https://ex%61mple.com/",                    false, false, false, false, false},
    {"http://2130706433/",                        false, false, false, false, false},
    {"http://0x7f000001/",                        false, false, false, false, false},
    {"http://127.1/",                             false, false, false, false, false},
    {"http://0x7f.1/",                            false, false, false, false, false},
    {"http://127.0.0.01/",                        false, false, false, false, false},
    // No host, another scheme, no scheme, a port out of range.
    {"https:///t",                                false, false, false, false, false},
    {"https:/example.com/t",                      false, false, false, false, false},
    {"ftp://127.0.0.1/t",                         false, false, false, true,  false},
    {"javascript:alert(1)",                       false, false, false, false, false},
    {"//example.com/t",                           false, false, false, false, false},
    {"https://example.com:65536/t",               false, false, false, false, false},
    {"https://example.com:0/t",                   false, false, false, false, false},
    {"https://[v1.x]/t",                          false, false, false, false, false},
    {"https://example.com /t",                    false, false, false, false, false},
    // What is accepted today stays accepted.
    {"https://example.com/oauth/token",           true,  false, true,  false, true},
    {"https://example.com:8443/a?x=1&y=%20",      true,  false, true,  false, true},
    {"https://pictures.invalid/p.svg#face",       true,  false, false, false, true},
    {"http://127.0.0.1:8080/oauth/token",         true,  true,  true,  true,  false},
    {"http://example.com/t",                      true,  false, false, false, false},
};
// clang-format on

// The authority part of a crafted URL as text, as a client could send it
// in a Host header: what stands between "//" and the next "/", "?" or "#".
inline std::string AuthorityText(const std::string& url) {
  const size_t start = url.find("//");
  if (start == std::string::npos) return url;
  const size_t end = url.find_first_of("/?#", start + 2);
  return url.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2);
}

}  // namespace tarn::testing

#endif  // TARN_TESTS_SUPPORT_URL_CASES_H_
