#include "azure.h"

#include <algorithm>
#include <utility>

#include "checkpoint.h"
#include "gzip.h"
#include "logger.h"
#include "syslog.h"
#include "util.h"

namespace kestrel {
namespace {

// Blobs whose last-modified time is this close to the service's clock at the
// listing are left for the next pass: the service states whole seconds, and
// a blob committed after the listing can carry the same second as the last
// blob listed.
constexpr int64_t kSettleNanos = 2'000'000'000;

}  // namespace

void ByLastModified::Swap(size_t i, size_t j) { std::swap((*blobs_)[i], (*blobs_)[j]); }

void ByLastModified::Sort() { std::stable_sort(blobs_->begin(), blobs_->end(), &Before); }

Status processContent(const std::string& blobName, std::string_view content, const Config& config) {
  Log().Infof("Processing file  {}", blobName);
  Status sent = sendSyslogMessage(config.SyslogConfig, blobName, content);
  if (!sent.ok()) Log().Infof("Error while writing to syslog----{}", sent);
  return sent;
}

Result<std::string> downloadBlob(const AzureContainer& container, const std::string& blobName) {
  Result<std::string> content = container.client->GetBlob(container.name, blobName);
  if (!content.ok() || !HasGzipMagic(*content)) return content;
  // Log files are often stored gzipped without a content encoding.
  Result<std::string> plain = Gunzip(*content);
  if (!plain.ok()) {
    return Status::Error(
        fmt::format("the blob looks gzip-compressed but does not decompress: {}", plain.status()));
  }
  return plain;
}

void processAzure(Config config) { processAzure(std::move(config), AzurePassOptions()); }

void processAzure(Config config, const AzurePassOptions& options) {
  const int64_t days = ParseDecimal(config.InitialLoadDays).value_or(0);
  const std::string checkpoint_path = options.root + config.CheckpointFile;
  Checkpoint checkpoint = loadCheckpoint(checkpoint_path, days, *options.clock);

  Result<std::unique_ptr<AzureBlobClient>> client = AzureBlobClient::Create(
      config.AzureConfig.AccountName, config.AzureConfig.AccountKey, options.client);
  if (!client.ok()) {
    Log().Errorf("Error creating Azure client: {}", client.status());
    return;
  }
  const AzureContainer container{client->get(), config.AzureConfig.Container};

  // Select while paging, so only the new blobs are held, never the listing.
  std::vector<BlobInfo> selected;
  std::optional<Time> settle_limit;
  std::string marker;
  do {
    Result<BlobPage> page = container.client->ListBlobs(container.name, marker);
    if (!page.ok()) {
      Log().Errorf("Error listing blobs: {}", page.status());
      return;
    }
    if (!settle_limit) {
      // The first answer's clock: blobs committed while later pages are read
      // carry later times and are held back by this limit as well.
      const Time service_now = page->date.value_or(options.clock->Now());
      settle_limit = service_now.AddNanos(-kSettleNanos);
    }
    for (ListedBlob& blob : page->blobs) {
      if (blob.LastModified > checkpoint.LastReadTime && blob.LastModified <= *settle_limit) {
        selected.push_back(BlobInfo{std::move(blob.Name), blob.LastModified});
      }
    }
    marker = std::move(page->next_marker);
  } while (!marker.empty());

  if (selected.empty()) {
    Log().Infof("No Files found in last duration modified after {}",
                FormatRFC3339(checkpoint.LastReadTime));
    // The loaded time stays: the host's clock is no measure of what the
    // service has committed.
    saveCheckpoint(checkpoint_path, checkpoint);
    return;
  }

  ByLastModified(&selected).Sort();
  for (size_t i = 0; i < selected.size(); ++i) {
    const BlobInfo& blob = selected[i];
    {
      Result<std::string> content = downloadBlob(container, blob.Name);
      if (!content.ok()) {
        Log().Errorf("Error downloading blob {}: {}", blob.Name, content.status());
        // A blob deleted since the listing has nothing left to forward.
        if (!content.status().IsNotFound()) return;
      } else if (!processContent(blob.Name, *content, config).ok()) {
        return;
      }
    }  // the content is released before the next download
    // The checkpoint passes a time only once every blob of that time is done:
    // selection is strictly after it.
    const bool last_of_its_time =
        i + 1 == selected.size() || selected[i + 1].LastModified != blob.LastModified;
    if (last_of_its_time) {
      checkpoint.LastReadTime = blob.LastModified.InUTC();
      saveCheckpoint(checkpoint_path, checkpoint);
    }
  }
}

Status validateAzureCredentials(Config config) {
  return validateAzureCredentials(std::move(config), AzureClientOptions());
}

Status validateAzureCredentials(Config config, const AzureClientOptions& options) {
  Result<std::unique_ptr<AzureBlobClient>> client = AzureBlobClient::Create(
      config.AzureConfig.AccountName, config.AzureConfig.AccountKey, options);
  if (!client.ok()) return client.status();
  Result<BlobPage> page = (*client)->ListBlobs(config.AzureConfig.Container);
  return page.ok() ? Status::OK() : page.status();
}

}  // namespace kestrel
