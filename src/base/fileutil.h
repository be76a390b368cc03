// The descriptor-level helpers that files, sockets and timers share: an
// owning descriptor and the one way an errno becomes a Status. File-system
// calls themselves go through filesystem.h.
#ifndef KESTREL_BASE_FILEUTIL_H_
#define KESTREL_BASE_FILEUTIL_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/status.h"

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

// "<op> <path>: <reason>" for `err`; NotFound for ENOENT, an Error otherwise.
Status ErrnoStatus(std::string_view op, std::string_view path, int err);

}  // namespace kestrel

#endif  // KESTREL_BASE_FILEUTIL_H_
