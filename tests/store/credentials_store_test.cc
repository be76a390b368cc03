// The store clients with credentials that expire: S3 requests signed with a
// session token (checked by a fake store that verifies Signature V4), Azure
// requests with a bearer token or a SAS, one renewal and one more attempt
// when the store says the credentials expired, and a long pass that renews
// them in its middle without losing a record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "aws.h"
#include "base/encoding.h"
#include "store/aws_credentials.h"
#include "store/azure_client.h"
#include "store/azure_credentials.h"
#include "store/s3_client.h"
#include "store_kind.h"
#include "support/credentials_fixture.h"
#include "support/daemon.h"
#include "support/fakes.h"
#include "support/token_services.h"

namespace kestrel {
namespace {

using testing::At;
using testing::CannedAnswer;
using ::testing::ElementsAre;
using testing::FaultHttpServer;
using ::testing::HasSubstr;
using testing::RecordedRequest;

constexpr char kRoleArn[] = "arn:aws:iam::111122223333:role/log-reader";
constexpr char kListing[] =
    "<ListBucketResult><Name>logs</Name><IsTruncated>false</IsTruncated></ListBucketResult>";

std::string ExpiredTokenXml() {
  return "<Error><Code>ExpiredToken</Code><Message>The provided token has expired.</Message>"
         "</Error>";
}

class CredentialsStoreTest : public testing::CredentialsTest {
 protected:
  // A client of `store` in eu-west-1 signing with `provider`'s credentials.
  S3ClientOptions S3Options(std::shared_ptr<AwsCredentialsProvider> provider,
                            const FaultHttpServer& store) {
    S3ClientOptions options;
    options.region = "eu-west-1";
    options.credentials_provider = std::move(provider);
    options.endpoint_url = store.url();
    options.clock = &clock_;
    options.sleeper = &sleeper_;
    return options;
  }

