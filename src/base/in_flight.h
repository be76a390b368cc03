// A few tasks at once, each on a thread of its own, whose results come back
// to the one thread that starts them and waits for them.
//
// The starting thread alone sees the results, so what it does with them
// (settle, save) needs no lock. At most `limit` tasks run at a time; a task
// that cannot have a thread runs on the starting thread instead, so a host
// out of threads is slower, not wrong. The destructor waits for every task
// still running. Not thread-safe: one thread calls every method; the tasks
// may run on any thread.
#ifndef KESTREL_BASE_IN_FLIGHT_H_
#define KESTREL_BASE_IN_FLIGHT_H_

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"

namespace kestrel {

class InFlight {
 public:
  // `limit` of 1 runs every task on the starting thread.
  explicit InFlight(size_t limit);
  ~InFlight();
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // No room for another task until one finishes.
  bool full() const { return running_.size() + ready_.size() >= limit_; }
  // Nothing running and no result waiting.
  bool empty() const { return running_.empty() && ready_.empty(); }

  // Starts `task`, known as `id` in the results.
  void Start(size_t id, std::function<Status()> task);

  // Blocks until at least one task has finished (none when empty()); gives
  // each finished task's id and Status, in the order they finished.
  std::vector<std::pair<size_t, Status>> WaitForSome();

 private:
  const size_t limit_;
  // Results of tasks run on the starting thread.
  std::vector<std::pair<size_t, Status>> ready_;
  std::map<size_t, std::thread> running_;

  Mutex mu_;
  std::condition_variable finished_cv_;
  std::vector<std::pair<size_t, Status>> finished_ GUARDED_BY(mu_);
};

}  // namespace kestrel

#endif  // KESTREL_BASE_IN_FLIGHT_H_
