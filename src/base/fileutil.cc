#include "base/fileutil.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace kestrel {

Status UniqueFd::Close() {
  if (fd_ < 0) return Status::OK();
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

}  // namespace kestrel
