// Whether the polling loop is alive and whether the relay is ready, judged
// from what the loop and the pass report. These verdicts answer /healthz and
// /readyz and decide whether the service manager's watchdog is fed.
//
// Alive: between passes, the loop's latest tick (start-up, or the start or
// end of a pass) lies within two polling periods, since the next tick is due
// within one. During a pass, its latest sign of progress (any report: a store
// request, downloaded bytes, records handed over, an object done) lies within
// the progress window. Every wait inside a pass is bounded well below that
// window (the longest silence, a stalled request followed by the longest
// retry back-off, is under two and a half minutes), so a pass silent for
// longer is held: a receiver that takes nothing, a call that never returns.
//
// Ready: the configuration in use has no section that start-up let through
// but no pass can work with (SetConfigProblem), a pass has ended since
// start-up, and the latest one did not fail.
//
// Thread-safe: every report is a few atomic loads and stores; the verdicts
// also copy the configuration's problem under a lock of its own, which no
// pass takes.
#ifndef KESTREL_HEALTH_H_
#define KESTREL_HEALTH_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/mutex.h"
#include "base/recorder.h"

namespace kestrel {

inline constexpr std::chrono::minutes kProgressWindow{5};

// A reading of a monotonic clock.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

struct HealthOptions {
  // The polling period.
  std::chrono::nanoseconds period{std::chrono::minutes(5)};
  // How long a running pass may go without a sign of progress.
  std::chrono::nanoseconds progress_window = kProgressWindow;
  // The clock the windows are measured on; null: std::chrono::steady_clock.
  SteadyNow now;
};

struct HealthVerdict {
  bool ok = false;
  // Why, in a few words, for the body of the HTTP answer.
  std::string reason;
};

class Health final : public Recorder {
 public:
  // Counts the moment it is made as the loop's first tick.
  explicit Health(HealthOptions options);

  HealthVerdict Alive() const;
  HealthVerdict Ready() const;

  // A reloaded configuration's polling period, from now on.
  void SetPeriod(std::chrono::nanoseconds period) {
    period_ns_.store(period.count(), std::memory_order_relaxed);
  }

  // What is wrong with the configuration in use, in a few words naming its
  // section; the relay is not ready while it is set. Empty: nothing.
  void SetConfigProblem(std::string problem);

  // What the service manager's status line tells.
  struct Summary {
    uint64_t passes_ended = 0;
    bool last_failed = false;
    uint64_t records_last_pass = 0;
    uint64_t records_total = 0;
  };
  Summary summary() const;

  void PassStarted() override;
  void PassFailed(PassFailure failure) override;
  void PassEnded() override;
  void CheckpointAt(const Time& time) override;
  void OldestWaiting(std::optional<Time> last_modified) override;
  void StoreRequested(StoreRequest request) override;
  void Downloaded(uint64_t bytes) override;
  void ReceiverReached(bool reachable) override;
  void Forwarded(uint64_t records, uint64_t bytes) override;
  void ObjectForwarded() override;
  void ObjectSkipped(SkipReason reason) override;
  void QuarantineHolds(size_t entries, std::optional<Time> oldest_since) override;

 private:
  int64_t NowNanos() const;
  void Beat() { last_beat_.store(NowNanos(), std::memory_order_relaxed); }

  std::atomic<int64_t> period_ns_;
  const std::chrono::nanoseconds progress_window_;
  const SteadyNow now_;

  std::atomic<int64_t> last_beat_{0};  // on now_'s scale, in nanoseconds
  std::atomic<bool> in_pass_{false};
  // The failure class first met by the running pass, plus one; 0: none.
  std::atomic<int> pass_failure_{0};
  // The same for the latest pass that ended.
  std::atomic<int> last_failure_{0};
  std::atomic<uint64_t> passes_ended_{0};
  std::atomic<uint64_t> records_this_pass_{0};
  std::atomic<uint64_t> records_last_pass_{0};
  std::atomic<uint64_t> records_total_{0};

  mutable Mutex problem_mu_;
  std::string config_problem_ GUARDED_BY(problem_mu_);
};

}  // namespace kestrel

#endif  // KESTREL_HEALTH_H_
