#include "azure.h"

#include <memory>
#include <utility>

#include "client_store.h"

namespace kestrel {

Result<AzureAccess> OpenAzureAccess(const Config& config, const Env& env,
                                    const std::optional<std::string>& endpoint) {
  const AzureConfig& azure = config.AzureConfig;
  const AzureCredentialSettings settings{azure.AccountKey,   azure.SasToken,
                                         azure.TenantId,     azure.ClientId,
                                         azure.ClientSecret, azure.ClientCertificateFile};
  return MakeCloudAccess(env, azure.CAFile,
                         ResolveAzureAuthorization(settings, TokenServicesOf(env)),
                         endpoint ? *endpoint : azure.Endpoint);
}

namespace {

// `proof`: the start-up proof's client, which ends within a minute and says
// why it waits.
Result<std::unique_ptr<AzureBlobClient>> MakeAzureClient(const Config& config,
                                                         const AzureAccess& access,
                                                         HttpTransport* transport,
                                                         bool proof = false) {
  AzureClientOptions client_options;
  if (proof) {
    client_options.retry_policy = AzureStartupRetryPolicy();
    client_options.abort_if =
        AbortAt(std::chrono::steady_clock::now() + kStartupProofDeadline, access.env.stop);
    client_options.retry_policy->on_retry = StartupRetryLogger();
  }
  client_options.endpoint = access.endpoint;
  client_options.transport = transport;
  client_options.sleeper = access.env.sleeper;
  client_options.clock = access.env.clock;
  client_options.stop = access.env.stop;
  return AzureBlobClient::Create(config.AzureConfig.AccountName, access.credentials,
                                 client_options);
}

}  // namespace

Result<StoreAccess> OpenAzureStore(const Config& config, const Env& env,
                                   const std::optional<std::string>& endpoint) {
  const auto make_client = [config](const AzureAccess& access, HttpTransport* transport) {
    return MakeAzureClient(config, access, transport);
  };
  return OpenClientStore<AzureBlobClient, &AzureBlobClient::ListBlobs,
                         &AzureBlobClient::downloadBlob>(OpenAzureAccess(config, env, endpoint),
                                                         config.AzureConfig.Container, make_client);
}

Status validateAzureCredentials(Config config, const Env& env, bool* no_source) {
  *no_source = false;
  Result<AzureAccess> access = OpenAzureAccess(config, env);
  if (!access.ok()) return access.status();
  const AzureConfig& azure = config.AzureConfig;
  std::unique_ptr<HttpTransport> transport = NewTransport(access->env);
  Result<std::unique_ptr<AzureBlobClient>> client =
      MakeAzureClient(config, *access, transport.get(), /*proof=*/true);
  if (!client.ok()) return client.status();
  if (access->credentials.tokens) {
    Result<std::string> token = access->credentials.tokens->Token();
    if (!token.ok()) {
      // Nothing configured and no managed identity endpoint answering.
      *no_source = access->credentials.source == kAzureSourceManagedIdentity &&
                   azure.ClientId.empty() && token.status().IsUnavailable();
      return token.status();
    }
  }
  Result<ListedPage> page = (*client)->ListBlobs(azure.Container);
  return page.ok() ? Status::OK() : page.status();
}

Result<StoreDescription> DescribeAzureStore(const Config& config, const Env& env) {
  Result<AzureAccess> access = OpenAzureAccess(config, env);
  if (!access.ok()) return access.status();
  std::unique_ptr<HttpTransport> transport = NewTransport(access->env);
  Result<std::unique_ptr<AzureBlobClient>> client =
      MakeAzureClient(config, *access, transport.get());
  if (!client.ok()) return client.status();
  return StoreDescription{(*client)->endpoint(), access->credentials.origin};
}

}  // namespace kestrel
