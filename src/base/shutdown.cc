#include "base/shutdown.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrel {
namespace {

// Without an eventfd nothing can wake a sleeper, so waits look at the flag
// at least this often.
constexpr std::chrono::milliseconds kFallbackSlice(100);

timespec ToTimespec(std::chrono::nanoseconds d) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(d.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(d.count() % 1000000000);
  return ts;
}

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Every signal the watcher reads.
sigset_t WatchedSignalSet() {
  sigset_t set = StopSignalSet();
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  return set;
}

// The signals stay blocked in every other thread, so unblocking them here
// makes this thread the one that takes them with their default action; it
// then only waits for them to end the process.
[[noreturn]] void TakeStopSignalsByDefault() {
  const sigset_t set = StopSignalSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  for (;;) pause();
}

class StopAwareSleeper : public Sleeper {
 public:
  void Sleep(std::chrono::nanoseconds duration) override { (void)ProcessStop().SleepFor(duration); }
};

void WatchStopSignals(UniqueFd signal_fd, const std::function<void(int)>& announce) {
  for (;;) {
    signalfd_siginfo info{};
    ssize_t n;
    do {
      n = ::read(signal_fd.get(), &info, sizeof(info));
    } while (n < 0 && errno == EINTR);
    // A broken descriptor must not leave the stop signals piling up unseen.
    if (n != static_cast<ssize_t>(sizeof(info))) TakeStopSignalsByDefault();
    const int signal_number = static_cast<int>(info.ssi_signo);
    if (announce) announce(signal_number);
    if (signal_number == SIGHUP) ProcessReload().Request();
    if (signal_number != SIGTERM && signal_number != SIGINT) continue;
    ProcessStop().Request(signal_number);
    // A second stop signal ends the process at once. The other signals stay
    // blocked and wait unread: nothing is left to reload.
    TakeStopSignalsByDefault();
  }
}

}  // namespace

StopSource::StopSource() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopSource::Request(int signal_number) {
  int expected = 0;
  signal_number_.compare_exchange_strong(expected, signal_number, std::memory_order_acq_rel);
  if (requested_.exchange(true, std::memory_order_acq_rel)) return;
  if (fd_.valid()) {
    // Never read back: the counter stays above zero, so the descriptor stays
    // readable for every later wait.
    const uint64_t one = 1;
    ssize_t n;
    do {
      n = ::write(fd_.get(), &one, sizeof(one));
    } while (n < 0 && errno == EINTR);
  }
}

Result<StopSource::WaitOutcome> StopSource::Wait(int fd, short events,
                                                 std::chrono::nanoseconds timeout) const {
  pollfd one{fd, events, 0};
  return Wait(std::span<pollfd>(&one, fd >= 0 ? 1 : 0), timeout);
}

Result<StopSource::WaitOutcome> StopSource::Wait(std::span<pollfd> fds,
                                                 std::chrono::nanoseconds timeout) const {
  using Clock = std::chrono::steady_clock;
  // Anything longer than a century is as good as for ever and must not
  // overflow the deadline.
  const bool forever = timeout >= std::chrono::hours(24 * 365 * 100);
  const Clock::time_point deadline =
      forever ? Clock::time_point::max() : Clock::now() + std::max(timeout, timeout.zero());
  // The own descriptor first, then the caller's; a handful at most.
  std::vector<pollfd> polled;
  polled.reserve(fds.size() + 1);
  for (;;) {
    if (requested()) return WaitOutcome::kStopped;
    polled.clear();
    if (fd_.valid()) polled.push_back(pollfd{fd_.get(), POLLIN, 0});
    const size_t own = polled.size();
    for (const pollfd& p : fds) polled.push_back(pollfd{p.fd, p.events, 0});

    std::chrono::nanoseconds slice = kForever;
    if (!forever) slice = std::max(deadline - Clock::now(), Clock::duration::zero());
    if (!fd_.valid()) slice = std::min<std::chrono::nanoseconds>(slice, kFallbackSlice);
    const timespec ts = ToTimespec(slice);
    // ppoll ignores entries whose descriptor is negative.
    const int n = ::ppoll(polled.data(), polled.size(), slice == kForever ? nullptr : &ts, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus("ppoll", "", errno);
    }
    if (requested()) return WaitOutcome::kStopped;
    bool ready = false;
    for (size_t i = 0; i < fds.size(); ++i) {
      fds[i].revents = polled[own + i].revents;
      ready = ready || (fds[i].fd >= 0 && fds[i].revents != 0);
    }
    if (n > 0 && ready) return WaitOutcome::kReady;
    if (!forever && Clock::now() >= deadline) return WaitOutcome::kTimedOut;
  }
}

bool StopSource::SleepFor(std::chrono::nanoseconds duration) const {
  Result<WaitOutcome> outcome = Wait(-1, 0, duration);
  // ppoll without descriptors fails only on a bad time-out, which the wait
  // never builds; a stop is the one thing that ends the sleep early.
  return !(outcome.ok() && *outcome == WaitOutcome::kStopped);
}

StopSource& ProcessStop() {
  static StopSource* source = new StopSource();
  return *source;
}

Sleeper& SystemSleeper() {
  static StopAwareSleeper* sleeper = new StopAwareSleeper();
  return *sleeper;
}

ReloadSource::ReloadSource() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void ReloadSource::Request() {
  // Counted before the wake-up: a waiter woken by the descriptor always sees
  // the new count.
  count_.fetch_add(1, std::memory_order_acq_rel);
  if (!fd_.valid()) return;
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(fd_.get(), &one, sizeof(one));
  } while (n < 0 && errno == EINTR);
}

void ReloadSource::Rearm() const {
  if (!fd_.valid()) return;
  uint64_t pending = 0;
  ssize_t n;
  do {
    n = ::read(fd_.get(), &pending, sizeof(pending));
  } while (n < 0 && errno == EINTR);
}

ReloadSource& ProcessReload() {
  static ReloadSource* source = new ReloadSource();
  return *source;
}

Status InstallStopSignals(std::function<void(int signal_number)> announce) {
  const sigset_t set = WatchedSignalSet();
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return ErrnoStatus("pthread_sigmask", "", err);
  }
  UniqueFd signal_fd(signalfd(-1, &set, SFD_CLOEXEC));
  Status status;
  if (!signal_fd.valid()) {
    status = ErrnoStatus("signalfd", "", errno);
  } else {
    // Created after the mask is set, so the watcher starts with both signals
    // blocked and meets them only through the signalfd.
    try {
      std::thread(WatchStopSignals, std::move(signal_fd), std::move(announce)).detach();
      return Status::OK();
    } catch (const std::system_error& e) {
      status = Status::Error(std::string("starting the signal watcher: ") + e.what());
    }
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return status;
}

std::string StopSignalName(int signal_number) {
  switch (signal_number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGUSR2:
      return "SIGUSR2";
    default:
      return "signal " + std::to_string(signal_number);
  }
}

}  // namespace kestrel