  testing::RecordingSleeper sleeper_;
};

// Every request carries the token and signs it; a token the store calls
// expired is renewed at once and the request sent once more, and a second
// refusal is not chased further.
TEST_F(CredentialsStoreTest, S3SignsTheSessionTokenAndRenewsOnceAfterExpiredToken) {
  testing::FakeContainerEndpoint container(&clock_, "/creds", "agent");
  auto provider = ResolveAwsCredentials(
      {}, Options({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", container.full_uri()},
                   {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "agent"}}));
  ASSERT_TRUE(provider.ok());
  FaultHttpServer store;
  int expired_answers = 1;  // the first token is refused as expired
  std::vector<std::string> problems;
  std::vector<std::string> tokens;
  store.SetHandler([&](const RecordedRequest& request) {
    tokens.push_back(request.Header("x-amz-security-token"));
    if (const std::string why = testing::VerifySigV4(request, container.last(), "s3", clock_.Now());
        !why.empty()) {
      problems.push_back(why);
      return CannedAnswer{
          403, "Forbidden", {}, "<Error><Code>SignatureDoesNotMatch</Code></Error>"};
    }
    if (expired_answers > 0) {
      --expired_answers;
      return CannedAnswer{400, "Bad Request", {}, ExpiredTokenXml()};
    }
    return CannedAnswer{200, "OK", {}, kListing};
  });
  auto client = S3Client::Create(S3Options(*provider, store));
  ASSERT_TRUE(client.ok());

  Result<ListedPage> page = (*client)->ListObjectsV2("logs", "", "", 1);
  ASSERT_TRUE(page.ok()) << page.status().message();
  EXPECT_THAT(problems, ::testing::IsEmpty());
  EXPECT_THAT(tokens, ElementsAre("ASIACONT-token-1", "ASIACONT-token-2"));
  EXPECT_THAT(store.requests().back().target, HasSubstr("max-keys=1"));
  EXPECT_EQ(sleeper_.sleeps(), 0);  // renewed at once, not after a back-off

  // Refused again after the renewal: the failure stands, one renewal only.
  expired_answers = 2;
  tokens.clear();
  Result<ListedPage> refused = (*client)->ListObjectsV2("logs");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.status().message(), HasSubstr("ExpiredToken"));
  EXPECT_EQ(tokens.size(), 2u);
  EXPECT_EQ(container.issued(), 3);
  EXPECT_THAT(problems, ::testing::IsEmpty());
}

// A token service that cannot be reached fails the request at once with
// its own text: not the store's retries over again.
TEST_F(CredentialsStoreTest, S3WithoutCredentialsFailsAtOnceNamingTheSource) {
  auto provider = ResolveAwsCredentials(
      {}, Options({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:9"}}));
  FaultHttpServer store;
  auto client = S3Client::Create(S3Options(*provider, store));
  Result<ListedPage> page = (*client)->ListObjectsV2("logs");
  ASSERT_FALSE(page.ok());
  EXPECT_THAT(page.status().message(),
              HasSubstr("no AWS credentials from the instance metadata service: the instance "
                        "metadata service at http://127.0.0.1:9/latest/api/token cannot be "
                        "reached"));
  EXPECT_TRUE(store.requests().empty());
  EXPECT_EQ(sleeper_.sleeps(), 0);
}

// Bearer requests name a service version that takes tokens, carry no Shared
// Key, and a 401 renews the token once; a SAS rides in every URL.
TEST_F(CredentialsStoreTest, AzureSendsBearerTokensAndSasTokens) {
  testing::FakeAzureManagedIdentity identity(&clock_);
  auto auth = ResolveAzureAuthorization(
      {}, Options({{"AZURE_POD_IDENTITY_AUTHORITY_HOST", identity.url()}}));
  ASSERT_TRUE(auth.ok());
  FaultHttpServer store;
  int unauthorized = 1;
  std::vector<RecordedRequest> seen;
  store.SetHandler([&](const RecordedRequest& request) {
    seen.push_back(request);
    if (unauthorized > 0) {
      --unauthorized;
      return CannedAnswer{401,
                          "Server failed to authenticate the request.",
                          {},
                          "<Error><Code>InvalidAuthenticationInfo</Code><Message>Lifetime "
                          "validation failed. The token is expired.</Message></Error>"};
    }
    return CannedAnswer{200, "OK", {}, "<EnumerationResults><Blobs/></EnumerationResults>"};
  });
  AzureClientOptions options;
  options.endpoint = store.url() + "/examplestorage";
  options.clock = &clock_;
  options.sleeper = &sleeper_;
  auto client = AzureBlobClient::Create("examplestorage", *auth, options);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE((*client)->ListBlobs("logs").ok());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].Header("Authorization"), seen[1].Header("Authorization"));
  for (const RecordedRequest& request : seen) {
    EXPECT_THAT(request.Header("Authorization"), ::testing::StartsWith("Bearer ey"));
    EXPECT_EQ(request.Header("x-ms-version"), "2020-04-08");
  }
  EXPECT_EQ(identity.issued(), 2);

  // A SAS: the token's own query after the request's, no Authorization.
  seen.clear();
  AzureAuthorization sas;
  sas.kind = AzureAuthorization::Kind::kSas;
  sas.sas_token = "sv=2022-11-02&ss=b&sp=rl&sig=abc%2Bdef%3D";
  auto sas_client = AzureBlobClient::Create("examplestorage", sas, options);
  ASSERT_TRUE(sas_client.ok());
  ASSERT_TRUE((*sas_client)->ListBlobs("logs").ok());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target,
            "/examplestorage/logs?restype=container&comp=list&maxresults=1000&sv=2022-11-02&ss=b&"
            "sp=rl&sig=abc%2Bdef%3D");
  EXPECT_EQ(seen[0].Header("Authorization"), "");
}

// A bucket that checks what S3 checks of temporary credentials: a request
// whose session token has expired by the store's clock is refused with
// ExpiredToken. The pass's forwarder moves the clock four minutes per object,
// so a pass of twelve objects outlives several sets of ten-minute
// credentials.
class RenewingStore : public HttpTransport {
 public:
  RenewingStore(const testing::FakeSts* sts, const Clock* clock) : sts_(sts), clock_(clock) {}
  Result<HttpResponse> Send(const HttpRequest& request) override {
    HttpResponse r;
    std::string token;
    for (const auto& [name, value] : request.headers) {
      if (AsciiLower(name) == "x-amz-security-token") token = value;
    }
    const std::optional<Time> expires = sts_->ExpiryOf(token);
    if (!expires || clock_->Now() >= *expires) {
      ++expired_;
      r.status = 400;
      r.body = ExpiredTokenXml();
      return r;
    }
    tokens_.insert(token);
    r.status = 200;
    r.headers.emplace_back("Date", FormatHttpDate(clock_->Now()));
    if (request.url.find("list-type=2") != std::string::npos) {
      r.body = "<ListBucketResult>";
      for (int i = 0; i < 12; ++i) {
        r.body += fmt::format(
            "<Contents><Key>obj-{:02}</Key><LastModified>2024-03-05T09:{:02}:00Z</LastModified>"
            "<ETag>\"e{}\"</ETag></Contents>",
            i, i, i);
      }
      r.body += "<IsTruncated>false</IsTruncated></ListBucketResult>";
      return r;
    }
    const std::string key = request.url.substr(request.url.rfind('/') + 1);
    r.body = "CEF:1|" + key + "\n";
    return r;
  }
  int expired() const { return expired_; }
  size_t tokens_used() const { return tokens_.size(); }

