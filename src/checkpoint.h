// The checkpoint: the point in time up to which the store counts as forwarded.
//
// The file holds two YAML entries, `last_read_time` and `checkpoint_file`.
// Loading never fails to its caller: its failures are logged. A save gives
// its failure to the caller, and one that fails leaves the previous file
// whole.
#ifndef KESTREL_CHECKPOINT_H_
#define KESTREL_CHECKPOINT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/filesystem.h"
#include "base/status.h"
#include "base/timeutil.h"

namespace kestrel {

struct Checkpoint {
  Time LastReadTime;           // objects modified after this instant are new
  std::string CheckpointFile;  // carried unchanged from load to save
};

// The current time (local zone) less `initialLoadDays` days. Counts so large
// that the result would leave the years 1 to 9999 are held a day inside them.
Time constructTimeString(int64_t initialLoadDays, const Clock& clock);

// Reads the checkpoint file; never fails (failures are logged). Without a
// file that opens, starts a checkpoint `days` days back from now.
Checkpoint loadCheckpoint(const std::string& filename, int64_t days, const Clock& clock,
                          FileSystem& fs);

// Replaces the checkpoint file crash-safely. The failure goes to the
// caller, so that a pass that saves many times can say it once; its text is
// the whole log message ("Error writing checkpoint file: ...").
Status writeCheckpoint(const std::string& filename, const Checkpoint& checkpoint, FileSystem& fs);

// Moves the file at `path` out of the way, renamed with the UTC time `now`
// (`<path>.20240305T130709Z`, with "-1", "-2", ... appended when that name is
// taken): a first start sets aside the records that belonged to the
// checkpoint it replaces, and keeps them for whoever wants to look. Gives the
// new name, or the empty text when there was no file.
Result<std::string> SetAsideFile(FileSystem& fs, const std::string& path, const Time& now);

// The file's text for a record, and a record from a file's text. Decoding
// stops at the first failure; fields decoded before it keep their values.
Result<std::string> EncodeCheckpoint(const Checkpoint& checkpoint);
Status DecodeCheckpoint(std::string_view text, Checkpoint* checkpoint);

}  // namespace kestrel

#endif  // KESTREL_CHECKPOINT_H_
