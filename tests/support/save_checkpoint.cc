/*
 * Saves a checkpoint with writeCheckpoint and reports a failure only as an error log line.
 */
#include "support/save_checkpoint.h"

#include "base/logger.h"

namespace kestrel::testing {

void saveCheckpoint(const std::string& filename, const Checkpoint& checkpoint, FileSystem& fs) {
  Status s = writeCheckpoint(filename, checkpoint, fs);
  if (!s.ok()) Log().Errorf("{}", s);
}

}  // namespace kestrel::testing
