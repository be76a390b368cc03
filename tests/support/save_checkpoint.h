// A checkpoint saved as a pass saves it: writeCheckpoint, with its failure
// logged as the pass logs it, for tests that look at the file and the log.
#ifndef KESTREL_TESTS_SUPPORT_SAVE_CHECKPOINT_H_
#define KESTREL_TESTS_SUPPORT_SAVE_CHECKPOINT_H_

#include <string>

#include "base/filesystem.h"
#include "checkpoint.h"

namespace kestrel::testing {

// Replaces the checkpoint file crash-safely; a failure is logged only, at
// error level, with writeCheckpoint's text.
void saveCheckpoint(const std::string& filename, const Checkpoint& checkpoint,
                    FileSystem& fs = PosixFileSystem());

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_SAVE_CHECKPOINT_H_
