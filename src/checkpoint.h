// The checkpoint: the point in time up to which the store counts as forwarded.
#ifndef KESTREL_CHECKPOINT_H_
#define KESTREL_CHECKPOINT_H_

#include <cstdint>
#include <string>

#include "timeutil.h"

namespace kestrel {

struct Checkpoint {
  Time LastReadTime;           // objects modified after this instant are new
  std::string CheckpointFile;  // carried unchanged from load to save
};

// The current time (local zone) less `initialLoadDays` days.
Time constructTimeString(int64_t initialLoadDays, const Clock& clock = SystemClock());

// Reads the checkpoint file; never fails (failures are logged). Without a
// readable file, starts a checkpoint `days` days back from now.
Checkpoint loadCheckpoint(const std::string& filename, int64_t days,
                          const Clock& clock = SystemClock());

// Writes the checkpoint file; failures are logged only.
void saveCheckpoint(const std::string& filename, const Checkpoint& checkpoint);

}  // namespace kestrel

#endif  // KESTREL_CHECKPOINT_H_
