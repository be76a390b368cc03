// The file system as the daemon sees it: the checkpoint's crash-safe replace,
// the log file with its backups, and the few reads of whole files.
//
// Logic above this layer never calls the operating system for files itself,
// so tests can wrap the POSIX implementation and fail, cut short, or simulate
// a crash at any chosen call. Error texts name the operation, the path(s) and
// the reason ("rename /a /b: No such file or directory"); a missing path is
// NotFound wherever it shows, every other failure an Error. The POSIX
// implementation is safe to call from several threads; fakes need not be
// unless the code under test calls them from two.
#ifndef KESTREL_BASE_FILESYSTEM_H_
#define KESTREL_BASE_FILESYSTEM_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/fileutil.h"
#include "base/status.h"
#include "base/timeutil.h"

namespace kestrel {

// What a look-up of a path tells.
struct FileInfo {
  bool is_directory = false;
  int64_t size = 0;
  mode_t mode = 0;  // permission bits only (07777)
  uid_t uid = 0;
  gid_t gid = 0;
  Time modified;  // the last change of the contents, in UTC
};

// One entry of a directory listing ("." and ".." are never listed).
struct DirEntry {
  std::string name;
  bool is_directory = false;  // a symbolic link to a directory is not one
};

// How a file is opened for writing.
enum class WriteMode {
  // An existing file; every write goes to its end. Nothing is created.
  kAppendExisting,
  // Created with the given permission bits (less the umask) when missing,
  // emptied when present; an existing file keeps its mode and owner.
  kCreateOrTruncate,
  // A new file with the given permission bits (less the umask), never
  // reached through a symbolic link. Whatever file is at the path is removed
  // first, so a leftover of an earlier attempt does not block.
  kCreateFresh,
};

// A file open for writing. Destroying it closes it without reporting errors.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of `data` unless an error stops it; `*written` counts the
  // bytes that did reach the file either way.
  virtual Status Append(std::string_view data, size_t* written) = 0;
  // Sets permission bits (chmod); changes owner and group (chown) when the
  // process is allowed to, and silently keeps them otherwise.
  virtual Status SetModeAndOwner(mode_t mode, uid_t uid, gid_t gid) = 0;
  // Flushes the contents to stable storage.
  virtual Status Sync() = 0;
  virtual Status Close() = 0;
};

// A file open for reading from its start. Destroying it closes it.
class SequentialFile {
 public:
  virtual ~SequentialFile() = default;
  // Reads up to `size` bytes into `buffer`; 0 at the end of the file.
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;
  virtual Status Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Follows symbolic links.
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  virtual Result<std::unique_ptr<SequentialFile>> OpenForReading(const std::string& path) = 0;
  // `mode` is used only when the file is created.
  virtual Result<std::unique_ptr<WritableFile>> OpenForWriting(const std::string& path,
                                                               WriteMode how, mode_t mode) = 0;
  // Changes owner and group; unlike SetModeAndOwner a refusal is an error.
  virtual Status Chown(const std::string& path, uid_t uid, gid_t gid) = 0;
  // Atomically replaces `to` with `from`.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  virtual Status Remove(const std::string& path) = 0;
  // Creates `path` and any missing parents with `mode`; an existing
  // directory is fine.
  virtual Status MakeDirectories(const std::string& path, mode_t mode) = 0;
  virtual Result<std::vector<DirEntry>> ListDirectory(const std::string& path) = 0;
  // Makes the directory's entries (creations, renames) durable.
  virtual Status SyncDirectory(const std::string& path) = 0;
};

// The operating system's files. Never destroyed: the log file's cleaning
// worker may still use it while the process tears its statics down.
FileSystem& PosixFileSystem();

// Forwards every call to another file system; a test fake derives from it and
// overrides only the calls it wants to break.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem& target) : target_(target) {}

  Result<FileInfo> Stat(const std::string& path) override { return target_.Stat(path); }
  Result<std::unique_ptr<SequentialFile>> OpenForReading(const std::string& path) override {
    return target_.OpenForReading(path);
  }
  Result<std::unique_ptr<WritableFile>> OpenForWriting(const std::string& path, WriteMode how,
                                                       mode_t mode) override {
    return target_.OpenForWriting(path, how, mode);
  }
  Status Chown(const std::string& path, uid_t uid, gid_t gid) override {
    return target_.Chown(path, uid, gid);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    return target_.Rename(from, to);
  }
  Status Remove(const std::string& path) override { return target_.Remove(path); }
  Status MakeDirectories(const std::string& path, mode_t mode) override {
    return target_.MakeDirectories(path, mode);
  }
  Result<std::vector<DirEntry>> ListDirectory(const std::string& path) override {
    return target_.ListDirectory(path);
  }
  Status SyncDirectory(const std::string& path) override { return target_.SyncDirectory(path); }

 protected:
  FileSystem& target() { return target_; }

 private:
  FileSystem& target_;
};

// The outcome of reading a whole file. A read that fails part way keeps the
// bytes that came before the failure: a caller may still make use of them.
struct ReadResult {
  bool opened = false;  // the open succeeded
  std::string data;     // the bytes read, also those before a read error
  Status status;        // the open's or the read's failure
};

// Reads the file at `path` from start to end.
ReadResult ReadWholeFile(FileSystem& fs, const std::string& path);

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

#endif  // KESTREL_BASE_FILESYSTEM_H_
