// One polling pass over an Azure Blob Storage container.
//
// The pass lists the whole container page by page, selects the blobs
// modified after the checkpoint time, and forwards them oldest first by the
// order and save rules that both stores share (pass.h).
#ifndef KESTREL_AZURE_H_
#define KESTREL_AZURE_H_

#include <string>
#include <string_view>

#include "base/status.h"
#include "config.h"
#include "pass.h"
#include "store/azure_client.h"

namespace kestrel {

// The pass's reference to its container.
struct AzureContainer {
  AzureBlobClient* client;  // not owned
  std::string name;
};

// Runs one pass with the daemon's fixed paths and the real clock and network.
void processAzure(Config config);
void processAzure(Config config, const PassOptions& options);

// Logs "Processing file  <name>" and forwards the records of the blob as
// they arrive; a failure to reach the receiver is logged (at info) and
// returned. A failure of the download on the way is logged as such (unless
// Permanent: the pass names those), not as one of the receiver. `receiver`
// carries what the pass learnt of the receiver from file to file.
Status processRecords(const std::string& blobName, RecordSource* records, const Config& config,
                      const PassOptions& options = {}, ReceiverPassState* receiver = nullptr);

// The credential proof with injected client options (see util.h for the
// production form).
Status validateAzureCredentials(Config config, const AzureClientOptions& options);

}  // namespace kestrel

#endif  // KESTREL_AZURE_H_
