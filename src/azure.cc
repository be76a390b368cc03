#include "azure.h"

#include <memory>
#include <utility>

#include "util.h"

namespace kestrel {
namespace {

// A container through the Azure client, which lists over a connection of
// its own.
class AzureStore : public ObjectStore {
 public:
  AzureStore(std::unique_ptr<HttpTransport> transport, std::unique_ptr<AzureBlobClient> client,
             std::string container)
      : transport_(std::move(transport)),
        client_(std::move(client)),
        container_(std::move(container)) {}

  Result<ListedPage> ListPage(const std::string& prefix, const std::string& marker) override {
    return client_->ListBlobs(container_, marker, prefix);
  }
  Status Fetch(const ObjectVersion& blob, BodySink& sink,
               const StreamingGetOptions& options) override {
    return client_->GetBlobStreaming(container_, blob.name, sink, options);
  }

 private:
  std::unique_ptr<HttpTransport> transport_;  // the client's; declared first, so it goes last
  std::unique_ptr<AzureBlobClient> client_;
  const std::string container_;
};

StoreTraits AzureTraits(const Config& config) {
  StoreTraits traits;
  traits.noun = "blob";
  traits.kind = "container";
  traits.store = config.AzureConfig.Container;
  traits.prefixes = config.AzureConfig.Prefix;
  traits.prefix_key = "azure.prefix";
  traits.client_failed = "Error creating Azure client: {why}";
  traits.listing_failed = "Error listing blobs: {why}";
  traits.nothing_new = "No Files found in last duration modified after {checkpoint}";
  traits.answered = "Processing file  {name}";
  traits.download_failed = "Error downloading blob {name}: {why}";
  traits.receiver_failed = "Error while writing to syslog----{why}";
  traits.not_gzip = "the blob looks gzip-compressed but does not decompress: {why}";
  return traits;
}

}  // namespace

void processAzure(Config config) { processAzure(std::move(config), Env::Default()); }

void processAzure(Config config, const Env& env, const PassOptions& options) {
  RunPass(config, env, options, AzureTraits(config), [&]() -> Result<std::unique_ptr<ObjectStore>> {
    std::unique_ptr<HttpTransport> transport = env.new_transport ? env.new_transport() : nullptr;
    AzureClientOptions client_options;
    client_options.endpoint = options.endpoint.value_or(config.AzureConfig.Endpoint);
    client_options.transport = transport.get();
    client_options.sleeper = env.sleeper;
    client_options.clock = env.clock;
    Result<std::unique_ptr<AzureBlobClient>> client = AzureBlobClient::Create(
        config.AzureConfig.AccountName, config.AzureConfig.AccountKey, client_options);
    if (!client.ok()) return client.status();
    return std::unique_ptr<ObjectStore>(std::make_unique<AzureStore>(
        std::move(transport), std::move(client).value(), config.AzureConfig.Container));
  });
}

Status validateAzureCredentials(Config config) {
  return validateAzureCredentials(std::move(config), AzureClientOptions());
}

Status validateAzureCredentials(Config config, const AzureClientOptions& options) {
  Result<std::unique_ptr<AzureBlobClient>> client = AzureBlobClient::Create(
      config.AzureConfig.AccountName, config.AzureConfig.AccountKey, options);
  if (!client.ok()) return client.status();
  Result<ListedPage> page = (*client)->ListBlobs(config.AzureConfig.Container);
  return page.ok() ? Status::OK() : page.status();
}

}  // namespace kestrel
