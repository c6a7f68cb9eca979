#include "service/account_admin.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::service {
namespace {

constexpr int kMaxPage = 200;
constexpr int64_t kHoursShown = 24;

// The list and user filter a cursor is sealed for.
struct CursorOwner {
  std::string list;
  std::string filter;  // "all", or "user" with the uid beside it

  CursorOwner(const char* name, std::optional<unsigned int> uid)
      : list(name), filter(uid ? "user" : "all") {}
};

std::optional<int64_t> Number(std::string_view text) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Lists are read one row beyond the page: whether another page follows,
// and the rows cut to the page.
template <typename Row>
bool Trim(std::vector<Row>& rows, int size) {
  const bool more = rows.size() > static_cast<size_t>(size);
  if (more) rows.resize(static_cast<size_t>(size));
  return more;
}

NetworkOverview Overview(const std::string& social_type) {
  NetworkOverview overview;
  overview.social_type = social_type;
  return overview;
}

class Admin final : public AccountAdmin {
 public:
  Admin(std::shared_ptr<TokenStore> tokens, std::shared_ptr<const NetworkRegistry> networks,
        std::shared_ptr<const PageTokens> cursors, std::shared_ptr<EventQueue> events)
      : tokens_(std::move(tokens)),
        networks_(std::move(networks)),
        cursors_(std::move(cursors)),
        events_(std::move(events)) {}

  Result<std::vector<NetworkOverview>> Summary(int64_t now) override {
    Result<std::vector<NetworkCounts>> counts = tokens_->CountNetworks();
    if (!counts.ok()) return counts.status();
    const int64_t current = now / 3600;
    Result<std::vector<RefreshCount>> refreshes =
        tokens_->ListRefreshCounts(current - kHoursShown + 1);
    if (!refreshes.ok()) return refreshes.status();
    Result<std::vector<NetworkEventCounts>> deliveries = events_->CountByNetwork();
    if (!deliveries.ok()) return deliveries.status();
    std::vector<NetworkOverview> out;
    for (const std::string& name : networks_->Names()) out.push_back(Overview(name));
    for (const NetworkCounts& count : *counts) {
      auto found = std::find_if(out.begin(), out.end(), [&](const NetworkOverview& o) {
        return o.social_type == count.social_type;
      });
      if (found == out.end()) found = out.insert(out.end(), Overview(count.social_type));
      found->linked = count.linked;
      found->attention = count.attention;
      found->revocations_pending = count.revocations_pending;
      found->revocations_failed = count.revocations_failed;
    }
    // A network no longer configured whose events wait is shown too; the
    // events that name no network (a user's removal) are in no row.
    for (const NetworkEventCounts& count : *deliveries) {
      if (count.network.empty()) continue;
      auto found = std::find_if(out.begin(), out.end(), [&](const NetworkOverview& o) {
        return o.social_type == count.network;
      });
      if (found == out.end()) found = out.insert(out.end(), Overview(count.network));
      found->deliveries_pending = count.pending;
      found->deliveries_dead = count.dead;
    }
    for (NetworkOverview& network : out) {
      for (int64_t hour = current - kHoursShown + 1; hour <= current; ++hour) {
        network.refreshes.push_back(RefreshHour{hour});
      }
    }
    for (const RefreshCount& count : *refreshes) {
      auto found = std::find_if(out.begin(), out.end(), [&](const NetworkOverview& o) {
        return o.social_type == count.social_type;
      });
      if (found == out.end() || count.hour > current) continue;
      RefreshHour& hour =
          found->refreshes[static_cast<size_t>(count.hour - (current - kHoursShown + 1))];
      hour.ok = count.ok;
      hour.failed = count.failed;
    }
    std::sort(out.begin(), out.end(), [](const NetworkOverview& a, const NetworkOverview& b) {
      return a.social_type < b.social_type;
    });
    return out;
  }

