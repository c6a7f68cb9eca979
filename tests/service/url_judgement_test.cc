// The crafted URLs of tests/support/url_cases.h through each place of the
// service that judges a URL: a networks-file block's addresses, an issuer's
// discovery document, and the picture a network names for an account (its
// token sent as a header or added to the query of the profile URL).
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "service/networks/discovery.h"
#include "service/networks/oauth2_config.h"
#include "tests/service/service_fixture.h"
#include "tests/service/stand_in_network.h"
#include "tests/support/url_cases.h"

namespace tarn::testing {
namespace {

// The two network names PictureJudgement writes into networks.json. The first test uses kNet
// alone, as the name of a block it never serves.
constexpr const char* kNet = "stand-in";
constexpr const char* kInQuery = "stand-in-query";
constexpr const char* kIssuer = "https://issuer.example.invalid";

// Both endpoints are fixed and acceptable, so a refusal in the tests below comes from the one
// address put in place of a good one.
service::ProviderMetadata GoodMetadata(const std::string& issuer) {
  service::ProviderMetadata metadata;
  metadata.issuer = issuer;
  metadata.authorization_endpoint = "https://issuer.example.invalid/authorize";
  metadata.token_endpoint = "https://issuer.example.invalid/token";
  return metadata;
}

// One address at a time is replaced in a fresh block, so no row's URL is left behind for the next
// key.
TEST(UrlJudgement, EveryAddressOfANetworksFileBlock) {
  StandInNetwork network;
  // Answers without any request and repeats the issuer it was asked for. It cannot fail, so a
  // refused issuer is refused by the reading of the block, not by a lost fetch.
  const service::Discover discover = [](const std::string& issuer, const service::HttpLimits&) {
    return Result<service::ProviderMetadata>(GoodMetadata(issuer));
  };
  for (const UrlCase& row : kUrlCases) {
    for (const char* key : {"authorization_endpoint", "token_endpoint", "revocation_endpoint",
                            "redirect_uri", "issuer", "user", "friends", "send"}) {
      SCOPED_TRACE(std::string(row.url) + " as " + key);
      Json::Value block = network.NetworkBlock(kNet, "");
      // Without this member the block names no secret file, so none has to exist on disk.
      block.removeMember("client_secret_file");
      // A reference into the block, so the assignment below changes the block itself. A key that
      // holds an object takes the URL in its "url" member; any other key, even one the block
      // lacked, becomes the URL string.
      Json::Value& place = block[key];
      (place.isObject() ? place["url"] : place) = row.url;
      Result<service::OAuth2Config> read =
          service::ReadOAuth2Config(block, ".", "networks[0]", {}, discover);
      // An issuer has no query either: its metadata is read at its path.
      const bool query = std::string(row.url).find('?') != std::string::npos;
      // For example, a row ending in "?a=b" that is a good endpoint is expected to pass as
      // token_endpoint and to be refused as issuer.
      const bool accepted = row.endpoint && !(query && std::string(key) == "issuer");
      EXPECT_EQ(read.ok(), accepted) << (read.ok() ? "" : read.status().message());
      // A refusal must also name the key at fault; the right outcome with a message about another
      // address fails here.
      if (!read.ok()) {
        EXPECT_NE(read.status().message().find(key), std::string::npos) << read.status().message();
      }
    }
  }
}

TEST(UrlJudgement, EveryEndpointOfADiscoveryDocument) {
  const std::string at = std::string(kIssuer) + "/.well-known/openid-configuration";
  for (const UrlCase& row : kUrlCases) {
    for (const char* key :
         {"authorization_endpoint", "token_endpoint", "userinfo_endpoint", "revocation_endpoint"}) {
      SCOPED_TRACE(std::string(row.url) + " as " + key);
      const service::ProviderMetadata good = GoodMetadata(kIssuer);
      Json::Value document(Json::objectValue);
      document["issuer"] = kIssuer;
      document["authorization_endpoint"] = good.authorization_endpoint;
      document["token_endpoint"] = good.token_endpoint;
      // Replaces a good value for the first two keys and adds a member the document lacked for the
      // other two, so a bad optional endpoint must refuse the whole document as well.
      document[key] = row.url;
      Result<service::ProviderMetadata> read =
          service::ReadMetadata(kIssuer, at, document.toStyledString());
      EXPECT_EQ(read.ok(), row.endpoint) << (read.ok() ? "" : read.status().message());
    }
  }
}

class PictureJudgement : public ServiceTest {
 protected:
  // Both files must be written before Start(), which is given the path of networks.json. Each
  // stream is a temporary, closed at the end of its statement, so the contents are on disk by
  // then.
  void SetUp() override {
    ServiceTest::SetUp();
    Json::Value root(Json::objectValue);
    root["networks"].append(network_.NetworkBlock(kNet, "client.secret"));
    // The same network taking the token in the query of a template that
    // has one already.
    Json::Value in_query = network_.NetworkBlock(kInQuery, "client.secret");
    in_query["user"]["token_in"] = "query";
    root["networks"].append(in_query);
    std::ofstream(Path("client.secret")) << StandInNetwork::kClientSecret << "\n";
    std::ofstream(Path("networks.json")) << root.toStyledString();
    options_.networks_file = Path("networks.json").string();
    Start();
  }

  StandInNetwork network_;
};

TEST_F(PictureJudgement, OnlyAnHttpsPictureIsHandedOn) {
  constexpr unsigned int kUser = 1000;
  Json::Value params(Json::objectValue);
  params["social_id"] = "1001";
  for (const char* network : {kNet, kInQuery}) {
    params["social_type"] = network;
    params["access_token"] = network_.IssueAccessToken("alice");
    ASSERT_TRUE(Call("TARN.SocialAccount.Token", 1, "set", params, kUser).success) << network;
  }
  Json::Value elements(Json::arrayValue);
  elements[0]["social_type"] = kNet;
  elements[1]["social_type"] = kInQuery;
  for (const UrlCase& row : kUrlCases) {
    SCOPED_TRACE(row.url);
    network_.SetPicture(row.url);
    for (const Json::Value& info : Status(kUser, elements)) {
      // The id has to arrive for every row, so an empty picture below means that the picture alone
      // was dropped, not the whole profile.
      ASSERT_EQ(info["social_id"], "1001") << info.toStyledString();
      EXPECT_EQ(info["picture"].asString(), row.picture ? row.url : "");
    }
  }
}

}  // namespace
}  // namespace tarn::testing
