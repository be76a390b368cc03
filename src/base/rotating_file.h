// The log file writer: appends lines to one file, rotates it by size and
// keeps a few compressed, time-stamped backups beside it.
//
// Write() is serialised by the writer's own lock. The file is opened lazily at
// the first write: an existing file is appended to, a missing one is created
// (directory 0755, file 0600). Before a write that would take the file past
// the size limit the file is renamed to
// <dir>/<stem>-<UTC yyyy-mm-ddThh-mm-ss.mmm><ext> and a new file with the old
// file's mode and owner is started. Deleting surplus or expired backups and
// gzipping the rest happens on one background cleaning thread fed by a
// one-slot request queue, so a write never waits for it.
#ifndef KESTREL_BASE_ROTATING_FILE_H_
#define KESTREL_BASE_ROTATING_FILE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/filesystem.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/timeutil.h"

namespace kestrel {

// 10 MiB.
inline constexpr int64_t kMaxLogFileSize = 10 * 1024 * 1024;

struct RotatingFileOptions {
  int64_t max_size = kMaxLogFileSize;
  // Distinct backups kept (a backup and its .gz form count once).
  int max_backups = 3;
  // Backups whose name time is older than this are deleted.
  std::chrono::nanoseconds max_age = std::chrono::hours(24);
  // Names backups (in UTC) and ages them. Must outlive the writer.
  const Clock* clock = &SystemClock();
  // Called from the writer and from the cleaning worker, so it must be safe
  // to call from two threads. Must outlive the writer.
  FileSystem* fs = &PosixFileSystem();
};

// Splits `file_name` ("kestrel-relay.log") into the backup prefix
// ("kestrel-relay-") and extension (".log").
void BackupNameParts(std::string_view file_name, std::string* prefix, std::string* ext);
// "<prefix>2024-03-05T13-07-09.123<ext>" for `time` taken in UTC; the fraction
// beyond milliseconds is cut.
std::string BackupName(std::string_view prefix, std::string_view ext, const Time& time);
// Reads the time stamp of a backup name (either form); false when `name` is
// no backup of this prefix and extension.
bool ParseBackupName(std::string_view name, std::string_view prefix, std::string_view ext,
                     Time* time, bool* compressed);

// Writes `source` (whole) into `target` as a gzip stream: default level, no
// name, comment or extra field, modification time 0, OS byte 255. The target
// gets the source's mode and owner; on a failure while writing it is deleted
// again. The source is deleted last, only when everything else succeeded.
Status CompressBackup(FileSystem& fs, const std::string& source, const std::string& target);

class RotatingFile : public LogSink {
 public:
  // Production settings for `path`. Opens nothing until the first write.
  explicit RotatingFile(std::string path);
  RotatingFile(std::string path, RotatingFileOptions options);
  // Stops the cleaning worker after its current pass (a pending request is
  // dropped) and closes the file.
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends one whole line, rotating first when it would not fit.
  Status Write(std::string_view line) override;

  // Blocks until no cleaning request is pending or running. For tests and
  // benchmarks; the daemon never waits for the worker.
  void WaitForCleaning();

 private:
  Status FirstOpening(size_t pending) REQUIRES(mu_);
  Status Rotate() REQUIRES(mu_);
  Status StartNewFile() REQUIRES(mu_);
  void PostCleaning() REQUIRES(mu_);
  void CleaningLoop();
  // One cleaning pass; `now` is the time the request was posted.
  Status CleanBackups(const Time& now);

  const std::string path_;
  const RotatingFileOptions options_;
  std::string dir_;
  std::string prefix_;
  std::string ext_;

  Mutex mu_;
  std::unique_ptr<WritableFile> file_ GUARDED_BY(mu_);  // null until opened
  int64_t size_ GUARDED_BY(mu_) = 0;

  Mutex queue_mu_;
  std::condition_variable request_cv_;  // a request or stop_
  std::condition_variable idle_cv_;     // a pass ended
  bool pending_ GUARDED_BY(queue_mu_) = false;
  Time request_time_ GUARDED_BY(queue_mu_);
  bool running_ GUARDED_BY(queue_mu_) = false;
  bool stop_ GUARDED_BY(queue_mu_) = false;
  // Started by the first request, under mu_; joined by the destructor, when
  // no writer is left.
  std::thread worker_;
};

}  // namespace kestrel

#endif  // KESTREL_BASE_ROTATING_FILE_H_