 private:
  const testing::FakeSts* sts_;
  const Clock* clock_;
  int expired_ = 0;
  std::set<std::string> tokens_;
};

TEST_F(CredentialsStoreTest, ALongPassRenewsItsCredentialsAndLosesNoRecord) {
  testing::ScopedTimeZone zone{"UTC0"};
  auto sink = std::make_shared<testing::CaptureSink>();
  testing::ScopedLogCapture capture{sink};
  testing::FakeSts sts(&clock_);
  sts.SetLifetime(std::chrono::minutes(10));
  const std::string token_file = dir_ + "/token";
  std::ofstream(token_file) << "pod-token";
  sts.AcceptWebIdentity(kRoleArn, "pod-token");
  RenewingStore store(&sts, &clock_);

  testing::TempRoot root;
  Env env = Env::Default();
  env.root = root.path() + "/";
  env.clock = &clock_;
  env.sleeper = &sleeper_;
  env.new_transport = [&store] { return std::make_unique<testing::BorrowedTransport>(&store); };
  env.environment = FixedEnvironment({{"AWS_WEB_IDENTITY_TOKEN_FILE", token_file},
                                      {"AWS_ROLE_ARN", kRoleArn},
                                      {"AWS_ENDPOINT_URL_STS", sts.url()}});
  Config config;
  config.SelectedCloud = "aws";
  config.AWSConfig.BucketName = "logs";
  config.AWSConfig.Region = "us-east-1";
  config.CheckpointFile = "checkpoint.yaml";
  config.Interval = "5";
  config.initial_load_days = 1;
  PassOptions options;
  options.tuning.read_ahead = 0;
  options.endpoint = "http://s3.test";
  std::vector<std::string> forwarded;
  options.forward = [&](const Config&, const std::string& name, RecordSource* records) {
    std::string_view record;
    while (records->Next(&record)) forwarded.emplace_back(record);
    if (!records->status().ok()) return records->status();
    (void)name;
    clock_.Advance(std::chrono::minutes(4));
    return Status::OK();
  };
  processAws(config, env, options);

  std::vector<std::string> expected;
  for (int i = 0; i < 12; ++i) expected.push_back(fmt::format("CEF:1|obj-{:02}", i));
  EXPECT_EQ(forwarded, expected);
  // 48 minutes of pass with ten-minute credentials renewed five minutes
  // before they expire: about one set per five minutes, none refused.
  EXPECT_GE(sts.issued(), 5);
  EXPECT_EQ(store.expired(), 0);
  EXPECT_EQ(store.tokens_used(), static_cast<size_t>(sts.issued()));
  EXPECT_THAT(sts.rejections(), ::testing::IsEmpty());
  for (const std::string& line : sink->lines()) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("pod-token")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("ASIAWEB-token")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("ASIAWEB-secret")));
  }
}

}  // namespace
}  // namespace kestrel
