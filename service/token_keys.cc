// The operators' key commands: which keys the stored records need, a key
// added to the key file, every record sealed again under the newest key.
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>

#include "service/social_service.h"
#include "service/store/store_engine.h"
#include "service/store/token_cipher.h"
#include "service/store/token_store.h"
#include "storage/engine.h"

namespace tarn::service {
namespace {

// A variable set to the empty string counts as unset, so KeysConfigured then goes on to look for
// the key file.
bool KeysInEnvironment(const ServiceOptions& options) {
  const char* from_env = std::getenv(options.key_env.c_str());
  return from_env != nullptr && *from_env != '\0';
}

// Ok when keys are configured; the key file is never created here: only a
// serving host makes the first key.
Status KeysConfigured(const ServiceOptions& options) {
  // With an error code passed, exists does not throw: a path that cannot be examined reads as
  // absent and ends in the message below.
  std::error_code ec;
  if (KeysInEnvironment(options) || std::filesystem::exists(options.key_file, ec)) {
    return Status::Ok();
  }
  return Status::InvalidArgument("key_file: " + options.key_file + " does not exist");
}

// A PostgreSQL URI counts as existing without any attempt to connect, so a server that cannot be
// reached shows up only in OpenStore.
bool StoreExists(const ServiceOptions& options) {
  std::error_code ec;
  return storage::IsPostgresUri(options.database_path) ||
         std::filesystem::exists(options.database_path, ec);
}

Result<std::unique_ptr<TokenStore>> OpenStore(const ServiceOptions& options, const KeyRing& keys) {
  storage::DatabaseSettings settings;
  settings.pool_size = options.database_pool_size;
  settings.statement_timeout_ms = options.statement_timeout_ms;
  Result<std::shared_ptr<StoreEngine>> engine =
      OpenStoreEngine(options.database_path, false, settings);
  if (!engine.ok()) return engine.status();
  return std::make_unique<TokenStore>(std::move(engine).value(), keys);
}

}  // namespace

// Lists the ring's keys first, in ring order, then the keys that records use but the ring lacks.
// With A and B in the ring, five records under B and two under an unconfigured C, the listing
// reads A 0, B 5, C 2.
Result<TokenKeyListing> ListTokenKeys(const ServiceOptions& options) {
  if (Status keys = KeysConfigured(options); !keys.ok()) return keys;
  const Result<KeyRing> ring = KeyRing::Load(options.key_file, options.key_env);
  if (!ring.ok()) return Status::InvalidArgument(ring.status().message());
  // Starts as an ok, empty list, so that both loops below can dereference it when there is no
  // store; each count is then 0.
  Result<std::vector<KeyUse>> uses = std::vector<KeyUse>();
  TokenKeyListing listing;
  listing.newest_key_id = ring->newest().Id();
  if (StoreExists(options)) {
    Result<std::unique_ptr<TokenStore>> store = OpenStore(options, *ring);
    if (!store.ok()) return Status::InvalidArgument(store.status().message());
    uses = (*store)->KeysInUse();
    if (!uses.ok()) return Status::Unavailable("the token store failed");
    listing.missing = (*store)->MissingKeys();
  }
  for (const SecretKey& key : ring->keys()) {
    // Starting from 0 keeps a key that no record uses in the listing.
    KeyUse configured{key.Id(), 0, true};
    for (const KeyUse& use : *uses) {
      if (use.key_id == configured.key_id) configured.records += use.records;
    }
    listing.keys.push_back(std::move(configured));
  }
  // Must follow the loop above, which still reads the entries moved from here. Configured keys are
  // skipped because that loop has listed them.
  for (KeyUse& use : *uses) {
    if (!use.configured) listing.keys.push_back(std::move(use));
  }
  return listing;
}

Result<std::string> AddTokenKey(const ServiceOptions& options) {
  if (Status keys = KeysConfigured(options); !keys.ok()) return keys;
  // KeysConfigured also passes for keys held in the environment, where a key written to the file
  // would be the wrong place to add one.
  if (KeysInEnvironment(options)) {
    return Status::InvalidArgument("the keys come from " + options.key_env +
                                   "; add the new key there (newest last)");
  }
  return KeyRing::AddKeyToFile(options.key_file);
}

RekeyOutcome RekeyTokens(const ServiceOptions& options,
                         const std::function<void(int64_t done, int64_t total)>& progress) {
  RekeyOutcome outcome;
  outcome.status = KeysConfigured(options);
  if (!outcome.status.ok()) return outcome;
  if (!StoreExists(options)) {
    outcome.status = Status::NotFound("no token is stored yet");
    return outcome;
  }
  const Result<KeyRing> ring = KeyRing::Load(options.key_file, options.key_env);
  if (!ring.ok()) {
    outcome.status = ring.status();
    return outcome;
  }
  Result<std::unique_ptr<TokenStore>> store = OpenStore(options, *ring);
  if (!store.ok()) {
    outcome.status = store.status();
    return outcome;
  }
  // Set before the run, so the outcome names the key even when Rekey fails.
  outcome.newest_key_id = (*store)->newest_key_id();
  const Status status = (*store)->Rekey(
      [&progress](int64_t done, int64_t total) {
        // `progress` may be empty, and calling an empty std::function throws.
        if (progress) progress(done, total);
        return true;
      },
      &outcome.report);
  if (!status.ok()) outcome.status = Status::Unavailable("the token store failed");
  return outcome;
}

}  // namespace tarn::service
