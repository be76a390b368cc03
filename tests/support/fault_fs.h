// A file system for tests that break things: the real one underneath, a hook
// that sees every call before it runs and may fail it or cut it short, and a
// record of what a power cut would throw away.
#ifndef KESTREL_TESTS_SUPPORT_FAULT_FS_H_
#define KESTREL_TESTS_SUPPORT_FAULT_FS_H_

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/filesystem.h"
#include "base/status.h"

namespace kestrel::testing {

// One call as the hook sees it.
struct FsCall {
  // "stat", "open", "chown", "rename", "remove", "mkdir", "list" and
  // "sync directory" on the file system; "read", "write", "set mode and
  // owner", "sync" and "close" on an open file.
  std::string_view op;
  // The path the call names (a rename's old name); for a call on an open
  // file, the path it was opened at.
  const std::string& path;
  // For "open": how the file is opened for writing; nullopt for reading.
  std::optional<WriteMode> how = std::nullopt;
  // For "read": the bytes asked for. A hook that lets the read run may lower
  // it, as a short read does.
  size_t size = 0;
  // For a "write" that the hook fails: how many of its bytes still reach the
  // file before the failure, as when a write is cut off part way.
  size_t partial = 0;
};

// Decides a call's fate before it runs: OK lets it run, an error fails it
// with that status without running it.
using FsHook = std::function<Status(FsCall& call)>;

// Fails `op` on `path` (on any path when empty) with the text "injected";
// an "open" only when opened `how` (any way when nullopt).
FsHook FailOn(std::string op, std::string path = "", std::optional<WriteMode> how = std::nullopt);

class FaultInjectingFileSystem : public FileSystemWrapper {
 public:
  explicit FaultInjectingFileSystem(FileSystem& target = PosixFileSystem())
      : FileSystemWrapper(target) {}
  FaultInjectingFileSystem(const FaultInjectingFileSystem&) = delete;
  FaultInjectingFileSystem& operator=(const FaultInjectingFileSystem&) = delete;

  // Replaces the hook; an empty one lets every call run. The hook runs on
  // whichever thread makes the call, without any lock held, so it may block.
  void SetHook(FsHook hook);

  // Throws away what the disk was never told to keep, as a power cut would:
  // data written to a file since its last sync, and files created since
  // their directory's last sync that were not renamed. Follows only files
  // created through this file system. The harshest case is taken for a
  // rename: it reaches the disk whether or not the directory is synced, so
  // the renamed file's data had better be there.
  void PowerLoss();

  Result<FileInfo> Stat(const std::string& path) override;
  Result<std::unique_ptr<SequentialFile>> OpenForReading(const std::string& path) override;
  Result<std::unique_ptr<WritableFile>> OpenForWriting(const std::string& path, WriteMode how,
                                                       mode_t mode) override;
  Status Chown(const std::string& path, uid_t uid, gid_t gid) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Remove(const std::string& path) override;
  Status MakeDirectories(const std::string& path, mode_t mode) override;
  Result<std::vector<DirEntry>> ListDirectory(const std::string& path) override;
  Status SyncDirectory(const std::string& path) override;

 private:
  // What the disk holds of one created file.
  struct Durability {
    std::string path;
    std::string written;  // everything appended
    std::string synced;   // what the last sync made durable
    bool entry_synced = false;
    bool renamed = false;
  };
  class TrackedWritableFile;
  class TrackedSequentialFile;

  Status Check(FsCall& call);
  Status Check(std::string_view op, const std::string& path);

  std::mutex mu_;
  FsHook hook_;                                               // guarded by mu_
  std::map<std::string, std::shared_ptr<Durability>> files_;  // guarded by mu_
};

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_FAULT_FS_H_