  Result<AdminPage<AttentionEntry>> NeedingAttention(std::optional<unsigned int> uid,
                                                     const std::string& cursor,
                                                     int limit) override {
    const CursorOwner owner("attention", uid);
    AttentionKey after;
    if (!cursor.empty()) {
      std::optional<std::string> key = Unwrap(owner, uid, cursor);
      // "since.uid.social_type"
      const size_t first = key ? key->find('.') : std::string::npos;
      const size_t second = first == std::string::npos ? first : key->find('.', first + 1);
      if (second == std::string::npos) return BadCursor();
      std::optional<int64_t> since = Number(std::string_view(*key).substr(0, first));
      std::optional<int64_t> user =
          Number(std::string_view(*key).substr(first + 1, second - first - 1));
      if (!since || !user) return BadCursor();
      after = AttentionKey{*since, static_cast<unsigned int>(*user), key->substr(second + 1)};
    }
    const int size = std::clamp(limit, 1, kMaxPage);
    Result<std::vector<AttentionRow>> rows = tokens_->ListAttention(after, uid, size + 1);
    if (!rows.ok()) return rows.status();
    const bool more = Trim(*rows, size);
    AdminPage<AttentionEntry> page;
    for (AttentionRow& row : *rows) {
      page.entries.push_back(
          AttentionEntry{row.uid, std::move(row.social_type), std::move(row.attention)});
    }
    if (more) {
      const AttentionEntry& last = page.entries.back();
      page.next = Wrap(owner, uid,
                       std::to_string(last.attention.since) + "." + std::to_string(last.uid) + "." +
                           last.social_type);
    }
    return page;
  }

  Result<AdminPage<UnlinkRow>> UnsettledRevocations(std::optional<unsigned int> uid,
                                                    const std::string& cursor, int limit) override {
    const CursorOwner owner("revocations", uid);
    int64_t before = 0;
    if (!cursor.empty()) {
      std::optional<std::string> key = Unwrap(owner, uid, cursor);
      std::optional<int64_t> id = key ? Number(*key) : std::nullopt;
      if (!id || *id <= 0) return BadCursor();
      before = *id;
    }
    const int size = std::clamp(limit, 1, kMaxPage);
    Result<std::vector<UnlinkRow>> rows = tokens_->ListUnsettled(before, uid, size + 1);
    if (!rows.ok()) return rows.status();
    const bool more = Trim(*rows, size);
    AdminPage<UnlinkRow> page{std::move(*rows), ""};
    if (more) page.next = Wrap(owner, uid, std::to_string(page.entries.back().id));
    return page;
  }

  Result<std::string> RetryEvent(const std::string& event_id) override {
    return events_->ReplayDead(event_id);
  }

 private:
  static Status BadCursor() {
    return Status::InvalidArgument("the cursor was not issued for this list");
  }
  std::string Wrap(const CursorOwner& owner, std::optional<unsigned int> uid,
                   const std::string& key) const {
    return cursors_->WrapCursor(PageOwner{owner.list, uid.value_or(0), owner.filter}, key);
  }
  std::optional<std::string> Unwrap(const CursorOwner& owner, std::optional<unsigned int> uid,
                                    const std::string& cursor) const {
    return cursors_->UnwrapCursor(PageOwner{owner.list, uid.value_or(0), owner.filter}, cursor);
  }

  const std::shared_ptr<TokenStore> tokens_;
  const std::shared_ptr<const NetworkRegistry> networks_;
  const std::shared_ptr<const PageTokens> cursors_;
  const std::shared_ptr<EventQueue> events_;
};

}  // namespace

std::shared_ptr<AccountAdmin> MakeAccountAdmin(std::shared_ptr<TokenStore> tokens,
                                               std::shared_ptr<const NetworkRegistry> networks,
                                               std::shared_ptr<const PageTokens> cursors,
                                               std::shared_ptr<EventQueue> events) {
  return std::make_shared<Admin>(std::move(tokens), std::move(networks), std::move(cursors),
                                 std::move(events));
}

}  // namespace tarn::service
