// Small POSIX file helpers: an owning descriptor and whole-file reads.
#ifndef KESTREL_FILEUTIL_H_
#define KESTREL_FILEUTIL_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "status.h"

namespace kestrel {

// Owns a file descriptor; closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor now and reports the close's failure.
  Status Close();
  void Reset();

 private:
  int fd_ = -1;
};

// What a look-up of a path tells.
struct FileInfo {
  bool is_directory = false;
  int64_t size = 0;
  mode_t mode = 0;  // permission bits only (07777)
  uid_t uid = 0;
  gid_t gid = 0;
};

// stat(2), following symbolic links; NotFound when nothing is at `path`.
Result<FileInfo> StatPath(const std::string& path);

// "<op> <path>: <reason>" for the current errno.
Status ErrnoStatus(std::string_view op, std::string_view path, int err);

// Reads a whole file. Fails with the open or the read error.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace kestrel

#endif  // KESTREL_FILEUTIL_H_
