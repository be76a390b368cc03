#include "base/filesystem.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel {
namespace {

// Closes once and says why a close failed (a lost write on some file
// systems); closing again is a no-op.
Status CloseFile(UniqueFd* fd, const std::string& path) {
  if (!fd->valid()) return Status::OK();
  if (::close(fd->Release()) != 0) return ErrnoStatus("close", path, errno);
  return Status::OK();
}

class PosixWritableFile : public WritableFile {
 public:
  PosixWritableFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Status Append(std::string_view data, size_t* written) override {
    *written = 0;
    while (*written < data.size()) {
      const ssize_t n = ::write(fd_.get(), data.data() + *written, data.size() - *written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return ErrnoStatus("write", path_, errno);
      }
      *written += static_cast<size_t>(n);
    }
    return Status::OK();
  }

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

  Status Close() override { return CloseFile(&fd_, path_); }

 private:
  UniqueFd fd_;
  std::string path_;
};

class PosixSequentialFile : public SequentialFile {
 public:
  PosixSequentialFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Result<size_t> Read(char* buffer, size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return ErrnoStatus("read", path_, errno);
    }
  }

  Status Close() override { return CloseFile(&fd_, path_); }

 private:
  UniqueFd fd_;
  std::string path_;
};

class PosixFs : public FileSystem {
 public:
  Result<FileInfo> Stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return ErrnoStatus("stat", path, errno);
    FileInfo info;
    info.is_directory = S_ISDIR(st.st_mode);
    info.size = st.st_size;
    info.mode = st.st_mode & 07777;
    info.uid = st.st_uid;
    info.gid = st.st_gid;
    info.modified = Time::FromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
    return info;
  }

  Result<std::unique_ptr<SequentialFile>> OpenForReading(const std::string& path) override {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return ErrnoStatus("open", path, errno);
    return std::unique_ptr<SequentialFile>(new PosixSequentialFile(std::move(fd), path));
  }

  Result<std::unique_ptr<WritableFile>> OpenForWriting(const std::string& path, WriteMode how,
                                                       mode_t mode) override {
    UniqueFd fd;
    switch (how) {
      case WriteMode::kAppendExisting:
        fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        break;
      case WriteMode::kCreateOrTruncate:
        fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
        break;
      case WriteMode::kCreateFresh: {
        constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        fd = UniqueFd(::open(path.c_str(), kFlags, mode));
        if (!fd.valid() && errno == EEXIST && ::unlink(path.c_str()) == 0) {
          fd = UniqueFd(::open(path.c_str(), kFlags, mode));
        }
        break;
      }
    }
    if (!fd.valid()) return ErrnoStatus("open", path, errno);
    return std::unique_ptr<WritableFile>(new PosixWritableFile(std::move(fd), path));
  }

  Status Chown(const std::string& path, uid_t uid, gid_t gid) override {
    if (::chown(path.c_str(), uid, gid) != 0) return ErrnoStatus("chown", path, errno);
    return Status::OK();
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return ErrnoStatus("rename", from + " " + to, errno);
    }
    return Status::OK();
  }

  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return ErrnoStatus("remove", path, errno);
    return Status::OK();
  }

  Status MakeDirectories(const std::string& path, mode_t mode) override {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return Status::OK();
      return ErrnoStatus("mkdir", path, ENOTDIR);
    }
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    const size_t slash = parent.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      if (Status s = MakeDirectories(parent.substr(0, slash), mode); !s.ok()) return s;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
      const int err = errno;
      // Someone else may have made it in the meantime.
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::OK();
      return ErrnoStatus("mkdir", path, err);
    }
    return Status::OK();
  }

  Result<std::vector<DirEntry>> ListDirectory(const std::string& path) override {
    struct DirCloser {
      void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (dir == nullptr) return ErrnoStatus("open", path, errno);
    std::vector<DirEntry> entries;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      DirEntry listed;
      listed.name = std::string(name);
      if (entry->d_type == DT_UNKNOWN) {
        // Some file systems leave the type out of the listing.
        struct stat st;
        listed.is_directory =
            ::fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode);
      } else {
        listed.is_directory = entry->d_type == DT_DIR;
      }
      entries.push_back(std::move(listed));
      errno = 0;
    }
    if (errno != 0) return ErrnoStatus("readdirent", path, errno);
    return entries;
  }

  Status SyncDirectory(const std::string& path) override {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return ErrnoStatus("open", path, errno);
    if (::fsync(fd.get()) != 0) return ErrnoStatus("sync", path, errno);
    return fd.Close();
  }
};

}  // namespace

FileSystem& PosixFileSystem() {
  static PosixFs* const fs = new PosixFs();
  return *fs;
}

ReadResult ReadWholeFile(FileSystem& fs, const std::string& path) {
  ReadResult result;
  Result<std::unique_ptr<SequentialFile>> file = fs.OpenForReading(path);
  if (!file.ok()) {
    result.status = file.status();
    return result;
  }
  result.opened = true;
  constexpr size_t kChunk = 1 << 16;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  for (;;) {
    Result<size_t> n = (*file)->Read(buffer.get(), kChunk);
    if (!n.ok()) {
      result.status = n.status();
      break;
    }
    if (*n == 0) break;
    result.data.append(buffer.get(), *n);
  }
  return result;
}

Status ReplaceFileDurably(FileSystem& fs, const std::string& path, std::string_view data) {
  Result<FileInfo> existing = fs.Stat(path);
  if (!existing.ok() && !existing.status().IsNotFound()) return existing.status();
  // Renaming a file over a directory would fail anyway; fail before leaving
  // anything behind.
  if (existing.ok() && existing->is_directory) return ErrnoStatus("open", path, EISDIR);

  const std::string temp = path + ".tmp";
  Result<std::unique_ptr<WritableFile>> created =
      fs.OpenForWriting(temp, WriteMode::kCreateFresh, 0644);
  if (!created.ok()) return created.status();
  std::unique_ptr<WritableFile> file = std::move(created).value();
  Status s;
  if (existing.ok()) s = file->SetModeAndOwner(existing->mode, existing->uid, existing->gid);
  size_t written = 0;
  if (s.ok()) s = file->Append(data, &written);
  // The data must be on disk before the rename is: otherwise a crash could
  // leave the new name pointing at an empty file.
  if (s.ok()) s = file->Sync();
  if (s.ok()) s = file->Close();
  if (s.ok()) s = fs.Rename(temp, path);
  if (!s.ok()) {
    file.reset();
    (void)fs.Remove(temp);  // best effort; the first failure is the one to report
    return s;
  }
  return fs.SyncDirectory(DirectoryOf(path));
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace kestrel
