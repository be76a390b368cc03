#include "aws.h"

#include <memory>
#include <utility>

#include "client_store.h"
#include "prefixes.h"
#include "store/s3_client.h"

namespace kestrel {

Result<S3Access> OpenS3Access(const Config& config, const Env& env,
                              const std::optional<std::string>& endpoint) {
  const AWSConfig& aws = config.AWSConfig;
  const AwsCredentialSettings settings{aws.AccessKey, aws.SecretKey,  aws.SessionToken,
                                       aws.RoleArn,   aws.ExternalId, aws.Region};
  return MakeCloudAccess(env, aws.CAFile, ResolveAwsCredentials(settings, TokenServicesOf(env)),
                         endpoint                ? *endpoint
                         : !aws.Endpoint.empty() ? aws.Endpoint
                                                 : S3EndpointFromEnvironment(env.environment));
}

namespace {

// `proof`: the start-up proof's client, which ends within a minute and says
// why it waits.
Result<std::unique_ptr<S3Client>> MakeS3Client(const Config& config, const S3Access& access,
                                               HttpTransport* transport, bool proof = false) {
  S3ClientOptions client_options;
  if (proof) {
    client_options.abort_if =
        AbortAt(std::chrono::steady_clock::now() + kStartupProofDeadline, access.env.stop);
    client_options.on_retry = StartupRetryLogger();
  }
  client_options.region = config.AWSConfig.Region;
  client_options.credentials_provider = access.credentials;
  client_options.endpoint_url = access.endpoint;
  client_options.transport = transport;
  client_options.clock = access.env.clock;
  client_options.sleeper = access.env.sleeper;
  client_options.stop = access.env.stop;
  return S3Client::Create(std::move(client_options));
}

// The listing's marker is S3's continuation token.
constexpr auto kListS3 = [](S3Client& s3, const std::string& bucket, const std::string& token,
                            const std::string& prefix) {
  return s3.ListObjectsV2(bucket, token, prefix);
};

}  // namespace

Result<StoreAccess> OpenS3Store(const Config& config, const Env& env,
                                const std::optional<std::string>& endpoint) {
  return OpenClientStore<S3Client, kListS3, &S3Client::getObjectContents>(
      OpenS3Access(config, env, endpoint), config.AWSConfig.BucketName,
      [config](const S3Access& access, HttpTransport* transport) {
        return MakeS3Client(config, access, transport);
      });
}

Status validateAwsCredentials(Config config, const Env& env, bool* no_source) {
  *no_source = false;
  Result<S3Access> access = OpenS3Access(config, env);
  if (!access.ok()) {
    *no_source = access.status().IsNotFound();
    return access.status();
  }
  // Credentials first: when only the last resort is left and it has none,
  // nothing was configured, which is another message than a refusal.
  if (Result<AwsCredentials> credentials = access->credentials->Get(); !credentials.ok()) {
    *no_source = access->credentials->from_instance_metadata();
    return credentials.status();
  }
  std::unique_ptr<HttpTransport> transport = NewTransport(access->env);
  // The service manager starts again a daemon whose store is not there yet
  // only once this proof has ended.
  Result<std::unique_ptr<S3Client>> client =
      MakeS3Client(config, *access, transport.get(), /*proof=*/true);
  if (!client.ok()) return client.status();
  // Under the first configured prefix: a policy may allow listing there only.
  std::string prefix;
  if (Result<std::vector<PrefixTemplate>> prefixes =
          ParsePrefixes(config.AWSConfig.Prefix, "aws.prefix");
      prefixes.ok() && !prefixes->empty()) {
    prefix = std::string(prefixes->front().head());
  }
  Result<ListedPage> page = (*client)->ListObjectsV2(config.AWSConfig.BucketName, "", prefix, 1);
  return page.ok() ? Status::OK() : page.status();
}

Result<StoreDescription> DescribeS3Store(const Config& config, const Env& env) {
  Result<S3Access> access = OpenS3Access(config, env);
  if (!access.ok()) return access.status();
  std::unique_ptr<HttpTransport> transport = NewTransport(access->env);
  Result<std::unique_ptr<S3Client>> client = MakeS3Client(config, *access, transport.get());
  if (!client.ok()) return client.status();
  return StoreDescription{(*client)->EndpointUrl(config.AWSConfig.BucketName),
                          access->credentials->origin()};
}

}  // namespace kestrel
