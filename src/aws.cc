#include "aws.h"

#include <memory>
#include <utility>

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
    return client_->GetObjectStreaming(bucket_, object.name, sink, options);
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

void processAws(Config config, const Env& env, const PassOptions& options) {
  RunPass(config, env, options, S3Traits(config), [&]() -> Result<std::unique_ptr<ObjectStore>> {
    std::unique_ptr<HttpTransport> transport = env.new_transport ? env.new_transport() : nullptr;
    S3ClientOptions client_options;
    client_options.region = config.AWSConfig.Region;
    client_options.credentials = {config.AWSConfig.AccessKey, config.AWSConfig.SecretKey};
    client_options.endpoint_url = options.endpoint ? *options.endpoint
                                  : !config.AWSConfig.Endpoint.empty()
                                      ? config.AWSConfig.Endpoint
                                      : S3EndpointFromEnvironment();
    client_options.transport = transport.get();
    client_options.clock = env.clock;
    client_options.sleeper = env.sleeper;
    Result<std::unique_ptr<S3Client>> client = S3Client::Create(std::move(client_options));
    if (!client.ok()) return client.status();
    return std::unique_ptr<ObjectStore>(std::make_unique<S3Store>(
        std::move(transport), std::move(client).value(), config.AWSConfig.BucketName));
  });
}

}  // namespace kestrel
