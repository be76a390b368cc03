// Settings for end-to-end tests and benchmarks, read from the process
// environment in one place.
#ifndef KESTREL_TEST_ONLY_SETTINGS_H_
#define KESTREL_TEST_ONLY_SETTINGS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/http.h"
#include "base/status.h"
#include "pass_tuning.h"
#include "quarantine.h"

namespace kestrel {

// Settings that only end-to-end tests and benchmarks change, so that a suite
// of faults against the real binary runs in minutes instead of hours. They
// come from environment variables an operator never sets; main reads them
// once (ReadTestOnlySettings) and applies them to its Env.
struct TestOnlySettings {
  // KESTREL_TEST_ONLY_RETRY_DELAY_SCALE: every retry wait is multiplied by
  // it (0 waits not at all); neither the attempts nor what retries change.
  double retry_delay_scale = 1.0;
  // KESTREL_TEST_ONLY_HTTP_TIMINGS, "<connect ms>,<low-speed bytes/s>,
  // <low-speed s>": the store connections' limits.
  std::optional<CurlTransportOptions> http_timings;
  // KESTREL_TEST_ONLY_READ_AHEAD, 0 to 64: objects downloading ahead.
  std::optional<int> read_ahead;
  // KESTREL_TEST_ONLY_QUARANTINE, "<every pass s>,<retry every s>,<keep s>,
  // <entries>": the quarantine's back-off and bounds.
  std::optional<QuarantineOptions> quarantine;
  // KESTREL_TEST_ONLY_PROGRESS_WINDOW_MS: the progress window, so that a
  // test sees a held pass in seconds.
  std::optional<std::chrono::milliseconds> progress_window;
};

inline constexpr char kRetryDelayScaleVariable[] = "KESTREL_TEST_ONLY_RETRY_DELAY_SCALE";
inline constexpr char kHttpTimingsVariable[] = "KESTREL_TEST_ONLY_HTTP_TIMINGS";
inline constexpr char kReadAheadVariable[] = "KESTREL_TEST_ONLY_READ_AHEAD";
inline constexpr char kQuarantineVariable[] = "KESTREL_TEST_ONLY_QUARANTINE";
inline constexpr char kProgressWindowVariable[] = "KESTREL_TEST_ONLY_PROGRESS_WINDOW_MS";


// Reads the variables above through `lookup` (std::getenv in main; null for
// an unset one). An unusable value leaves its setting at the default and
// adds one error naming the variable to `*problems`.
TestOnlySettings ReadTestOnlySettings(const std::function<const char*(const char*)>& lookup,
                                      std::vector<Status>* problems);

// The parsers behind ReadTestOnlySettings, one per variable's text.
Result<double> ParseRetryDelayScale(std::string_view text);
Result<CurlTransportOptions> ParseHttpTimings(std::string_view text);
Result<int> ParseReadAhead(std::string_view text);
Result<QuarantineOptions> ParseQuarantineSettings(std::string_view text);
Result<std::chrono::milliseconds> ParseProgressWindow(std::string_view text);

// Waits `scale` times as long as the sleeper it wraps. Thread-safe when that
// sleeper is; it must outlive this one.
class ScaledSleeper : public Sleeper {
 public:
  ScaledSleeper(Sleeper& inner, double scale) : inner_(inner), scale_(scale) {}
  void Sleep(std::chrono::nanoseconds duration) override;

 private:
  Sleeper& inner_;
  const double scale_;
};

// An Env with `settings` applied to `base`: the sleeper scaled through
// `*scaled` (which the caller keeps alive as long as the Env) and
// transports with the timings; the read-ahead, the quarantine's schedule,
// and the progress window go into `*tuning`.
Env WithTestOnlySettings(Env base, const TestOnlySettings& settings,
                         std::unique_ptr<ScaledSleeper>* scaled, PassTuning* tuning);

}  // namespace kestrel

#endif  // KESTREL_TEST_ONLY_SETTINGS_H_
