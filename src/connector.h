// Start-up and the polling loop.
#ifndef KESTREL_CONNECTOR_H_
#define KESTREL_CONNECTOR_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fileutil.h"
#include "base/shutdown.h"
#include "config.h"

namespace kestrel {

// The largest count of minutes whose length in nanoseconds fits int64.
inline constexpr int64_t kMaxIntervalMinutes = 153722867;

// The polling period of interval_minutes: whole minutes 1..kMaxIntervalMinutes
// written as decimal digits with an optional sign; nullopt otherwise.
std::optional<std::chrono::nanoseconds> ParsePollingPeriod(std::string_view interval_minutes);

// Runs one pass on its own copy of the configuration: the S3 pass when
// selected_cloud is exactly "aws", the Azure Blob pass otherwise.
void startProcessing(Config config);

// Delivers ticks on a fixed grid (creation time plus whole periods). Ticks
// that fall while nobody waits collapse into one, so a pass that outlasts
// several periods is followed by exactly one pass.
class PeriodicTimer {
 public:
  // `stop` must outlive the timer.
  static Result<PeriodicTimer> Create(std::chrono::nanoseconds period,
                                      const StopSource& stop = ProcessStop());
  // Blocks until at least one tick has fallen since the last call; gives the
  // number of ticks that fell, which the caller treats as one. Gives 0 as soon
  // as a stop is requested, whether or not a tick is due.
  Result<uint64_t> WaitTick();

 private:
  PeriodicTimer(UniqueFd fd, const StopSource* stop) : fd_(std::move(fd)), stop_(stop) {}
  UniqueFd fd_;
  const StopSource* stop_;
};

struct ConnectorHooks {
  // Runs one pass; startProcessing in the daemon.
  std::function<void(const Config&)> run_pass = startProcessing;
  // Validates the cloud settings; ValidateConfiguration in the daemon.
  std::function<Status(const Config&)> validate = nullptr;
  // Stops the loop after this many passes (tests); unlimited when unset.
  std::optional<int> max_passes;
  // Asks the connector to stop; it looks after start-up, after every pass
  // and while it waits for the timer. Must outlive RunConnector.
  const StopSource* stop = &ProcessStop();
};

// Start-up and the loop: reads the configuration at `config_path`, applies the
// log level, validates, runs a pass at once and then one per period. Returns
// the exit status when the connector stops: 0 after a requested stop (its
// last log line is "Stopped"), 1 when start-up or the timer fails.
int RunConnector(const std::string& config_path, const ConnectorHooks& hooks = {});

}  // namespace kestrel

#endif  // KESTREL_CONNECTOR_H_
