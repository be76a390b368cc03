#include "azure.h"

#include <memory>
#include <utility>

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
    return client_->downloadBlob(container_, blob.name, sink, options);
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

Result<AzureAccess> OpenAzureAccess(const Config& config, const Env& env,
                                    const std::optional<std::string>& endpoint) {
  const AzureConfig& azure = config.AzureConfig;
  AzureAccess access;
  Result<Env> trusted = WithStoreCaFile(env, azure.CAFile);
  if (!trusted.ok()) return trusted.status();
  access.env = std::move(trusted).value();
  const AzureCredentialSettings settings{azure.AccountKey,   azure.SasToken,
                                         azure.TenantId,     azure.ClientId,
                                         azure.ClientSecret, azure.ClientCertificateFile};
  Result<AzureAuthorization> authorization =
      ResolveAzureAuthorization(settings, TokenServicesOf(env));
  if (!authorization.ok()) return authorization.status();
  access.authorization = std::move(authorization).value();
  access.endpoint = endpoint ? *endpoint : azure.Endpoint;
  return access;
}

namespace {

// `proof`: the start-up proof's client, which ends within a minute.
Result<std::unique_ptr<AzureBlobClient>> MakeAzureClient(const Config& config,
                                                         const AzureAccess& access,
                                                         HttpTransport* transport,
                                                         bool proof = false) {
  AzureClientOptions client_options;
  if (proof) {
    client_options.retry_policy = AzureStartupRetryPolicy();
    client_options.abort_if = AbortAt(std::chrono::steady_clock::now() + kStartupProofDeadline);
  }
  client_options.endpoint = access.endpoint;
  client_options.transport = transport;
  client_options.sleeper = access.env.sleeper;
  client_options.clock = access.env.clock;
  return AzureBlobClient::Create(config.AzureConfig.AccountName, access.authorization,
                                 client_options);
}

}  // namespace

void processAzure(Config config, const Env& env, const PassOptions& options) {
  // A failure to set up reaches the log through the pass's own line.
  Result<AzureAccess> access = OpenAzureAccess(config, env, options.endpoint);
  const Env& pass_env = access.ok() ? access->env : env;
  RunPass(config, pass_env, options, AzureTraits(config),
          [&]() -> Result<std::unique_ptr<ObjectStore>> {
            if (!access.ok()) return access.status();
            std::unique_ptr<HttpTransport> transport =
                pass_env.new_transport ? pass_env.new_transport() : nullptr;
            Result<std::unique_ptr<AzureBlobClient>> client =
                MakeAzureClient(config, *access, transport.get());
            if (!client.ok()) return client.status();
            return std::unique_ptr<ObjectStore>(std::make_unique<AzureStore>(
                std::move(transport), std::move(client).value(), config.AzureConfig.Container));
          });
}

Status validateAzureCredentials(Config config, const Env& env, bool* no_source) {
  *no_source = false;
  Result<AzureAccess> access = OpenAzureAccess(config, env);
  if (!access.ok()) return access.status();
  const AzureConfig& azure = config.AzureConfig;
  std::unique_ptr<HttpTransport> transport =
      access->env.new_transport ? access->env.new_transport() : nullptr;
  Result<std::unique_ptr<AzureBlobClient>> client =
      MakeAzureClient(config, *access, transport.get(), /*proof=*/true);
  if (!client.ok()) return client.status();
  if (access->authorization.tokens) {
    Result<std::string> token = access->authorization.tokens->Token();
    if (!token.ok()) {
      // Nothing configured and no managed identity endpoint answering.
      *no_source = access->authorization.source == kAzureSourceManagedIdentity &&
                   azure.ClientId.empty() && token.status().IsUnavailable();
      return token.status();
    }
  }
  Result<ListedPage> page = (*client)->ListBlobs(azure.Container);
  return page.ok() ? Status::OK() : page.status();
}

Status validateAzureCredentials(Config config, const AzureClientOptions& options) {
  Result<std::unique_ptr<AzureBlobClient>> client = AzureBlobClient::Create(
      config.AzureConfig.AccountName, config.AzureConfig.AccountKey, options);
  if (!client.ok()) return client.status();
  Result<ListedPage> page = (*client)->ListBlobs(config.AzureConfig.Container);
  return page.ok() ? Status::OK() : page.status();
}

}  // namespace kestrel
