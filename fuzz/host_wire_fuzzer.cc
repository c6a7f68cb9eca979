// Drives the host's request decoding with arbitrary bodies: the API call, the
// login body and the host's JSON reader. Aborts when decoding throws, when a
// decoded call breaks its guarantees, when the host's reply encoding of
// decoded parameters does not read back as the same value, or when the
// host's reader and the JSON library's strict reader disagree: the host may
// refuse what the library lets pass (it is stricter), but what it accepts
// the library must read as the same value, and the library's own text of
// anything it read the host must read back unchanged. Every text of an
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

#include "host/api/wire.h"
#include "json/text_reader.h"
#include "json/text_writer.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;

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
  if (!tarn::json::AllTextIsUtf8(call.params))
    Fail("an accepted call holds text that is not UTF-8");
  tarn::Result<Json::Value> reply = tarn::json::ParseJson(tarn::host::EncodeSuccess(call.params));
  if (!reply.ok()) Fail("the success reply of decoded params does not read back");
  if (!reply->isObject() || (*reply)["data"] != call.params) {
    Fail("the success reply changed the decoded params");
  }
}

// The JSON library's strict reader, with the host's limits.
bool LibraryParse(std::string_view body, Json::Value* out) {
  return tarn::json::LibraryParseJson(body, out) && tarn::json::AllTextIsUtf8(*out);
}

void CheckReader(std::string_view body) {
  const tarn::Result<Json::Value> read = tarn::json::ParseJson(body);
  const bool ours_ok = read.ok();
  const Json::Value ours = ours_ok ? *read : Json::Value();
  Json::Value theirs;
  const bool theirs_ok = LibraryParse(body, &theirs);
  if (ours_ok && !theirs_ok) Fail("the host's reader accepts what the library refuses");
  if (ours_ok && ours != theirs) Fail("the host's reader reads another value than the library");
  if (theirs_ok) {
    const tarn::Result<Json::Value> again = tarn::json::ParseJson(tarn::json::CompactJson(theirs));
    if (!again.ok() || *again != theirs) {
      Fail("the host's reader refuses or changes the library's own text");
    }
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
    CheckReader(body);
  } catch (const std::exception& e) {
    Fail(e.what());
  } catch (...) {
    Fail("an exception left the decoder");
  }
  return 0;
}
