// The file-system steps that a crash-safe file replacement needs.
//
// Logic above this layer never calls the operating system for files itself, so
// tests can wrap the POSIX implementation and fail, or simulate a crash, at
// any chosen step. Implementations are not required to be thread-safe.
#ifndef KESTREL_FILESYSTEM_H_
#define KESTREL_FILESYSTEM_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "fileutil.h"
#include "status.h"

namespace kestrel {

// A file open for writing. Destroying it closes it without reporting errors.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Status Append(std::string_view data) = 0;
  // Sets permission bits (chmod); changes owner and group (chown) when the
  // process is allowed to, and silently keeps them otherwise.
  virtual Status SetModeAndOwner(mode_t mode, uid_t uid, gid_t gid) = 0;
  // Flushes the contents to stable storage.
  virtual Status Sync() = 0;
  virtual Status Close() = 0;
};

// What Stat learns about a path.
// The outcome of reading a whole file.
struct ReadResult {
  bool opened = false;  // the open succeeded
  std::string data;     // the bytes read, also those before a read error
  Status status;        // the open's or the read's failure
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual ReadResult ReadFile(const std::string& path) = 0;
  // Fails with NotFound when nothing exists at `path`. Follows symbolic links.
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // Creates a new file that did not exist (permission bits 0644 less the
  // umask), never following a symbolic link. An existing file at `path` is
  // removed first, so a leftover of an earlier attempt does not block.
  virtual Result<std::unique_ptr<WritableFile>> CreateFile(const std::string& path) = 0;
  // Atomically replaces `to` with `from`.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  virtual Status Remove(const std::string& path) = 0;
  // Makes the directory's entries (creations, renames) durable.
  virtual Status SyncDirectory(const std::string& path) = 0;
};

// The operating system's files. Lives for the whole process.
FileSystem& PosixFileSystem();

// Forwards every call to another file system; a test fake derives from it and
// overrides only the calls it wants to break.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem& target) : target_(target) {}
  ReadResult ReadFile(const std::string& path) override { return target_.ReadFile(path); }
  Result<FileInfo> Stat(const std::string& path) override { return target_.Stat(path); }
  Result<std::unique_ptr<WritableFile>> CreateFile(const std::string& path) override {
    return target_.CreateFile(path);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    return target_.Rename(from, to);
  }
  Status Remove(const std::string& path) override { return target_.Remove(path); }
  Status SyncDirectory(const std::string& path) override { return target_.SyncDirectory(path); }

 protected:
  FileSystem& target() { return target_; }

 private:
  FileSystem& target_;
};

// Replaces the file at `path` with `data` so that a crash at any moment leaves
// either the old or the new contents, never a mix: the data goes to a
// temporary file beside `path` (the name with ".tmp" appended), is flushed to
// disk and renamed over `path`, and the directory is synced. A new file gets
// 0644 less the umask; an existing one keeps its permission bits and, where
// the process may set them, its owner and group. After a failure before the
// rename the old file is untouched and the temporary file is removed.
Status ReplaceFileDurably(FileSystem& fs, const std::string& path, std::string_view data);

// The directory part of `path` ("." when it has none, "/" for the root).
std::string DirectoryOf(const std::string& path);

}  // namespace kestrel

#endif  // KESTREL_FILESYSTEM_H_
