// Stopping the daemon cleanly on SIGTERM and SIGINT, and the other signals an
// operator or a service manager sends it.
//
// A stop is a request, never an interruption: the process-wide StopSource
// only raises a flag and makes a descriptor readable. Work in progress looks
// at StopRequested() at points where stopping leaves everything consistent
// (between objects, between write batches, after a pass), and every wait that
// could last long (the polling timer, retry back-offs, socket waits) also
// watches the source's descriptor so that it ends at once.
//
// The signals themselves never interrupt a system call: InstallStopSignals()
// blocks them in every thread and one watcher thread reads them from a
// signalfd, so no library below the daemon ever sees EINTR because of them.
#ifndef KESTREL_BASE_SHUTDOWN_H_
#define KESTREL_BASE_SHUTDOWN_H_

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/fileutil.h"
#include "base/status.h"
#include "base/timeutil.h"

namespace kestrel {

// A one-way flag with a descriptor that becomes readable when it is raised.
// Thread-safe; Request() is also async-signal-safe.
class StopSource {
 public:
  // How a wait ended.
  enum class WaitOutcome { kReady, kTimedOut, kStopped };

  // Waits without a time limit.
  static constexpr std::chrono::nanoseconds kForever = std::chrono::nanoseconds::max();

  StopSource();
  StopSource(const StopSource&) = delete;
  StopSource& operator=(const StopSource&) = delete;

  // Raises the flag (once; later requests keep the first signal number) and
  // wakes every wait. `signal_number` is 0 when no signal asked.
  void Request(int signal_number = 0);

  // One atomic load: cheap enough to ask per record.
  bool requested() const { return requested_.load(std::memory_order_acquire); }
  // The signal that asked for the stop; 0 when none did (or none yet).
  int signal_number() const { return signal_number_.load(std::memory_order_acquire); }

  // Readable from the request on, for ever (never read it). -1 when the
  // descriptor could not be created: waits then only see the flag once
  // their time is up, so callers should prefer short timeouts in that case.
  int fd() const { return fd_.get(); }

  // Waits until `fd` shows one of the poll(2) `events`, `timeout` passes or a
  // stop is requested. A negative `fd` waits for the time or the stop only. A
  // stop wins over a ready descriptor, so a caller never starts new work after
  // the request. Errors are those of ppoll(2) other than EINTR.
  Result<WaitOutcome> Wait(int fd, short events, std::chrono::nanoseconds timeout) const;
  // As above over every descriptor of `fds` (negative ones are skipped):
  // kReady when any shows its events, and then each entry's revents says
  // which did.
  Result<WaitOutcome> Wait(std::span<pollfd> fds, std::chrono::nanoseconds timeout) const;

  // Sleeps for `duration` unless a stop comes first; false when it did.
  bool SleepFor(std::chrono::nanoseconds duration) const;

 private:
  std::atomic<bool> requested_{false};
  std::atomic<int> signal_number_{0};
  UniqueFd fd_;  // an eventfd
};

// The daemon's one source; never destroyed, so threads that outlive main()
// may still ask it.
StopSource& ProcessStop();

// Counts the requests to read the configuration again; whoever acts on them
// compares the count with the one it last saw. A descriptor wakes the one
// waiter that acts on them, so a request is answered while the loop waits
// for its timer. Thread-safe; Request() is also async-signal-safe.
class ReloadSource {
 public:
  ReloadSource();
  ReloadSource(const ReloadSource&) = delete;
  ReloadSource& operator=(const ReloadSource&) = delete;

  void Request();
  uint64_t count() const { return count_.load(std::memory_order_acquire); }

  // Readable from a request until the next Rearm(). -1 when the descriptor
  // could not be created: a waiter then sees a request only when it looks
  // at count(), so it should wait in short slices.
  int fd() const { return fd_.get(); }
  // Empties fd(). The one waiter calls it before it compares count() with
  // the count it last saw: a request after that comparison then leaves fd()
  // readable, and none is missed. Const because the count is untouched.
  void Rearm() const;

 private:
  std::atomic<uint64_t> count_{0};
  UniqueFd fd_;  // an eventfd
};

// The daemon's one reload source (SIGHUP); never destroyed.
ReloadSource& ProcessReload();

// ProcessStop().requested().
inline bool StopRequested() { return ProcessStop().requested(); }

// The process's sleeper: a stop request ends the sleep early, and the caller
// sees it through StopRequested() before it tries again. Thread-safe.
Sleeper& SystemSleeper();

// Makes SIGTERM and SIGINT request a stop of ProcessStop(): both are blocked
// in the calling thread (and so in every thread it starts later) and a
// watcher thread reads them, calls `announce` with the signal's number (the
// daemon logs "Received SIGTERM, stopping") and raises the flag, in that
// order, so what `announce` says always comes before anything the stopping
// code logs. A second stop signal ends the process at once, as if no handler
// were there. SIGHUP, blocked and read the same way, is announced and
// requests a reload of ProcessReload(); SIGUSR1 and SIGUSR2 are announced
// and otherwise ignored, instead of ending the process.
// REQUIRES: called once, from main, before any other thread exists; threads
// started earlier would keep the signals unblocked and die of them.
// On failure nothing is left blocked: the signals then end the process at
// once, which the crash-safe checkpoint tolerates.
Status InstallStopSignals(std::function<void(int signal_number)> announce);

// "SIGTERM", "SIGINT", "SIGHUP", "SIGUSR1", "SIGUSR2", else "signal <n>".
std::string StopSignalName(int signal_number);

}  // namespace kestrel

#endif  // KESTREL_BASE_SHUTDOWN_H_
