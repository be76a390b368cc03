#include "aws.h"

#include "logger.h"

namespace kestrel {

// Placeholder until the S3 client lands.
void processAws(Config) { Log().Errorf("Failed to create session: {}", "S3 client not built yet"); }

}  // namespace kestrel
