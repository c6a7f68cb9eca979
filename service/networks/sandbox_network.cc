/*
 * Plays a social network from a JSON file held in memory. SandboxFromBlock turns a configuration
 * block into settings, and MakeSandboxNetwork loads the accounts into one Shared state, which is
 * read through const pointers from then on. SandboxNetwork checks tokens against that state and
 * opens a SandboxAccount per linked account. Each account keeps the state alive through
 * SharedAnchors and compares its linked token with the file's before it answers a request for
 * friends, user info or a message. Page tokens and the outbox are outside objects reached through
 * the same state.
 */
#include "service/networks/sandbox_network.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "base/thread_shard.h"
#include "json/json_file.h"
#include "service/store/error_codes.h"

namespace tarn::service {
namespace {

// Holds its own copy of the id and name, since a friend need not be an account of the file.
struct Friend {
  std::string social_id;
  std::string name;
};

// One demo account. Its access token is demo data shipped with the project,
// not a secret of anyone's.
struct DemoAccount {
  std::string social_id;
  std::string name;
  std::string access_token;
  std::vector<Friend> friends;
  // The ids of `friends` again, as a set: ReadFriends finds duplicates with it and sendMessage
  // looks up the receiver. The two must be filled together.
  std::set<std::string> friend_ids;
  // The members of the profile the account's user has at every picture
  // size, made once: a profile copies them, and adds its picture.
  Json::Value profile;
};

using DemoAccounts = std::map<std::string, DemoAccount, std::less<>>;

constexpr size_t kDefaultPageSize = 3;
// The highest page_size a block may ask for, checked in SandboxFromBlock.
constexpr Json::UInt kMaxPageSize = 100;

// The sizes are compared first because sodium_memcmp reads the same number of bytes from both
// sides. Its running time does not depend on where the bytes differ, unlike that of ==.
bool SameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The non-empty string `name` of `entry`, or what is wrong with it.
Result<std::string> StringMember(const Json::Value& entry, const char* name,
                                 const std::string& where) {
  // `entry` must be an object, which callers check first. A missing member reads as null and so
  // gets the same error as one of the wrong type.
  const Json::Value& value = entry[name];
  if (!value.isString() || value.asString().empty()) {
    return Status::InvalidArgument(where + ": \"" + name + "\" must be a non-empty string");
  }
  return value.asString();
}

// The friends of accounts[i] of the file, read once every account is known.
Status ReadFriends(const Json::Value& friends, const std::string& where, DemoAccount& account,
                   const DemoAccounts& accounts) {
  // A missing "friends" reads as null, whose size is 0, so the account simply has no friends.
  if (!friends.isNull() && !friends.isArray()) {
    return Status::InvalidArgument(where + ": \"friends\" must be an array");
  }
  for (Json::ArrayIndex f = 0; f < friends.size(); ++f) {
    const std::string at = where + ".friends[" + std::to_string(f) + "]";
    const Json::Value& entry = friends[f];
    if (!entry.isObject()) return Status::InvalidArgument(at + ": not an object");
    Friend friend_entry;
    // With "account" present, the id and name are copied from that account, and any "social_id" or
    // "name" in the entry is not read.
    if (entry.isMember("account")) {
      Result<std::string> named = StringMember(entry, "account", at);
      if (!named.ok()) return named.status();
      auto other = accounts.find(*named);
      if (other == accounts.end()) return Status::InvalidArgument(at + ": no such account");
      friend_entry = {other->second.social_id, other->second.name};
    } else {
      Result<std::string> social_id = StringMember(entry, "social_id", at);
      if (!social_id.ok()) return social_id.status();
      Result<std::string> name = StringMember(entry, "name", at);
      if (!name.ok()) return name.status();
      friend_entry = {std::move(*social_id), std::move(*name)};
    }
    // This catches a repeat across both forms too, such as {"account": "a"} followed by an entry
    // with "social_id": "a". The set takes a copy of the id, so the entry can still be moved into
    // the list below.
    if (!account.friend_ids.insert(friend_entry.social_id).second) {
      return Status::InvalidArgument(at + ": friend appears twice");
    }
    account.friends.push_back(std::move(friend_entry));
  }
  return {};
}

// Reads the file in two passes, first the accounts and then their friends. The first error ends
// the load, so a caller gets the whole set or none of it.
Result<DemoAccounts> LoadAccounts(const std::string& path) {
  Result<Json::Value> read = json::ReadJsonFile(path);
  if (!read.ok()) return Status::InvalidArgument("sandbox_data_file: " + read.status().message());
  const Json::Value& root = *read;
  if (!root.isObject() || !root["accounts"].isArray()) {
    return Status::InvalidArgument("sandbox_data_file: " + path + ": needs an array \"accounts\"");
  }
  const Json::Value& entries = root["accounts"];
  DemoAccounts accounts;
  for (Json::ArrayIndex i = 0; i < entries.size(); ++i) {
    const std::string where =
        "sandbox_data_file: " + path + ": accounts[" + std::to_string(i) + "]";
    const Json::Value& entry = entries[i];
    if (!entry.isObject()) return Status::InvalidArgument(where + ": not an object");
    DemoAccount account;
    // Pairs each JSON member with the field it fills, so the three required strings share one
    // check.
    for (auto [name, field] :
         {std::pair{"social_id", &DemoAccount::social_id}, std::pair{"name", &DemoAccount::name},
          std::pair{"access_token", &DemoAccount::access_token}}) {
      Result<std::string> value = StringMember(entry, name, where);
      if (!value.ok()) return value.status();
      account.*field = std::move(*value);
    }
    // StaticString lets jsoncpp keep a pointer to the key instead of copying it, which holds here
    // because the keys are string literals.
    account.profile = Json::Value(Json::objectValue);
    account.profile[Json::StaticString("social_id")] = account.social_id;
    account.profile[Json::StaticString("name")] = account.name;
    // The map's pair builds its key before its value, so the id is copied before the account is
    // moved from.
    if (!accounts.emplace(account.social_id, std::move(account)).second) {
      return Status::InvalidArgument(where + ": social_id appears twice");
    }
  }
  // Friends second, so that they can name any account of the file.
  for (Json::ArrayIndex i = 0; i < entries.size(); ++i) {
    const std::string where =
        "sandbox_data_file: " + path + ": accounts[" + std::to_string(i) + "]";
    // The lookup cannot miss, as the first pass stored an account for every entry. The reference
    // stays good because nothing is added to the map in this pass.
    DemoAccount& account = accounts.find(entries[i]["social_id"].asString())->second;
    if (Status read_friends = ReadFriends(entries[i]["friends"], where, account, accounts);
        !read_friends.ok()) {
      return read_friends;
    }
  }
  return accounts;
}

// What the network and its open accounts have in common. MakeSandboxNetwork fills it before anyone
// else sees it; later reads take no lock, so the accounts must not change after that.
struct Shared {
  std::string social_type;
  size_t page_size;
  DemoAccounts accounts;
  std::shared_ptr<Outbox> outbox;
  std::shared_ptr<const PageTokens> page_tokens;
};

// One linked account as its user sees it. The token it was linked with is checked at each request,
// not when the object is made, so an unknown account or a wrong token shows up as a failed call.
class SandboxAccount final : public TARN::SocialAccount {
 public:
  SandboxAccount(std::shared_ptr<const Shared> shared, LinkedAccount linked, std::string next_token)
      : shared_(std::move(shared)),
        linked_(std::move(linked)),
        next_token_(std::move(next_token)) {}

