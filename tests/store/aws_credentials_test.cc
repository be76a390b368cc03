// The AWS credential sources against fakes of their token services: which
// source wins, what each service is sent, renewal before expiry and after a
// refusal, a service that is down or slow, a rotated token file, and no
// secret in any text.
#include "store/aws_credentials.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "support/credentials_fixture.h"
#include "support/daemon.h"
#include "support/fakes.h"
#include "support/token_services.h"

namespace kestrel {
namespace {

using testing::FakeContainerEndpoint;
using testing::FakeImds;
using testing::FakeSts;

constexpr char kRoleArn[] = "arn:aws:iam::111122223333:role/log-reader";
constexpr char kCrossRoleArn[] = "arn:aws:iam::444455556666:role/log-archive-reader";
// Nothing listens here: a token service that is down.
constexpr char kClosedUrl[] = "http://127.0.0.1:9";

using AwsCredentialsTest = testing::QuickCredentialsTest;

// Every source configured at once, then one taken away at a time: the first
// in the SDKs' order wins, and its credentials are what Get gives.
TEST_F(AwsCredentialsTest, EachSourceIsPickedInItsOrder) {
  // All fakes share the fixture clock, so expiry and renewal follow clock_ advances, not real
  // time.
  FakeImds imds(&clock_);
  FakeContainerEndpoint container(&clock_, "/v2/credentials/task-1", "agent-token-1");
  FakeSts sts(&clock_);
  sts.AcceptWebIdentity(kRoleArn, "web-identity-jwt-1");
  // The file ends in a newline while STS accepts the bare token. The form check at the end shows
  // the newline is stripped before sending.
  const std::string token_file = WriteFile("token", "web-identity-jwt-1\n");

  const std::map<std::string, std::string> env_keys = {{"AWS_ACCESS_KEY_ID", "AKIAENV"},
                                                       {"AWS_SECRET_ACCESS_KEY", "env-secret"},
                                                       {"AWS_SESSION_TOKEN", "env-session"}};
  const std::map<std::string, std::string> web = {{"AWS_WEB_IDENTITY_TOKEN_FILE", token_file},
                                                  {"AWS_ROLE_ARN", kRoleArn},
                                                  {"AWS_ROLE_SESSION_NAME", "pod-session"},
                                                  {"AWS_ENDPOINT_URL_STS", sts.url()}};
  const std::map<std::string, std::string> cont = {
      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", container.full_uri()},
      {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "agent-token-1"}};
  const std::map<std::string, std::string> ec2 = {
      {"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url() + "/"}};
  // insert never overwrites, so the earlier map wins on a shared key. The maps here share none.
  const auto merge = [](std::initializer_list<std::map<std::string, std::string>> maps) {
    std::map<std::string, std::string> out;
    for (const auto& m : maps) out.insert(m.begin(), m.end());
    return out;
  };
  // The fields in order, as used throughout this file: access key, secret, session token, role
  // ARN, external id, region.
  const AwsCredentialSettings config_keys{"AKIACONFIG", "config-secret", "config-session", "",
                                          "",           "eu-west-1"};
  const AwsCredentialSettings no_keys{"", "", "", "", "", "eu-west-1"};

  struct Case {
    const char* name;
    AwsCredentialSettings settings;
    std::map<std::string, std::string> env;
    const char* source;
    std::function<AwsCredentials()> expected;
  };
  // Each case removes the winning source of the case before it, so every source is shown to beat
  // all the ones after it.
  const std::vector<Case> kCases = {
      {"configuration before everything", config_keys, merge({env_keys, web, cont, ec2}),
       kAwsSourceConfiguration,
       [] {
         return AwsCredentials{"AKIACONFIG", "config-secret", "config-session"};
       }},
      {"environment before web identity", no_keys, merge({env_keys, web, cont, ec2}),
       kAwsSourceEnvironment,
       [] {
         return AwsCredentials{"AKIAENV", "env-secret", "env-session"};
       }},
      {"web identity before container", no_keys, merge({web, cont, ec2}), kAwsSourceWebIdentity,
       [&] { return sts.last(); }},
      {"container before instance metadata", no_keys, merge({cont, ec2}), kAwsSourceContainer,
       [&] { return container.last(); }},
      {"instance metadata last", no_keys, ec2, kAwsSourceInstanceMetadata,
       [&] { return imds.last(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<std::shared_ptr<AwsCredentialsProvider>> provider =
        ResolveAwsCredentials(c.settings, Options(c.env));
    ASSERT_TRUE(provider.ok()) << provider.status().message();
    EXPECT_EQ((*provider)->source(), c.source);
    Result<AwsCredentials> got = (*provider)->Get();
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got, c.expected());
    EXPECT_FALSE(got->session_token.empty());
    // True only for the instance metadata source.
    EXPECT_EQ((*provider)->from_instance_metadata(), c.source == kAwsSourceInstanceMetadata);
  }
  // Only the web identity case called STS. The earlier cases carried the same web settings but won
  // without contacting lower sources, and the same holds for the container and IMDS counts.
  EXPECT_EQ(sts.actions(), std::vector<std::string>{"AssumeRoleWithWebIdentity"});
  EXPECT_EQ(container.issued(), 1);
  EXPECT_EQ(imds.issued(), 1);
  // The streamed rejections()[0] is evaluated only when the check fails, that is, when the vector
  // is non-empty.
  EXPECT_TRUE(imds.rejections().empty()) << imds.rejections()[0];
  EXPECT_TRUE(container.rejections().empty()) << container.rejections()[0];
  EXPECT_TRUE(sts.rejections().empty()) << sts.rejections()[0];
  // STS was asked with the pod's session name and token.
  const auto form = testing::ParseForm(sts.server().requests().back().body);
  EXPECT_EQ(form.at("RoleSessionName"), "pod-session");
  EXPECT_EQ(form.at("WebIdentityToken"), "web-identity-jwt-1");
  // AssumeRoleWithWebIdentity goes out unsigned: the web token is the proof.
  EXPECT_EQ(sts.server().requests().back().Header("Authorization"), "");
}

TEST_F(AwsCredentialsTest, SettingsThatCannotWorkAreRefusedBeforeAnyRequest) {
  struct Case {
    const char* name;
    AwsCredentialSettings settings;
    std::map<std::string, std::string> env;
    const char* error;
    bool not_found;
  };
  // NotFound is expected only where no usable source results: the half pair from the configuration
  // and disabled instance metadata. Malformed environment settings give another status.
  const Case kCases[] = {
      {"half a key pair in the configuration",
       {"AKIA", "", "", "", "", "us-east-1"},
       {},
       "need both access_key_id and secret_access_key",
       true},
      {"half a key pair in the environment",
       {},
       {{"AWS_ACCESS_KEY_ID", "AKIA"}},
       "need both AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY",
       false},
      {"a token file without a role",
       {},
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/t"}},
       "AWS_WEB_IDENTITY_TOKEN_FILE is set without AWS_ROLE_ARN",
       false},
      {"a container URI over plain http to a foreign host",
       {},
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://198.51.100.7/creds"}},
       "over http only with a loopback or container agent address",
       false},
      {"a container URI that is no URL",
       {},
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "file:///x"}},
       "is not an http:// or https:// URL",
       false},
      {"instance metadata switched off",
       {},
       {{"AWS_EC2_METADATA_DISABLED", "true"}},
       "no AWS credentials are configured",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<std::shared_ptr<AwsCredentialsProvider>> provider =
        ResolveAwsCredentials(c.settings, Options(c.env));
    ASSERT_FALSE(provider.ok());
    // Each refusal comes from ResolveAwsCredentials itself, before any Get.
    EXPECT_NE(provider.status().message().find(c.error), std::string::npos)
        << provider.status().message();
    EXPECT_EQ(provider.status().IsNotFound(), c.not_found);
  }
}

// IMDSv2 only: a PUT with a TTL for the session token, which both GETs carry;
// a fake that refuses IMDSv1 never sees a GET without it.
TEST_F(AwsCredentialsTest, InstanceMetadataIsAskedTheIMDSv2Way) {
  FakeImds imds(&clock_, "reader-role");
  auto provider =
      ResolveAwsCredentials({}, Options({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url()}}));
  ASSERT_TRUE(provider.ok());
  ASSERT_TRUE((*provider)->Get().ok());
  const auto requests = imds.server().requests();
  // One PUT for the session token, one listing of roles, and one fetch of the listed role,
  // "reader-role".
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/latest/api/token");
  // 21600 seconds is a six-hour session token lifetime.
  EXPECT_EQ(requests[0].Header("X-aws-ec2-metadata-token-ttl-seconds"), "21600");
  EXPECT_EQ(requests[1].target, "/latest/meta-data/iam/security-credentials/");
  EXPECT_EQ(requests[2].target, "/latest/meta-data/iam/security-credentials/reader-role");
  // Starts at 1: the PUT that obtains the token does not carry it.
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].Header("X-aws-ec2-metadata-token"), "imds-session-1");
  }
  EXPECT_TRUE(imds.rejections().empty());
}

// Credentials are used until a few minutes before they expire, renewed
// then, and renewed at once when the store refuses them; a refusal of
// credentials already replaced renews nothing.
TEST_F(AwsCredentialsTest, RenewsBeforeExpiryAndAfterARefusal) {
  // The container endpoint accepts only this authorization value, which the provider must pass
  // through unchanged.
  FakeContainerEndpoint container(&clock_, "/creds", "Bearer agent");
  auto provider = ResolveAwsCredentials(
      {}, Options({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", container.full_uri()},
                   {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer agent"}}));
  ASSERT_TRUE(provider.ok());
  Result<AwsCredentials> first = (*provider)->Get();
  ASSERT_TRUE(first.ok());
  // At 54 minutes, 6 before the hour the comment at the next advance implies, the cached
  // credentials are still served.
  clock_.Advance(std::chrono::minutes(54));
  EXPECT_EQ(*(*provider)->Get(), *first);
  EXPECT_EQ(container.issued(), 1);
  clock_.Advance(std::chrono::minutes(2));  // 4 minutes before expiry
  // At 56 minutes, 4 before expiry, Get renews. The renewal window therefore starts between 6 and
  // 4 minutes before expiry.
  Result<AwsCredentials> second = (*provider)->Get();
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->access_key_id, first->access_key_id);
  EXPECT_EQ(container.issued(), 2);

  (*provider)->Invalidate(*first);  // already replaced
  EXPECT_EQ(*(*provider)->Get(), *second);
  EXPECT_EQ(container.issued(), 2);
  (*provider)->Invalidate(*second);  // ExpiredToken from the store
  Result<AwsCredentials> third = (*provider)->Get();
  ASSERT_TRUE(third.ok());
  EXPECT_NE(*third, *second);
  EXPECT_EQ(container.issued(), 3);
}

// A service that cannot be reached, or answers too late, fails within the
// limits with one text naming it; the held credentials are used while they
// last, and the service is asked again later.
TEST_F(AwsCredentialsTest, AServiceDownOrSlowFailsWithinItsLimits) {
  struct Case {
    const char* name;
    bool slow;
    const char* error;
  };
  const Case kCases[] = {
      {"down", false,
       "the instance metadata service at http://127.0.0.1:9/latest/api/token cannot be reached"},
      {"slow", true, "did not answer within 1500 ms"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeImds imds(&clock_);
    // Five seconds exceeds the 1500 ms limit named in the expected text.
    if (c.slow) imds.SetDelay(std::chrono::seconds(5));
    auto provider = ResolveAwsCredentials(
        {}, Options({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", c.slow ? imds.url() : kClosedUrl}}));
    ASSERT_TRUE(provider.ok());
    const auto start = std::chrono::steady_clock::now();
    Result<AwsCredentials> got = (*provider)->Get();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.status().IsUnavailable());
    // The failure text is one line.
    EXPECT_EQ(got.status().message().find('\n'), std::string::npos);
    EXPECT_NE(got.status().message().find(c.error), std::string::npos) << got.status().message();
    // Well under the 5 s delay, so the provider gave up at its own limit instead of waiting for
    // the answer.
    EXPECT_LT(took, std::chrono::milliseconds(4000));
  }

  // Held credentials outlive a failed renewal until they expire.
  FakeImds imds(&clock_);
  auto provider =
      ResolveAwsCredentials({}, Options({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url()}}));
  Result<AwsCredentials> held = (*provider)->Get();
  ASSERT_TRUE(held.ok());
  imds.SetDelay(std::chrono::seconds(5));
  // At 57 minutes, inside the renewal window, the renewal times out, but the held credentials,
  // still valid, are returned.
  clock_.Advance(std::chrono::minutes(57));
  EXPECT_EQ(*(*provider)->Get(), *held);  // renewal failed, still valid
  // Request count after the failed renewal. An immediate second Get must not add requests.
  const int asked = static_cast<int>(imds.server().requests().size());
  EXPECT_EQ(*(*provider)->Get(), *held);  // not asked again at once
  EXPECT_EQ(static_cast<int>(imds.server().requests().size()), asked);
  // 61 minutes is past expiry, so without fresh credentials Get fails.
  clock_.Advance(std::chrono::minutes(4));  // expired
  EXPECT_FALSE((*provider)->Get().ok());
  imds.SetDelay(std::chrono::milliseconds(0));  // back again: the next call recovers
  Result<AwsCredentials> renewed = (*provider)->Get();
  ASSERT_TRUE(renewed.ok()) << renewed.status().message();
  EXPECT_NE(*renewed, *held);
}

// The platform rewrites the token file; the next renewal must send the new
// token, which is the only one STS still takes.
TEST_F(AwsCredentialsTest, ARotatedWebIdentityTokenFileIsReadAgain) {
  FakeSts sts(&clock_);
  // No trailing newline this time, while the rewritten file has one; both must yield the bare
  // token.
  const std::string token_file = WriteFile("token", "jwt-generation-1");
  sts.AcceptWebIdentity(kRoleArn, "jwt-generation-1");
  auto provider = ResolveAwsCredentials({}, Options({{"AWS_WEB_IDENTITY_TOKEN_FILE", token_file},
                                                     {"AWS_ROLE_ARN", kRoleArn},
                                                     {"AWS_ENDPOINT_URL_STS", sts.url()}}));
  ASSERT_TRUE(provider.ok());
  Result<AwsCredentials> first = (*provider)->Get();
  ASSERT_TRUE(first.ok()) << first.status().message();

  WriteFile("token", "jwt-generation-2\n");
  sts.AcceptWebIdentity(kRoleArn, "jwt-generation-2");
  // 58 minutes is inside the renewal window, so this Get reads the file again.
  clock_.Advance(std::chrono::minutes(58));
  Result<AwsCredentials> second = (*provider)->Get();
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_NE(*second, *first);
  EXPECT_EQ(testing::ParseForm(sts.server().requests().back().body).at("WebIdentityToken"),
            "jwt-generation-2");
  // The session name is the SDKs' kind of default when none is set.
  EXPECT_EQ(testing::ParseForm(sts.server().requests().back().body)
                .at("RoleSessionName")
                .rfind("kestrel-relay-", 0),
            0u);
  EXPECT_TRUE(sts.rejections().empty());
}

// A role in another account, assumed with whatever the source gives: the
// request to STS is signed with those credentials, their session token
// signed too, and carries the external id.
TEST_F(AwsCredentialsTest, ARoleIsAssumedOnTopOfTheSource) {
  FakeSts sts(&clock_);
  struct Case {
    const char* name;
    AwsCredentialSettings settings;
    std::map<std::string, std::string> env;
    AwsCredentials signer;
    std::string source;
  };
  // The first case signs with long-lived keys and no session token; the second with temporary
  // keys, whose session token must also be signed.
  const std::vector<Case> kCases = {
      {"long-lived keys",
       {"AKIABASE", "base-secret", "", kCrossRoleArn, "ext-42", "eu-central-1"},
       {},
       {"AKIABASE", "base-secret", ""},
       std::string("the configuration, as role ") + kCrossRoleArn},
      {"temporary credentials with a session token",
       {"", "", "", kCrossRoleArn, "ext-42", "eu-central-1"},
       {{"AWS_ACCESS_KEY_ID", "ASIAENV"},
        {"AWS_SECRET_ACCESS_KEY", "env-secret"},
        {"AWS_SESSION_TOKEN", "env-session"}},
       {"ASIAENV", "env-secret", "env-session"},
       std::string("the environment, as role ") + kCrossRoleArn},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = c.env;
    env["AWS_ENDPOINT_URL_STS"] = sts.url();
    // The fake accepts AssumeRole only when signed by these credentials with this role and
    // external id.
    sts.AcceptAssumeRole(c.signer, kCrossRoleArn, "ext-42");
    auto provider = ResolveAwsCredentials(c.settings, Options(env));
    ASSERT_TRUE(provider.ok());
    EXPECT_EQ((*provider)->source(), c.source);
    Result<AwsCredentials> got = (*provider)->Get();
    ASSERT_TRUE(got.ok()) << got.status().message() << " / "
                          << (sts.rejections().empty() ? "" : sts.rejections().back());
    EXPECT_EQ(*got, sts.last());
    const auto request = sts.server().requests().back();
    EXPECT_EQ(testing::ParseForm(request.body).at("ExternalId"), "ext-42");
    // The credential scope in the signature carries the configured region and the sts service.
    EXPECT_NE(request.Header("Authorization").find("/eu-central-1/sts/aws4_request"),
              std::string::npos);
  }
  EXPECT_EQ(sts.actions(), (std::vector<std::string>{"AssumeRole", "AssumeRole"}));
  EXPECT_TRUE(sts.rejections().empty()) << sts.rejections()[0];

  // A wrong external id is refused, and the text says by whom.
  sts.AcceptAssumeRole({"AKIABASE", "base-secret", ""}, kCrossRoleArn, "other");
  auto provider = ResolveAwsCredentials(
      {"AKIABASE", "base-secret", "", kCrossRoleArn, "ext-42", "eu-central-1"},
      Options({{"AWS_ENDPOINT_URL_STS", sts.url()}}));
  Result<AwsCredentials> refused = (*provider)->Get();
  ASSERT_FALSE(refused.ok());
  // The whole text is fixed: action, HTTP status, error code and message.
  EXPECT_EQ(refused.status().message(),
            "STS AssumeRole answered HTTP 403 Forbidden: AccessDenied: User is not authorized to "
            "perform: sts:AssumeRole");
}

// What each source is given stays out of every failure's text.
TEST_F(AwsCredentialsTest, NoSecretReachesAFailureText) {
  FakeSts sts(&clock_);
  // STS accepts only another token, so the file's token is refused.
  sts.AcceptWebIdentity(kRoleArn, "some-other-token");
  FakeContainerEndpoint container(&clock_, "/creds", "right-agent-token");
  FakeImds imds(&clock_);
  // Every IMDS request is answered with status 500.
  imds.server().SetHandler([](const testing::RecordedRequest&) {
    return testing::CannedAnswer{500, "Internal Server Error", {}, "oops"};
  });
  const std::string token_file = WriteFile("token", "secret-web-identity-jwt");
  // The shared_ptr below takes ownership; the raw pointer is kept only to read the lines at the
  // end.
  testing::CaptureSink* sink = new testing::CaptureSink;
  testing::ScopedLogCapture capture{std::shared_ptr<LogSink>(sink)};
  struct Case {
    const char* name;
    AwsCredentialSettings settings;
    std::map<std::string, std::string> env;
    std::vector<std::string> secrets;
  };
  // Each case lists the values it supplies that must not appear in its failure text. The
  // imds-session check at the end applies to every case.
  const std::vector<Case> kCases = {
      {"web identity token refused",
       {},
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", token_file},
        {"AWS_ROLE_ARN", kRoleArn},
        {"AWS_ENDPOINT_URL_STS", sts.url()}},
       {"secret-web-identity-jwt"}},
      {"container authorization refused",
       {},
       {{"AWS_CONTAINER_CREDENTIALS_FULL_URI", container.full_uri()},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "wrong-agent-token"}},
       {"wrong-agent-token"}},
      {"assumed role refused",
       {"AKIAKEY", "very-secret-key", "very-secret-session", kCrossRoleArn, "", "us-east-1"},
       {{"AWS_ENDPOINT_URL_STS", sts.url()}},
       {"very-secret-key", "very-secret-session"}},
      {"instance metadata failing", {}, {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url()}}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto provider = ResolveAwsCredentials(c.settings, Options(c.env));
    ASSERT_TRUE(provider.ok());
    Result<AwsCredentials> got = (*provider)->Get();
    ASSERT_FALSE(got.ok());
    for (const std::string& secret : c.secrets) {
      EXPECT_EQ(got.status().message().find(secret), std::string::npos) << got.status().message();
    }
    EXPECT_EQ(got.status().message().find("imds-session"), std::string::npos);
  }
  // The providers themselves never log.
  EXPECT_TRUE(sink->lines().empty());
}

}  // namespace
}  // namespace kestrel
