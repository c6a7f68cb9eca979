/*
 * Fetches an identity provider's metadata document over HTTP, checks it against the configured
 * issuer and keeps it fresh. FetchMetadata does the request and hands the body to ReadMetadata,
 * which does the checking. DiscoveredMetadata starts from metadata already read and renews it on a
 * thread of its own, swapping in a new immutable copy under mutex_ only when a fetch succeeds.
 */
#include "service/networks/discovery.h"

#include <cstdio>

#include "base/url.h"
#include "json/json_file.h"

namespace tarn::service {

std::string MetadataUrl(const std::string& issuer) {
  std::string base = issuer;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Trailing slashes are dropped first, so the path never begins with a double slash.
  return base + "/.well-known/openid-configuration";
}

Result<ProviderMetadata> FetchMetadata(const std::string& issuer, const HttpLimits& limits) {
  HttpRequest request;
  request.url = MetadataUrl(issuer);
  request.headers.emplace_back("Accept", "application/json");
  // Failures to get the document become Unavailable, while one that arrives but does not hold up
  // is Corruption.
  HttpAnswer answer = PerformHttp(request, limits);
  if (answer.fault == HttpFault::kTimeout) {
    return Status::Unavailable(request.url + " did not answer in time");
  }
  if (answer.fault == HttpFault::kTooLarge) {
    return Status::Unavailable(request.url + " answered too much");
  }
  if (answer.fault != HttpFault::kNone) {
    return Status::Unavailable(request.url + " cannot be reached");
  }
  if (answer.status != 200) {
    return Status::Unavailable(request.url + " answered HTTP " + std::to_string(answer.status));
  }
  return ReadMetadata(issuer, request.url, answer.body);
}

// `url` serves only the error messages. The issuer must match character for character, so a
// trailing slash counts here although MetadataUrl drops it. One bad field rejects the whole
// document.
Result<ProviderMetadata> ReadMetadata(const std::string& issuer, const std::string& url,
                                      const std::string& document) {
  Result<Json::Value> read = json::ReadJsonText(document);
  if (!read.ok() || !read->isObject()) return Status::Corruption(url + " is not a JSON object");
  const Json::Value& root = *read;
  // A document naming another issuer could hand this network's users to a
  // provider the operator did not choose.
  if (!root["issuer"].isString() || root["issuer"].asString() != issuer) {
    return Status::Corruption(url + ": its \"issuer\" is not " + issuer);
  }
  ProviderMetadata metadata;
  metadata.issuer = issuer;
  struct Field {
    const char* name;
    std::string* to;
    bool required;
  } fields[] = {
      {"authorization_endpoint", &metadata.authorization_endpoint, true},
      {"token_endpoint", &metadata.token_endpoint, true},
      {"userinfo_endpoint", &metadata.userinfo_endpoint, false},
      {"revocation_endpoint", &metadata.revocation_endpoint, false},
  };
  for (const Field& field : fields) {
    const Json::Value& value = root[field.name];
    // JsonCpp reads a missing member as null, so an absent optional endpoint is skipped, while an
    // absent required one fails the string test below.
    if (value.isNull() && !field.required) continue;
    if (!value.isString()) {
      return Status::Corruption(url + ": \"" + field.name + "\" must be a string");
    }
    if (Result<HttpUrl> endpoint = SecureOrLoopback(value.asString()); !endpoint.ok()) {
      return Status::Corruption(url + ": \"" + field.name + "\": " + endpoint.status().message());
    }
    *field.to = value.asString();
  }
  const Json::Value& iss = root["authorization_response_iss_parameter_supported"];
  if (!iss.isNull() && !iss.isBool()) {
    return Status::Corruption(
        url + ": \"authorization_response_iss_parameter_supported\" must be true or false");
  }
  // Absent counts as false.
  metadata.iss_parameter_supported = iss.isBool() && iss.asBool();
  return metadata;
}

// issuer_ is copied out of `first` before current_ takes it over, so it must stay declared ahead
// of current_.
DiscoveredMetadata::DiscoveredMetadata(ProviderMetadata first, HttpLimits limits,
                                       std::chrono::seconds interval)
    : issuer_(first.issuer),
      limits_(std::move(limits)),
      interval_(interval),
      current_(std::make_shared<const ProviderMetadata>(std::move(first))) {
  // Started in the body, when the members Run uses have all been built.
  thread_ = std::thread([this] { Run(); });
}

DiscoveredMetadata::~DiscoveredMetadata() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Waits for a fetch under way to end.
  thread_.join();
}

// The caller's pointer keeps its copy alive and unchanged through later renewals.
std::shared_ptr<const ProviderMetadata> DiscoveredMetadata::current() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return current_;
}

void DiscoveredMetadata::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  // False means the interval ran out and a fetch is due; true means stopping. The first fetch
  // comes one full interval after construction.
  while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
    // Released during the fetch so that current() does not wait on the network.
    lock.unlock();
    Result<ProviderMetadata> fresh = FetchMetadata(issuer_, limits_);
    lock.lock();
    if (fresh.ok()) {
      current_ = std::make_shared<const ProviderMetadata>(std::move(fresh).value());
    } else {
      std::fprintf(stderr, "tarn: provider metadata not renewed, the last good one kept: %s\n",
                   fresh.status().message().c_str());
    }
  }
}

}  // namespace tarn::service
