#include "aws.h"

#include <memory>
#include <utility>

#include "prefixes.h"
#include "store/s3_client.h"

namespace kestrel {
namespace {

// A bucket through the S3 client, which lists over a connection of its own.
class S3Store : public ObjectStore {
 public:
  S3Store(std::unique_ptr<HttpTransport> transport, std::unique_ptr<S3Client> client,
          std::string bucket)
      : transport_(std::move(transport)), client_(std::move(client)), bucket_(std::move(bucket)) {}

  Result<ListedPage> ListPage(const std::string& prefix, const std::string& marker) override {
    return client_->ListObjectsV2(bucket_, marker, prefix);
  }
  Status Fetch(const ObjectVersion& object, BodySink& sink,
               const StreamingGetOptions& options) override {
    return client_->getObjectContents(bucket_, object.name, sink, options);
  }

 private:
  std::unique_ptr<HttpTransport> transport_;  // the client's; declared first, so it goes last
  std::unique_ptr<S3Client> client_;
  const std::string bucket_;
};

StoreTraits S3Traits(const Config& config) {
  StoreTraits traits;
  traits.noun = "object";
  traits.kind = "bucket";
  traits.store = config.AWSConfig.BucketName;
  traits.look_back = kS3LookBack;
  // A directory bucket does not list in name order.
  traits.name_ordered = !traits.store.ends_with(kDirectoryBucketSuffix);
  traits.prefixes = config.AWSConfig.Prefix;
  traits.prefix_key = "aws.prefix";
  traits.client_failed = "Failed to create session: {why}";
  traits.listing_failed = "Error listing objects in bucket {store}: {why}";
  traits.listed = "Pulling list of files modified in the last {interval} minutes";
  traits.before_download = "processing log file {name}";
  traits.download_failed = "error getting object contents: {why}";
  traits.not_gzip = "object {name} in bucket {store} is not a readable gzip stream: {why}";
  return traits;
}

}  // namespace

void processAws(Config config) { processAws(std::move(config), Env::Default()); }

Result<S3Access> OpenS3Access(const Config& config, const Env& env,
                              const std::optional<std::string>& endpoint) {
  const AWSConfig& aws = config.AWSConfig;
  S3Access access;
  Result<Env> trusted = WithStoreCaFile(env, aws.CAFile);
  if (!trusted.ok()) return trusted.status();
  access.env = std::move(trusted).value();
  const AwsCredentialSettings settings{aws.AccessKey, aws.SecretKey,  aws.SessionToken,
                                       aws.RoleArn,   aws.ExternalId, aws.Region};
  Result<std::shared_ptr<AwsCredentialsProvider>> credentials =
      ResolveAwsCredentials(settings, TokenServicesOf(env));
  if (!credentials.ok()) return credentials.status();
  access.credentials = std::move(credentials).value();
  access.endpoint_url =
      endpoint ? *endpoint
      : !aws.Endpoint.empty()
          ? aws.Endpoint
          : S3EndpointFromEnvironment(env.environment ? env.environment : ProcessEnvironment());
  return access;
}

namespace {

Result<std::unique_ptr<S3Client>> MakeS3Client(const Config& config, const S3Access& access,
                                               HttpTransport* transport,
                                               std::function<bool()> abort_if = nullptr) {
  S3ClientOptions client_options;
  client_options.abort_if = std::move(abort_if);
  client_options.region = config.AWSConfig.Region;
  client_options.credentials_provider = access.credentials;
  client_options.endpoint_url = access.endpoint_url;
  client_options.transport = transport;
  client_options.clock = access.env.clock;
  client_options.sleeper = access.env.sleeper;
  return S3Client::Create(std::move(client_options));
}

}  // namespace

void processAws(Config config, const Env& env, const PassOptions& options) {
  // A failure to set up reaches the log through the pass's own line.
  Result<S3Access> access = OpenS3Access(config, env, options.endpoint);
  const Env& pass_env = access.ok() ? access->env : env;
  RunPass(
      config, pass_env, options, S3Traits(config), [&]() -> Result<std::unique_ptr<ObjectStore>> {
        if (!access.ok()) return access.status();
        std::unique_ptr<HttpTransport> transport =
            pass_env.new_transport ? pass_env.new_transport() : nullptr;
        Result<std::unique_ptr<S3Client>> client = MakeS3Client(config, *access, transport.get());
        if (!client.ok()) return client.status();
        return std::unique_ptr<ObjectStore>(std::make_unique<S3Store>(
            std::move(transport), std::move(client).value(), config.AWSConfig.BucketName));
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
  std::unique_ptr<HttpTransport> transport =
      access->env.new_transport ? access->env.new_transport() : nullptr;
  // The service manager starts again a daemon whose store is not there yet
  // only once this proof has ended.
  Result<std::unique_ptr<S3Client>> client =
      MakeS3Client(config, *access, transport.get(),
                   AbortAt(std::chrono::steady_clock::now() + kStartupProofDeadline));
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

}  // namespace kestrel
