/*
 * Presents the networks registry to the host through the catalogue and link provider interfaces.
 * Construction walks the registry's entries once and wraps each one that has an OAuth 2.0
 * provider; later lookups only read the resulting map. Calls on a wrapper go straight through to
 * the provider it refers to.
 */
#include "service/network_catalogue.h"

#include <map>
#include <utility>

#include "service/networks/network_registry.h"
#include "service/networks/oauth2_call.h"
#include "service/networks/oauth2_provider.h"

namespace tarn::service {
namespace {

class OAuth2LinkProvider final : public LinkProvider {
 public:
  explicit OAuth2LinkProvider(const OAuth2Provider& provider) : provider_(provider) {}

  const std::string& social_type() const override { return provider_.social_type(); }
  const std::string& redirect_uri() const override { return provider_.redirect_uri(); }
  bool AcceptsIssuer(const std::optional<std::string>& iss) const override {
    return provider_.AcceptsIssuer(iss);
  }
  std::string AuthorizationUrl(const std::string& redirect_uri, const std::string& state,
                               const std::string& code_challenge) const override {
    return provider_.AuthorizationUrl(redirect_uri, state, code_challenge);
  }
  Result<IssuedTokens> ExchangeCode(const std::string& code, const std::string& code_verifier,
                                    const std::string& redirect_uri) const override {
    return provider_.ExchangeCode(code, code_verifier, redirect_uri);
  }
  // A failure passes on its status unchanged; a success gives up only the id, moved out of the
  // local answer.
  Result<std::string> AccountId(const std::string& access_token) const override {
    NetworkResult<ReportedAccount> reported = provider_.FetchUserId(access_token);
    if (!reported.result.ok()) return reported.result.status();
    return std::move(reported.result->id);
  }

 private:
  const OAuth2Provider& provider_;
};

class Catalogue final : public NetworkCatalogue {
 public:
  // A network without an OAuth 2.0 provider is skipped here: it still shows in Entries(), but
  // FindLinkProvider answers null for it.
  explicit Catalogue(std::shared_ptr<const NetworkRegistry> registry)
      : registry_(std::move(registry)) {
    for (const NetworkEntry& entry : registry_->Entries()) {
      if (const OAuth2Provider* provider = registry_->FindOAuth2(entry.social_type)) {
        links_.emplace(entry.social_type, OAuth2LinkProvider(*provider));
      }
    }
  }

  const std::vector<NetworkEntry>& Entries() const override { return registry_->Entries(); }

  const LinkProvider* FindLinkProvider(std::string_view social_type) const override {
    auto found = links_.find(social_type);
    return found == links_.end() ? nullptr : &found->second;
  }

 private:
  // Declared before links_ so that it is destroyed after them, as each link holds a bare reference
  // obtained from the registry.
  const std::shared_ptr<const NetworkRegistry> registry_;
  // The transparent comparator lets find() take a string_view without building a string. Map nodes
  // do not move, so addresses handed out stay good.
  std::map<std::string, OAuth2LinkProvider, std::less<>> links_;
};

}  // namespace

std::shared_ptr<const NetworkCatalogue> MakeNetworkCatalogue(
    std::shared_ptr<const NetworkRegistry> registry) {
  return std::make_shared<Catalogue>(std::move(registry));
}

}  // namespace tarn::service
