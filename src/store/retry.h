// What both cloud clients share about failed requests: the retry loop and
// its policy, the error document both stores answer with, and the failure
// class of an answer.
//
// The loop is where every wait between attempts happens, on the injected
// Sleeper; which failures it repeats is read from their Status code, which
// the client decided where it saw the answer. Policies are plain values and
// may be shared; the loop keeps no state between calls.
#ifndef KESTREL_STORE_RETRY_H_
#define KESTREL_STORE_RETRY_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/shutdown.h"
#include "base/status.h"
#include "base/timeutil.h"

namespace kestrel {

struct RetryPolicy {
  // Attempts in all, the first included. At least one is always made.
  int max_attempts = 1;
  // The wait after the first failed attempt; each later one doubles, up to
  // `max_delay`.
  std::chrono::nanoseconds first_delay{0};
  std::chrono::nanoseconds max_delay = std::chrono::hours(1);
  // Full jitter: each wait is a uniform share in [0, 1) of the computed one,
  // drawn from `random` (a number in [0, 1)); spreads the retries of many
  // clients that failed together.
  bool full_jitter = false;
  std::function<double()> random;
  // Whether the last failed attempt is followed by a wait too, so that even a
  // call that gives up keeps its callers at the schedule's pace.
  bool sleep_after_last = false;
  // Which failures are worth another attempt.
  std::function<bool(const Status&)> retry_if = [](const Status& s) { return s.IsUnavailable(); };
  // A stop asked for here ends the loop with the last failure instead of
  // another attempt: a stopping daemon must not spend its two seconds (or a
  // minute of back-off) on a call whose answer nobody will use. Null: nothing
  // stops the loop early.
  const StopSource* stop = nullptr;
  // Told of each failed attempt that another follows, before the wait: the
  // failure, the attempt about to be made (2 for the first retry), the
  // policy's attempts in all and the wait. Lets a caller that an operator
  // watches (the start-up proof) say why it is waiting; null: nobody is told.
  std::function<void(const Status& failure, int next_attempt, int max_attempts,
                     std::chrono::nanoseconds wait)>
      on_retry;

  // The wait after failed attempt `attempt` (0 for the first).
  std::chrono::nanoseconds Delay(int attempt) const;
};

// Azure Blob Storage: five attempts, waiting 5, 10, 20, 40 and 80 s after the
// first to fifth failed one, the fifth included.
RetryPolicy AzureRetryPolicy();
// Azure Blob Storage for the start-up proof, which must end within a
// minute so that the service manager starts the daemon again (see
// kStartupProofDeadline): five attempts, waiting 1, 2, 4 and 8 s after the
// first to fourth failed one.
RetryPolicy AzureStartupRetryPolicy();
// How long the start-up proof of a store's settings may take, retries
// included: with the last wait under way and a token service's own bound it
// still ends within a minute. Past it the proof fails as kUnavailable.
inline constexpr std::chrono::seconds kStartupProofDeadline{35};
// An abort_if that holds from `deadline` on, or once a stop is asked of
// `stop` (null: none), which a request with an abort_if of its own no longer
// checks by itself. `stop` must outlive the function.
std::function<bool()> AbortAt(std::chrono::steady_clock::time_point deadline,
                              const StopSource* stop);
// Amazon S3, as the AWS SDKs' standard mode: four attempts, a full-jitter
// backoff of 1 s doubling up to 20 s, no wait after the last. A null
// `random` draws from a seeded generator of the policy's own.
RetryPolicy S3RetryPolicy(std::function<double()> random = nullptr);
inline constexpr int kS3MaxAttempts = 4;
inline constexpr std::chrono::milliseconds kS3BackoffBase{1000};
inline constexpr std::chrono::milliseconds kS3BackoffCap{20000};

// How a retried call ended.
template <typename T>
struct RetryOutcome {
  Result<T> result;
  int attempts = 0;        // attempts made
  bool exhausted = false;  // every attempt failed, the last in a way that is retried
  bool stopped = false;    // a stop ended the loop before its attempts were used up
};

// Calls `attempt` until it succeeds, fails in a way `policy` does not retry,
// or `policy.max_attempts` are made, waiting on `sleeper` between attempts.
// A stop requested of `policy.stop` ends it after the attempt in flight (one
// is always made); a failure is then given as it was, neither retried nor
// counted as exhausted. The outcome holds the last attempt's result.
template <typename T>
RetryOutcome<T> RetryLoop(const RetryPolicy& policy, Sleeper& sleeper,
                          const std::function<Result<T>()>& attempt);

// The <Error> document with which both stores answer a failed request.
struct ServiceError {
  std::string code;
  std::string message;
  std::string query_parameter_name;  // Azure only: the query parameter at fault
  std::string query_parameter_value;
  bool parsed = false;  // false: the body held no <Error> document
};
ServiceError ParseServiceError(std::string_view body);

// 408, 429 and every 5xx: the service is busy or failed inside, and the same
// request may well succeed later.
bool IsTransientHttpStatus(long status);

// The failure class of a final answer that is neither a success nor retried:
//   404                               kNotFound
//   408, 429, 5xx                     kUnavailable
//   401, or an error code that speaks of the credentials, the signature or
//   the account                       kError: another object would fail alike
//   another 4xx on the download of one object
//                                     kPermanent: the object itself is refused
//   anything else                     kError
Status::Code ClassifyFailedAnswer(long status, bool speaks_of_credentials,
                                  bool download_of_one_object);

template <typename T>
RetryOutcome<T> RetryLoop(const RetryPolicy& policy, Sleeper& sleeper,
                          const std::function<Result<T>()>& attempt) {
  const auto stop_requested = [&policy] { return policy.stop && policy.stop->requested(); };
  for (int made = 1;; ++made) {
    Result<T> result = attempt();
    if (result.ok() || !policy.retry_if(result.status())) {
      return RetryOutcome<T>{std::move(result), made, false, false};
    }
    if (stop_requested()) return RetryOutcome<T>{std::move(result), made, false, true};
    const bool last = made >= policy.max_attempts;
    if (!last || policy.sleep_after_last) {
      // Drawn once: a jittered wait told is the wait slept.
      const std::chrono::nanoseconds wait = policy.Delay(made - 1);
      if (!last && policy.on_retry) {
        policy.on_retry(result.status(), made + 1, policy.max_attempts, wait);
      }
      sleeper.Sleep(wait);
    }
    if (last) return RetryOutcome<T>{std::move(result), made, true, false};
    // The sleeper ends its wait early on a stop.
    if (stop_requested()) return RetryOutcome<T>{std::move(result), made, false, true};
  }
}

}  // namespace kestrel

#endif  // KESTREL_STORE_RETRY_H_
