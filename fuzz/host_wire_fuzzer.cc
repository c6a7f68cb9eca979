// Drives the host's request decoding with arbitrary bodies: the API call, the
// login body and the plain JSON reader. Aborts when decoding throws, when a
// decoded call breaks its guarantees, or when the host's reply encoding of
// decoded parameters does not read back as the same value. Every text of an
// accepted call must be well-formed UTF-8: the host refuses others (raw
// bytes, lone surrogate escapes), which would not read back as sent.
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <variant>

#include "host/wire.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;

// True when `text` is well-formed UTF-8: shortest forms, no surrogates,
// nothing above U+10FFFF.
bool IsUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = text[i];
    size_t length;
    uint32_t point;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      point = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      point = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      point = c & 0x07;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = text[i + k];
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) ||
        (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF) {
      return false;
    }
    i += length;
  }
  return true;
}

// True when every member name and string within `value` is UTF-8.
bool AllTextIsUtf8(const Json::Value& value) {
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    value.getString(&begin, &end);
    return IsUtf8(std::string_view(begin, end - begin));
  }
  if (value.isObject()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const char* end = nullptr;
      const char* begin = it.memberName(&end);
      if (!IsUtf8(std::string_view(begin, end - begin)) || !AllTextIsUtf8(*it)) return false;
    }
  }
  if (value.isArray()) {
    for (const Json::Value& element : value) {
      if (!AllTextIsUtf8(element)) return false;
    }
  }
  return true;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "host wire: %s\n", what);
  std::abort();
}

void CheckEntry(std::string_view body) {
  auto decoded = tarn::host::DecodeEntryRequest(body);
  if (auto* failure = std::get_if<tarn::host::DecodeFailure>(&decoded)) {
    const int code = tarn::host::Code(failure->error);
    if (code < 8000 || code > 8099) Fail("decode failure outside the host's codes");
    return;
  }
  const auto& call = std::get<tarn::host::EntryRequest>(decoded);
  if (!call.params.isObject()) Fail("decoded params are not an object");
  if (!AllTextIsUtf8(call.params)) Fail("an accepted call holds text that is not UTF-8");
  Json::Value reply;
  if (!tarn::host::ParseJson(tarn::host::EncodeSuccess(call.params), &reply)) {
    Fail("the success reply of decoded params does not read back");
  }
  if (!reply.isObject() || reply["data"] != call.params) {
    Fail("the success reply changed the decoded params");
  }
}

void CheckLogin(std::string_view body) {
  auto decoded = tarn::host::DecodeLoginRequest(body);
  if (auto* failure = std::get_if<tarn::host::DecodeFailure>(&decoded)) {
    const int code = tarn::host::Code(failure->error);
    if (code < 8000 || code > 8099) Fail("login failure outside the host's codes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    CheckEntry(body);
    CheckLogin(body);
    Json::Value value;
    tarn::host::ParseJson(body, &value);
  } catch (const std::exception& e) {
    Fail(e.what());
  } catch (...) {
    Fail("an exception left the decoder");
  }
  return 0;
}