  std::string socialType() const override { return linked_.social_type; }

  bool getFriendList(Json::Value& friends) override {
    const DemoAccount* account = Current();
    if (account == nullptr) {
      friends = Failure(error::kTokenRejected, "the linked token is no longer valid");
      return false;
    }
    // Page tokens are issued and redeemed for this owner, so the network, user and account here
    // must be the same in both calls.
    PageOwner owner{linked_.social_type, linked_.uid, linked_.social_id};
    size_t offset = 0;
    if (!next_token_.empty()) {
      std::optional<size_t> redeemed = shared_->page_tokens->Redeem(owner, next_token_);
      // A token is issued below only for an offset inside the list, so an offset at or past the
      // end is no page of it. With 7 friends, 6 is the last offset that can pass.
      if (!redeemed || *redeemed >= account->friends.size()) {
        friends = Failure(error::kBadPageToken, "next_token is not a page of this friend list");
        return false;
      }
      offset = *redeemed;
    }
    // With 7 friends and a page size of 3, offsets 0, 3 and 6 give the ends 3, 6 and 7, so the
    // last page holds one friend.
    size_t end = std::min(account->friends.size(), offset + shared_->page_size);
    friends = Json::Value(Json::objectValue);
    Json::Value& page = friends["friends"] = Json::Value(Json::arrayValue);
    for (size_t i = offset; i < end; ++i) {
      Json::Value entry(Json::objectValue);
      entry["social_id"] = account->friends[i].social_id;
      entry["name"] = account->friends[i].name;
      page.append(std::move(entry));
    }
    // The token stands for `end`, where the next page starts. An empty one marks the last page: in
    // the example, the pages ending at 3 and 6 get a token and the one ending at 7 does not.
    friends["next_token"] =
        end < account->friends.size() ? shared_->page_tokens->Issue(owner, end) : std::string();
    return true;
  }

