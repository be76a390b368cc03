/*
 * Implements FileSystem on POSIX calls and builds the crash-safe replacement on top of it.
 * PosixFs's CreateFile hands out PosixWritableFile objects. ReplaceFileDurably drives them in a
 * fixed order: stat the target, create the temporary file, copy its mode and owner, append, fsync,
 * close, rename, then fsync the directory. Every step goes through the FileSystem interface, so a
 * wrapper can fail any one of them. PosixFileSystem returns a single function-static instance
 * shared by the process.
 */
#include "filesystem.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileutil.h"

namespace kestrel {
namespace {

class PosixWritableFile : public WritableFile {
 public:
  PosixWritableFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Status Append(std::string_view data) override {
    while (!data.empty()) {
      // write may accept only part of the buffer; the loop drops what was written and retries
      // after EINTR until nothing is left.
      const ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoStatus("write", path_, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Status::OK();
  }

  // EPERM from fchown is ignored, so an unprivileged process keeps the current owner and still
  // sets the mode; any other chown error returns before chmod runs.
  Status SetModeAndOwner(mode_t mode, uid_t uid, gid_t gid) override {
    // Owner first: chown may clear the set-user-ID and set-group-ID bits.
    if (::fchown(fd_.get(), uid, gid) != 0 && errno != EPERM) {
      return ErrnoStatus("chown", path_, errno);
    }
    if (::fchmod(fd_.get(), mode) != 0) return ErrnoStatus("chmod", path_, errno);
    return Status::OK();
  }

  Status Sync() override {
    if (::fsync(fd_.get()) != 0) return ErrnoStatus("sync", path_, errno);
    return Status::OK();
  }

  Status Close() override {
    if (!fd_.valid()) return Status::OK();
    // The descriptor is released before close, so even a failed close leaves nothing for the
    // destructor, and a second Close returns OK.
    if (::close(fd_.Release()) != 0) return ErrnoStatus("close", path_, errno);
    return Status::OK();
  }

 private:
  UniqueFd fd_;
  std::string path_;
};

class PosixFs : public FileSystem {
 public:
  ReadResult ReadFile(const std::string& path) override {
    // A failed open sets only status and leaves opened false, so callers can tell a failed open
    // from a failed read; bytes read before a read error stay in data.
    ReadResult result;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      result.status = ErrnoStatus("open", path, errno);
      return result;
    }
    result.opened = true;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
      if (n < 0) {
        if (errno == EINTR) continue;
        result.status = ErrnoStatus("read", path, errno);
        break;
      }
      if (n == 0) break;
      result.data.append(buffer, static_cast<size_t>(n));
    }
    return result;
  }

  Result<FileInfo> Stat(const std::string& path) override { return StatPath(path); }

  Result<std::unique_ptr<WritableFile>> CreateFile(const std::string& path) override {
    // O_EXCL with O_NOFOLLOW refuses any existing entry at path, including a symbolic link.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(::open(path.c_str(), kFlags, 0644));
    // On EEXIST the leftover is unlinked and the open is tried once more; a second failure is
    // returned.
    if (!fd.valid() && errno == EEXIST && ::unlink(path.c_str()) == 0) {
      fd = UniqueFd(::open(path.c_str(), kFlags, 0644));
    }
    if (!fd.valid()) return ErrnoStatus("open", path, errno);
    return std::unique_ptr<WritableFile>(new PosixWritableFile(std::move(fd), path));
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      // This message names both paths and is never NotFound, unlike ErrnoStatus.
      return Status::Error(fmt::format("rename {} {}: {}", from, to, strerror(errno)));
    }
    return Status::OK();
  }

  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return ErrnoStatus("remove", path, errno);
    return Status::OK();
  }

  Status SyncDirectory(const std::string& path) override {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return ErrnoStatus("open", path, errno);
    if (::fsync(fd.get()) != 0) return ErrnoStatus("sync", path, errno);
    // Closing explicitly reports a close failure instead of dropping it in the destructor.
    return fd.Close();
  }
};

}  // namespace

FileSystem& PosixFileSystem() {
  static PosixFs fs;
  return fs;
}

Status ReplaceFileDurably(FileSystem& fs, const std::string& path, std::string_view data) {
  Result<FileInfo> existing = fs.Stat(path);
  // Any stat error other than NotFound stops before anything is created; NotFound means a new file
  // with CreateFile's default mode.
  if (!existing.ok() && !existing.status().IsNotFound()) return existing.status();
  // Renaming a file over a directory would fail anyway; fail before leaving
  // anything behind.
  if (existing.ok() && existing->is_directory) return ErrnoStatus("open", path, EISDIR);

  const std::string temp = path + ".tmp";
  Result<std::unique_ptr<WritableFile>> created = fs.CreateFile(temp);
  if (!created.ok()) return created.status();
  std::unique_ptr<WritableFile> file = std::move(created).value();
  Status s;
  // Mode and owner are set on the temporary file before the rename, so path never shows the new
  // data with other permissions.
  if (existing.ok()) s = file->SetModeAndOwner(existing->mode, existing->uid, existing->gid);
  if (s.ok()) s = file->Append(data);
  // The data must be on disk before the rename is: otherwise a crash could
  // leave the new name pointing at an empty file.
  if (s.ok()) s = file->Sync();
  if (s.ok()) s = file->Close();
  if (s.ok()) s = fs.Rename(temp, path);
  if (!s.ok()) {
    // Destroying the file closes it before the temporary name is removed.
    file.reset();
    (void)fs.Remove(temp);  // best effort; the first failure is the one to report
    return s;
  }
  // The rename has already happened here, so a failed directory sync returns an error while path
  // holds the new data.
  return fs.SyncDirectory(DirectoryOf(path));
}

// Examples: "a/b/c" gives "a/b", "/etc" gives "/", "name" gives ".", and "a/b/" gives "a/b".
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace kestrel
