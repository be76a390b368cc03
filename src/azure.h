// One polling pass over an Azure Blob Storage container: the pass of pass.h
// over the Azure client.
#ifndef KESTREL_AZURE_H_
#define KESTREL_AZURE_H_

#include "base/status.h"
#include "config.h"
#include "env.h"
#include "pass.h"
#include "store/azure_client.h"

namespace kestrel {

// Runs one pass in the real process's environment.
void processAzure(Config config);
void processAzure(Config config, const Env& env, const PassOptions& options = {});

// The credential proof with injected client options (see util.h for the
// production form): one listing request.
Status validateAzureCredentials(Config config, const AzureClientOptions& options);

}  // namespace kestrel

#endif  // KESTREL_AZURE_H_
