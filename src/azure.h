// One polling pass over an Azure Blob Storage container.
//
// The pass lists the whole container (every page), selects the blobs
// modified after the checkpoint time, and forwards them oldest first. The
// checkpoint advances only past whole groups of blobs with the same
// last-modified time, and only up to the first failure; blobs modified in the
// last two seconds before the service's own clock are left for the next pass,
// since more blobs of that second may still arrive.
#ifndef KESTREL_AZURE_H_
#define KESTREL_AZURE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "azure_client.h"
#include "checkpoint.h"
#include "config.h"
#include "http.h"
#include "status.h"
#include "timeutil.h"

namespace kestrel {

// One blob selected for forwarding.
struct BlobInfo {
  std::string Name;
  Time LastModified;
};

// The selected list seen as a sortable sequence, oldest first.
class ByLastModified {
 public:
  explicit ByLastModified(std::vector<BlobInfo>* blobs) : blobs_(blobs) {}
  size_t Len() const { return blobs_->size(); }
  bool Less(size_t i, size_t j) const { return Before((*blobs_)[i], (*blobs_)[j]); }
  void Swap(size_t i, size_t j);
  // Sorts ascending by last-modified instant; equal times keep listing order.
  void Sort();
  static bool Before(const BlobInfo& a, const BlobInfo& b) {
    return a.LastModified < b.LastModified;
  }

 private:
  std::vector<BlobInfo>* blobs_;  // not owned
};

// The pass's reference to its container.
struct AzureContainer {
  AzureBlobClient* client;  // not owned
  std::string name;
};

// What the pass reaches the outside world through; tests replace the root,
// the clock and the HTTP layer.
struct AzurePassOptions {
  std::string root = kInstallRoot;      // the checkpoint path is root + checkpoint_file
  const Clock* clock = &SystemClock();  // not owned
  AzureClientOptions client;            // endpoint, transport, sleeper
};

// Runs one pass with the daemon's fixed paths and the real clock and network.
void processAzure(Config config);
void processAzure(Config config, const AzurePassOptions& options);

// Logs "Processing file  <name>" and forwards the content's records; a
// failure to reach the receiver is logged (at info) and returned.
Status processContent(const std::string& blobName, std::string_view content, const Config& config);

// The blob's whole content; content stored gzip-compressed (it begins with
// the gzip magic) is decompressed. A blob that no longer exists gives
// NotFound.
Result<std::string> downloadBlob(const AzureContainer& container, const std::string& blobName);

// The credential proof with injected client options (see util.h for the
// production form).
Status validateAzureCredentials(Config config, const AzureClientOptions& options);

}  // namespace kestrel

#endif  // KESTREL_AZURE_H_
