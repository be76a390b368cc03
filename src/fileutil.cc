/*
 * Wraps POSIX descriptors and calls in Status results. UniqueFd owns a descriptor, and StatPath
 * and ReadWholeFile report failures through ErrnoStatus, which maps ENOENT to NotFound so that
 * callers can tell a missing path apart.
 */
#include "fileutil.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel {

Status UniqueFd::Close() {
  if (fd_ < 0) return Status::OK();
  // The descriptor is released first, so the object is empty even if close fails; the message
  // names the descriptor number because no path is known.
  const int fd = Release();
  if (::close(fd) != 0) return ErrnoStatus("close", "fd " + std::to_string(fd), errno);
  return Status::OK();
}

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(Release());
}

Status ErrnoStatus(std::string_view op, std::string_view path, int err) {
  const std::string text = fmt::format("{} {}: {}", op, path, strerror(err));
  return err == ENOENT ? Status::NotFound(text) : Status::Error(text);
}

Result<FileInfo> StatPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return ErrnoStatus("stat", path, errno);
  FileInfo info;
  info.is_directory = S_ISDIR(st.st_mode);
  info.size = st.st_size;
  // The mask keeps the permission, set-ID and sticky bits and drops the file-type bits.
  info.mode = st.st_mode & 07777;
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  return info;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ErrnoStatus("open", path, errno);
  std::string contents;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n < 0) {
      // An interrupted read is retried; any other read error discards what was read so far.
      if (errno == EINTR) continue;
      return ErrnoStatus("read", path, errno);
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<size_t>(n));
  }
  return contents;
}

}  // namespace kestrel
