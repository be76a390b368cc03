// One polling pass over an Azure Blob Storage container.
#ifndef KESTREL_AZURE_H_
#define KESTREL_AZURE_H_

#include "config.h"

namespace kestrel {

void processAzure(Config config);

}  // namespace kestrel

#endif  // KESTREL_AZURE_H_
