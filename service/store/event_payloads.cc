/*
 * Builds the rows for account and user events, ready for a caller to insert; nothing here touches
 * the database. Each public builder fills a JSON object with the fields peculiar to its event and
 * hands it to Make, which adds the user and network, reads the clock, draws the id and writes the
 * payload as compact JSON. No state is shared between calls, but every call gives a new id, so a
 * caller that retries must reuse the row it has to keep the same event.
 */
#include "service/store/event_payloads.h"

#include <json/value.h>
#include <sodium.h>

#include <chrono>
#include <ctime>

#include "json/text_writer.h"

namespace tarn::service {
namespace {

constexpr size_t kDetailLength = 200;

// "msg_", 16 hex digits of the time in microseconds and 16 of 8 random
// bytes: unique, and increasing with time, so that the store's index of
// ids grows at its end instead of at a random page per event.
std::string NewEventId(int64_t created_us) {
  // The time goes in highest byte first, so that comparing ids as text compares their times: a
  // time of 1 gives fifteen zeros and a 1 before the random digits. Two ids of the same
  // microsecond have no set order.
  unsigned char bytes[16];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<unsigned char>(static_cast<uint64_t>(created_us) >> (56 - 8 * i));
  }
  randombytes_buf(bytes + 8, 8);
  // 32 digits and the terminating NUL that sodium_bin2hex writes.
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return std::string("msg_") + hex;
}

// UTC, with the fraction padded to six digits: 1500042 becomes 1970-01-01T00:00:01.500042Z.
std::string Rfc3339(int64_t us) {
  const std::time_t seconds = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[40];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%06lldZ", static_cast<long long>(us % 1000000));
  return std::string(text, n) + fraction;
}

EventRow Make(const char* type, unsigned int uid, const std::string& network, Json::Value data) {
  EventRow row;
  row.type = type;
  row.uid = uid;
  row.network = network;
  row.created_us = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The id, the payload's timestamp and created_us all come from one clock reading, so they agree
  // to the microsecond.
  row.event_id = NewEventId(row.created_us);
  data["uid"] = uid;
  // An event about no single network leaves the member out of its payload, while the row keeps an
  // empty string.
  if (!network.empty()) data["network"] = network;
  Json::Value body(Json::objectValue);
  body["type"] = type;
  body["timestamp"] = Rfc3339(row.created_us);
  body["data"] = std::move(data);
  row.payload = json::CompactJson(body);
  return row;
}

}  // namespace

const char* UnlinkCauseName(UnlinkCause cause) {
  switch (cause) {
    case UnlinkCause::kUser:
      return "user";
    case UnlinkCause::kOperator:
      return "operator";
    case UnlinkCause::kRetention:
      return "retention";
    case UnlinkCause::kUserRemoved:
      return "user_removed";
  }
  // Reached only by a value outside the enumerators.
  return "operator";
}

EventRow LinkedEvent(unsigned int uid, const std::string& network, const std::string& account_id,
                     bool relinked) {
  Json::Value data(Json::objectValue);
  data["account_id"] = account_id;
  data["relinked"] = relinked;
  return Make("account.linked", uid, network, std::move(data));
}

EventRow UnlinkedEvent(unsigned int uid, const std::string& network, UnlinkCause cause,
                       Revocation revocation) {
  Json::Value data(Json::objectValue);
  data["cause"] = UnlinkCauseName(cause);
  data["revocation"] = RevocationName(revocation);
  return Make("account.unlinked", uid, network, std::move(data));
}

EventRow RevocationOutcomeEvent(unsigned int uid, const std::string& network, Revocation revocation,
                                int attempts) {
  Json::Value data(Json::objectValue);
  data["outcome"] = RevocationName(revocation);
  data["attempts"] = attempts;
  return Make("account.revocation", uid, network, std::move(data));
}

EventRow NeedsAttentionEvent(unsigned int uid, const std::string& network,
                             const Attention& attention) {
  Json::Value data(Json::objectValue);
  data["code"] = attention.code;
  data["network_status"] = attention.status;
  // Counted in bytes; a shorter detail is kept whole.
  data["detail"] = attention.detail.substr(0, kDetailLength);
  return Make("account.needs_attention", uid, network, std::move(data));
}

EventRow RecoveredEvent(unsigned int uid, const std::string& network) {
  return Make("account.recovered", uid, network, Json::Value(Json::objectValue));
}

EventRow UserRemovedEvent(unsigned int uid) {
  return Make("user.removed", uid, "", Json::Value(Json::objectValue));
}

}  // namespace tarn::service
