/*
 * Implements the Recorder interface as a liveness and readiness tracker. Every report stamps a
 * heartbeat read from the injected monotonic clock, and Alive measures the silence since that beat
 * against the progress window during a pass, or against twice the period between passes.
 * PassStarted resets the per-pass state, PassFailed keeps only the pass's first failure, and
 * PassEnded copies the per-pass state into the last-pass fields before publishing the ended count.
 * Ready and summary read that count with acquire ordering to match.
 */
#include "health.h"

#include <fmt/format.h>

#include <utility>

namespace kestrel {
namespace {

// Truncates toward zero: 299,999,999,999 ns prints as 299 s. It is used only for messages.
int64_t Seconds(int64_t nanos) { return nanos / 1'000'000'000; }

}  // namespace

Health::Health(HealthOptions options)
    : period_ns_(options.period.count()),
      progress_window_(options.progress_window),
      now_(options.now ? std::move(options.now) : [] { return std::chrono::steady_clock::now(); }) {
  // Without this beat last_beat_ stays 0, so silence would be measured from the clock's epoch
  // rather than from construction.
  Beat();
}

int64_t Health::NowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now_().time_since_epoch()).count();
}

HealthVerdict Health::Alive() const {
  const int64_t silent = NowNanos() - last_beat_.load(std::memory_order_relaxed);
  if (in_pass_.load(std::memory_order_relaxed)) {
    // The comparison is inclusive. With a 5-minute window (300e9 ns), exactly 300 s of silence
    // still passes and 301 s fails.
    if (silent <= progress_window_.count()) return {true, "ok"};
    return {false, fmt::format("the running pass has shown no progress for {} s (limit {} s)",
                               Seconds(silent), Seconds(progress_window_.count()))};
  }
  // The limit is recomputed on every call, so SetPeriod takes effect at once. With a 5-minute
  // period the limit is 600 s.
  const int64_t limit = 2 * period_ns_.load(std::memory_order_relaxed);
  if (silent <= limit) return {true, "ok"};
  return {false, fmt::format("the polling loop has not ticked for {} s (limit {} s)",
                             Seconds(silent), Seconds(limit))};
}

HealthVerdict Health::Ready() const {
  {
    MutexLock lock(&problem_mu_);
    // A configuration problem takes precedence, even when the latest pass ended well.
    if (!config_problem_.empty()) return {false, config_problem_};
  }
  // Pairs with the release in PassEnded, so the last_failure_ read below is at least as new as the
  // pass counted here.
  if (passes_ended_.load(std::memory_order_acquire) == 0) {
    return {false, "no pass has ended since start-up"};
  }
  const int failure = last_failure_.load(std::memory_order_relaxed);
  if (failure == 0) return {true, "ok"};
  // The stored value is the failure class plus one, so subtracting one recovers the enum.
  return {false, fmt::format("the last pass failed ({})",
                             PassFailureName(static_cast<PassFailure>(failure - 1)))};
}

void Health::SetConfigProblem(std::string problem) {
  MutexLock lock(&problem_mu_);
  config_problem_ = std::move(problem);
}

Health::Summary Health::summary() const {
  Summary s;
  s.passes_ended = passes_ended_.load(std::memory_order_acquire);
  s.last_failed = last_failure_.load(std::memory_order_relaxed) != 0;
  s.records_last_pass = records_last_pass_.load(std::memory_order_relaxed);
  s.records_total = records_total_.load(std::memory_order_relaxed);
  return s;
}

void Health::PassStarted() {
  pass_failure_.store(0, std::memory_order_relaxed);
  records_this_pass_.store(0, std::memory_order_relaxed);
  // The beat comes before in_pass_ turns true, so Alive never judges a fresh pass against a beat
  // left over from idle time.
  Beat();
  in_pass_.store(true, std::memory_order_relaxed);
}

void Health::PassFailed(PassFailure failure) {
  // The first failure names the pass's: what follows it is often its echo.
  int none = 0;
  // The exchange succeeds only while the value is still 0, so any later failures in the same pass
  // leave the first one in place.
  pass_failure_.compare_exchange_strong(none, static_cast<int>(failure) + 1,
                                        std::memory_order_relaxed);
  Beat();
}

void Health::PassEnded() {
  Beat();
  in_pass_.store(false, std::memory_order_relaxed);
  last_failure_.store(pass_failure_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  records_last_pass_.store(records_this_pass_.load(std::memory_order_relaxed),
                           std::memory_order_relaxed);
  // Published last: a reader that sees the count sees the outcome with it.
  passes_ended_.fetch_add(1, std::memory_order_release);
}

// Each of these reports counts as progress for Alive, whatever it carries.
void Health::CheckpointAt(const Time&) { Beat(); }
void Health::OldestWaiting(std::optional<Time>) { Beat(); }
void Health::StoreRequested(StoreRequest) { Beat(); }
void Health::Downloaded(uint64_t) { Beat(); }
void Health::ReceiverReached(bool) { Beat(); }

void Health::Forwarded(uint64_t records, uint64_t) {
  records_this_pass_.fetch_add(records, std::memory_order_relaxed);
  records_total_.fetch_add(records, std::memory_order_relaxed);
  Beat();
}

void Health::ObjectForwarded() { Beat(); }
void Health::ObjectSkipped(SkipReason) { Beat(); }
void Health::QuarantineHolds(size_t, std::optional<Time>) { Beat(); }

}  // namespace kestrel