  bool getUserInfo(const std::string& picSize, Json::Value& info) override {
    const DemoAccount* account = Current();
    if (account == nullptr) {
      info = Failure(error::kTokenRejected, "the linked token is no longer valid");
      return false;
    }
    // Checked before use, because the text goes into the picture's address as it was given.
    if (!IsPictureSize(picSize)) {
      info = Failure(error::kBadPictureSize, "the picture size must be a decimal number");
      return false;
    }
    // A copy, so the picture added below stays out of the shared profile.
    info = account->profile;
    constexpr std::string_view kAvatars = "https://sandbox.invalid/avatars/";
    constexpr std::string_view kSize = ".png?size=";
    std::string picture;
    // The four lengths add up to the exact size, so the appends need no further allocation.
    // Account "alice" at size "50" gives an address ending in "alice.png?size=50".
    picture.reserve(kAvatars.size() + account->social_id.size() + kSize.size() + picSize.size());
    picture.append(kAvatars).append(account->social_id).append(kSize).append(picSize);
    info[Json::StaticString("picture")] = picture;
    return true;
  }

  bool sendMessage(Json::Value& message) override {
    const DemoAccount* account = Current();
    if (account == nullptr || !message.isObject()) return false;
    const Json::Value& to = message["to"];
    const Json::Value& text = message["message"];
    const Json::Value& links = message["links"];
    // All three must be strings, though the text and links may be empty. A missing member reads as
    // null and fails here.
    if (!to.isString() || !text.isString() || !links.isString()) return false;
    // Messages go to friends alone; an account of the file that is not on the friend list is
    // refused.
    if (account->friend_ids.count(to.asString()) == 0) return false;
    OutboxMessage sent;
    sent.social_type = linked_.social_type;
    sent.uid = linked_.uid;
    sent.from = account->social_id;
    sent.to = to.asString();
    sent.message = text.asString();
    sent.links = links.asString();
    // True means that the outbox has recorded the message.
    return shared_->outbox->Record(sent).ok();
  }

 private:
  // The demo account the linked token still opens, or null when the token
  // is not (or no longer) that account's.
  const DemoAccount* Current() const {
    // The pointer returned leads into the shared map, so it is good for as long as this object
    // holds shared_.
    auto found = shared_->accounts.find(linked_.social_id);
    if (found == shared_->accounts.end()) return nullptr;
    if (!SameSecret(found->second.access_token, linked_.access_token)) return nullptr;
    return &found->second;
  }

  std::shared_ptr<const Shared> shared_;
  LinkedAccount linked_;
  std::string next_token_;
};

// The network's state as its accounts hold it: through one of a few
// anchors, each owning the state and counted on its own cache line, so that
// the accounts opened on different threads count their references apart.
// On one count, every loop thread opening and closing accounts wrote the
// same line, which cost a `status` more than the rest of opening them.
class SharedAnchors {
 public:
  // Each make_shared creates a separate reference count. The anchors hold one reference each to
  // the state itself, and that count no longer moves as accounts open and close.
  explicit SharedAnchors(const std::shared_ptr<const Shared>& shared) {
    for (auto& anchor : anchors_) anchor = std::make_shared<const Anchor>(Anchor{shared});
  }

