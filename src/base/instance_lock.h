// One daemon per installation: a second copy would move the same checkpoint
// and write the same log. The first holds an exclusive lock on a file under
// the installation root for as long as it runs; the kernel drops the lock
// when the process ends, however it ends, so a crash never leaves a stale one.
//
// Move-only; the lock lasts as long as the object. Not thread-safe.
#ifndef KESTREL_BASE_INSTANCE_LOCK_H_
#define KESTREL_BASE_INSTANCE_LOCK_H_

#include <string>

#include "base/fileutil.h"
#include "base/status.h"

namespace kestrel {

class InstanceLock {
 public:
  // Takes the lock on `path` (created, mode 0600, when missing) without
  // waiting. Fails with kUnavailable when another process holds it, with
  // the error of the file otherwise.
  static Result<InstanceLock> Acquire(const std::string& path);

 private:
  explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace kestrel

#endif  // KESTREL_BASE_INSTANCE_LOCK_H_
