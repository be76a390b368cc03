#include "azure.h"

#include "logger.h"
#include "util.h"

namespace kestrel {

// Placeholders until the Azure client lands.
void processAzure(Config) {
  Log().Errorf("Error creating Azure client: {}", "Azure client not built yet");
}

Status validateAzureCredentials(Config) { return Status::Error("Azure client not built yet"); }

}  // namespace kestrel
