#include "store_kind.h"

#include "aws.h"
#include "azure.h"

namespace kestrel {
namespace {

// What a pass says about each store, S3's and Azure's side by side; an
// empty text logs no line.
struct TraitsText {
  std::string StoreTraits::*field;
  const char* s3;
  const char* azure;
};
const TraitsText kTraitsTexts[] = {
    {&StoreTraits::noun, "object", "blob"},
    {&StoreTraits::kind, "bucket", "container"},
    {&StoreTraits::prefix_key, "aws.prefix", "azure.prefix"},
    {&StoreTraits::client_failed, "Failed to create session: {why}",
     "Error creating Azure client: {why}"},
    {&StoreTraits::listing_failed, "Error listing objects in bucket {store}: {why}",
     "Error listing blobs: {why}"},
    {&StoreTraits::listed, "Pulling list of files modified in the last {interval} minutes", ""},
    {&StoreTraits::nothing_new, "", "No Files found in last duration modified after {checkpoint}"},
    {&StoreTraits::before_download, "processing log file {name}", ""},
    {&StoreTraits::answered, "", "Processing file  {name}"},
    {&StoreTraits::download_failed, "error getting object contents: {why}",
     "Error downloading blob {name}: {why}"},
    {&StoreTraits::receiver_failed, "", "Error while writing to syslog----{why}"},
    {&StoreTraits::not_gzip, "object {name} in bucket {store} is not a readable gzip stream: {why}",
     "the blob looks gzip-compressed but does not decompress: {why}"},
};

StoreTraits TraitsTexts(const char* TraitsText::*column) {
  StoreTraits traits;
  for (const TraitsText& text : kTraitsTexts) traits.*(text.field) = text.*column;
  return traits;
}

StoreTraits S3Traits(const Config& config) {
  StoreTraits traits = TraitsTexts(&TraitsText::s3);
  traits.store = config.AWSConfig.BucketName;
  traits.look_back = kS3LookBack;
  // A directory bucket does not list in name order.
  traits.name_ordered = !traits.store.ends_with(kDirectoryBucketSuffix);
  traits.prefixes = config.AWSConfig.Prefix;
  return traits;
}

StoreTraits AzureTraits(const Config& config) {
  StoreTraits traits = TraitsTexts(&TraitsText::azure);
  traits.store = config.AzureConfig.Container;
  traits.prefixes = config.AzureConfig.Prefix;
  return traits;
}

// The keys among `keys` whose values are empty, in their order.
std::vector<std::string> EmptyOnes(
    std::initializer_list<std::pair<const char*, const std::string&>> keys) {
  std::vector<std::string> empty;
  for (const auto& [key, value] : keys) {
    if (value.empty()) empty.emplace_back(key);
  }
  return empty;
}

constexpr StoreKind kStoreKinds[] = {
    {"aws", "AWS", "Amazon S3",
     [](const Config& config) {
       return EmptyOnes({{"aws.region", config.AWSConfig.Region},
                         {"aws.bucket_name", config.AWSConfig.BucketName}});
     },
     [](const Config& config) {
       return EmptyOnes({{"aws.access_key_id", config.AWSConfig.AccessKey},
                         {"aws.secret_access_key", config.AWSConfig.SecretKey}});
     },
     2, S3Traits, OpenS3Store, validateAwsCredentials, DescribeS3Store},
    {"azure", "azure", "Azure Blob Storage",
     [](const Config& config) {
       return EmptyOnes({{"azure.account_name", config.AzureConfig.AccountName},
                         {"azure.container", config.AzureConfig.Container}});
     },
     [](const Config& config) {
       return EmptyOnes({{"azure.account_key", config.AzureConfig.AccountKey}});
     },
     1, AzureTraits, OpenAzureStore, validateAzureCredentials, DescribeAzureStore},
};

}  // namespace

const StoreKind& S3StoreKind() { return kStoreKinds[0]; }
const StoreKind& AzureStoreKind() { return kStoreKinds[1]; }

const StoreKind* FindStoreKind(std::string_view selected_cloud) {
  for (const StoreKind& kind : kStoreKinds) {
    if (kind.cloud == selected_cloud) return &kind;
  }
  return nullptr;
}

const StoreKind& PassStoreKind(std::string_view selected_cloud) {
  const StoreKind* kind = FindStoreKind(selected_cloud);
  return kind != nullptr ? *kind : AzureStoreKind();
}

void processAws(Config config, const Env& env, const PassOptions& options) {
  RunStorePass(S3StoreKind(), config, env, options);
}

void processAzure(Config config, const Env& env, const PassOptions& options) {
  RunStorePass(AzureStoreKind(), config, env, options);
}

void RunStorePass(const StoreKind& kind, const Config& config, const Env& env,
                  const PassOptions& options) {
  Result<StoreAccess> access = kind.open(config, env, options.endpoint);
  const Env& pass_env = access.ok() ? access->env : env;
  RunPass(config, pass_env, options, kind.traits(config),
          [&]() -> Result<std::unique_ptr<ObjectStore>> {
            if (!access.ok()) return access.status();
            return access->open();
          });
}

}  // namespace kestrel
