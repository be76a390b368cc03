// A small stock of large byte buffers that the hot path hands back and takes
// again instead of allocating one per block or per file. A buffer of a
// quarter or a whole megabyte is mapped, faulted in page by page, zeroed by
// the kernel and given back to it when freed; for every block of every
// download that cost more than the bytes it carried.
#ifndef KESTREL_BASE_BUFFER_POOL_H_
#define KESTREL_BASE_BUFFER_POOL_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace kestrel {

// Buffers of at least `buffer_bytes` each; at most `max_idle` wait for their
// next use, the rest are freed when given back. Thread-safe: buffers move
// between the threads that fill and empty them.
class BufferPool {
 public:
  BufferPool(size_t buffer_bytes, size_t max_idle)
      : buffer_bytes_(buffer_bytes), max_idle_(max_idle) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  size_t buffer_bytes() const { return buffer_bytes_; }

  // An empty buffer with room for buffer_bytes() bytes.
  std::string Take() {
    {
      MutexLock lock(&mu_);
      if (!idle_.empty()) {
        std::string buffer = std::move(idle_.back());
        idle_.pop_back();
        return buffer;
      }
    }
    std::string buffer;
    buffer.reserve(buffer_bytes_);
    return buffer;
  }

  // Keeps `buffer` (its bytes dropped) for a later Take when it is large
  // enough and there is room; frees it otherwise.
  void Give(std::string buffer) {
    if (buffer.capacity() < buffer_bytes_) return;
    buffer.clear();
    MutexLock lock(&mu_);
    if (idle_.size() < max_idle_) idle_.push_back(std::move(buffer));
  }

 private:
  const size_t buffer_bytes_;
  const size_t max_idle_;
  Mutex mu_;
  std::vector<std::string> idle_ GUARDED_BY(mu_);
};

}  // namespace kestrel

#endif  // KESTREL_BASE_BUFFER_POOL_H_
