#include "base/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

namespace kestrel {

Result<InstanceLock> InstanceLock::Acquire(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return ErrnoStatus("open", path, errno);
  // flock, not fcntl locks: these belong to the open file, so nothing else
  // in the process that opens and closes the same file can drop it.
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return Status::Unavailable(path + " is locked by another process");
    return ErrnoStatus("flock", path, errno);
  }
  return InstanceLock(std::move(fd));
}

}  // namespace kestrel