  // The state, kept alive by the calling thread's anchor.
  std::shared_ptr<const Shared> Get() const {
    // The shard must be below kAnchors. With more than 16 threads some share an anchor, which
    // costs speed but not correctness.
    const std::shared_ptr<const Anchor>& anchor = anchors_[ThreadShard(kAnchors)];
    // The aliasing constructor: the pointer leads to the state, but the count it raises is the
    // anchor's. The anchor in turn owns the state, so an account may outlive the network.
    return std::shared_ptr<const Shared>(anchor, anchor->shared.get());
  }

 private:
  struct alignas(64) Anchor {
    std::shared_ptr<const Shared> shared;
  };
  static constexpr size_t kAnchors = 16;
  std::array<std::shared_ptr<const Anchor>, kAnchors> anchors_;
};

class SandboxNetwork final : public Network {
 public:
  explicit SandboxNetwork(std::shared_ptr<const Shared> shared)
      : shared_(std::move(shared)), anchors_(shared_) {}

  // Does not check the token: an account with a bad one still opens, and its calls then fail.
  std::unique_ptr<TARN::SocialAccount> OpenAccount(LinkedAccount linked,
                                                   std::string next_token) const override {
    return std::make_unique<SandboxAccount>(anchors_.Get(), std::move(linked),
                                            std::move(next_token));
  }

  NetworkResult<std::string> CheckToken(const std::string& social_id,
                                        const std::string& access_token) const override {
    auto found = shared_->accounts.find(social_id);
    // An unknown account and a wrong token get the same answer, so a caller cannot tell the two
    // apart.
    if (found == shared_->accounts.end() || !SameSecret(found->second.access_token, access_token)) {
      return {Status::NotFound("not a token of this account"), Attention{}};
    }
    return {found->second.name, Attention{}};
  }

 private:
  // Must stay declared before anchors_, which is built from it: members are initialized in the
  // order of declaration.
  std::shared_ptr<const Shared> shared_;
  SharedAnchors anchors_;
};

}  // namespace

Result<std::shared_ptr<Network>> MakeSandboxNetwork(const SandboxSettings& settings,
                                                    std::shared_ptr<Outbox> outbox,
                                                    std::shared_ptr<const PageTokens> page_tokens) {
  Result<DemoAccounts> accounts = LoadAccounts(settings.data_file);
  if (!accounts.ok()) return accounts.status();
  auto shared = std::make_shared<Shared>();
  shared->social_type = settings.social_type;
  // Must be at least 1. With 0 a page would be empty and its token would lead back to the same
  // offset.
  shared->page_size = settings.page_size;
  shared->accounts = std::move(*accounts);
  shared->outbox = std::move(outbox);
  shared->page_tokens = std::move(page_tokens);
  // The network takes the state as a pointer to const, which closes it to changes from here on.
  return std::shared_ptr<Network>(std::make_shared<SandboxNetwork>(std::move(shared)));
}

Result<std::shared_ptr<Network>> SandboxFromBlock(const Json::Value& block,
                                                  const SandboxBlockContext& context) {
  SandboxSettings settings;
  settings.social_type = block["social_type"].asString();
  settings.data_file = context.default_data_file;
  const Json::Value& data_file = block["data_file"];
  // A missing or null data_file keeps the default one; an empty string is an error.
  if (!data_file.isNull()) {
    if (!data_file.isString() || data_file.asString().empty()) {
      return Status::InvalidArgument(context.where + ": \"data_file\" must be a non-empty string");
    }
    std::filesystem::path path(data_file.asString());
    // A relative path starts from the networks file's folder, not the working directory:
    // "demo.json" with the folder "/srv/conf" becomes "/srv/conf/demo.json".
    settings.data_file = path.is_absolute() ? path.string() : (context.folder / path).string();
  }
  // The default applies only when the member is missing. An explicit null is returned as it is and
  // fails the check below, unlike a null data_file.
  const Json::Value& page_size = block.get("page_size", Json::UInt(kDefaultPageSize));
  // The type is tested first, because asUInt is meant for values that fit. So -1 and "3" fail on
  // type, 0 and 101 fail on range, and 1 and 100 pass.
  if (!page_size.isUInt() || page_size.asUInt() < 1 || page_size.asUInt() > kMaxPageSize) {
    return Status::InvalidArgument(context.where + ": \"page_size\" must be 1.." +
                                   std::to_string(kMaxPageSize));
  }
  settings.page_size = page_size.asUInt();
  return MakeSandboxNetwork(settings, context.outbox, context.page_tokens);
}

}  // namespace tarn::service
