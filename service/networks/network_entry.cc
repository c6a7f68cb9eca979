/*
 * Turns one block of the networks file into the plain values a page shows. Each shown text passes
 * through Showable, and an unfit one becomes empty or is skipped instead of failing the load.
 */
#include "service/networks/network_entry.h"

namespace tarn::service {
namespace {

constexpr size_t kMaxDisplayName = 100;
constexpr size_t kMaxIcon = 2048;
constexpr size_t kMaxScopeWords = 200;

// Text fit to show: non-empty, not only spaces, at most `max` bytes, no
// control characters. "" otherwise.
std::string Showable(const Json::Value& value, size_t max) {
  if (!value.isString()) return {};
  std::string text = value.asString();
  if (text.empty() || text.size() > max || text.find_first_not_of(' ') == std::string::npos) {
    return {};
  }
  // Unsigned, so that the bytes of non-ASCII UTF-8 text (0x80 and up) are not taken for negative
  // values below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return {};
  }
  return text;
}

}  // namespace

NetworkEntry EntryOfBlock(const Json::Value& block) {
  NetworkEntry entry;
  entry.social_type = block["social_type"].asString();
  entry.authorization_code = block["driver"] == "oauth2";
  entry.display_name = Showable(block["display_name"], kMaxDisplayName);
  entry.icon = Showable(block["icon"], kMaxIcon);
  // One such character drops the whole icon; nothing is escaped or trimmed.
  if (entry.icon.find_first_of(" \"'<>\\") != std::string::npos) entry.icon.clear();
  const Json::Value& scopes = block["scopes"];
  const Json::Value& labels = block["scope_labels"];
  if (!scopes.isArray()) return entry;
  for (const Json::Value& scope : scopes) {
    std::string name = Showable(scope, kMaxScopeWords);
    if (name.empty()) continue;
    std::string words = labels.isObject() ? Showable(labels[name], kMaxScopeWords) : std::string();
    // A scope "email" without a usable label is shown as "email"; a scope whose own name is unfit
    // was skipped above.
    if (words.empty()) words = name;
    entry.scopes.push_back(ScopeWords{std::move(name), std::move(words)});
  }
  return entry;
}

}  // namespace tarn::service
