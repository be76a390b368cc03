#include "connector.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "base/logger.h"
#include "base/version.h"
#include "health.h"
#include "metrics.h"
#include "metrics_server.h"
#include "notify.h"
#include "startup_checks.h"
#include "startup_line.h"
#include "store/azure_client.h"
#include "store_kind.h"
#include "util.h"

namespace kestrel {

void startProcessing(Config config, const Env& env, const PassTuning& tuning) {
  PassOptions options;
  options.tuning = tuning;
  RunStorePass(PassStoreKind(config.SelectedCloud), config, env, options);
}

Result<PeriodicTimer> PeriodicTimer::Create(std::chrono::nanoseconds period,
                                            const StopSource& stop) {
  if (period.count() <= 0) return Status::Error("timer period must be positive");
  // Non-blocking: the wait happens in the stop source's poll, the read only
  // collects what the poll saw.
  UniqueFd fd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!fd.valid()) return ErrnoStatus("timerfd_create", "", errno);
  struct itimerspec spec {};
  const int64_t ns = period.count();
  spec.it_interval.tv_sec = static_cast<time_t>(ns / 1000000000);
  spec.it_interval.tv_nsec = static_cast<long>(ns % 1000000000);
  spec.it_value = spec.it_interval;
  if (timerfd_settime(fd.get(), 0, &spec, nullptr) != 0) {
    return ErrnoStatus("timerfd_settime", "", errno);
  }
  return PeriodicTimer(std::move(fd), &stop);
}

Result<uint64_t> PeriodicTimer::WaitTick() {
  // The read returns the number of expirations since the last read: however
  // many fell during a long pass, they count as one tick.
  uint64_t expirations = 0;
  for (;;) {
    Result<StopSource::WaitOutcome> outcome = stop_->Wait(fd_.get(), POLLIN, StopSource::kForever);
    if (!outcome.ok()) return outcome.status();
    if (*outcome == StopSource::WaitOutcome::kStopped) return 0;
    if (*outcome != StopSource::WaitOutcome::kReady) continue;
    const ssize_t n = ::read(fd_.get(), &expirations, sizeof(expirations));
    if (n == static_cast<ssize_t>(sizeof(expirations))) return expirations;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return ErrnoStatus("read", "timerfd", n < 0 ? errno : EIO);
  }
}

namespace {

// Standard error is what the service manager shows (systemctl status, the
// journal): a line that an operator must see goes there as well as to the
// log, which a level of fatal or panic may silence.
void LogErrorAndSay(const std::string& line) {
  Log().Errorf("{}", line);
  // One line there too: the log's writer escapes line breaks, a terminal
  // and the journal would split the line at them.
  std::fprintf(stderr, "%s\n", StandardErrorLine(line).c_str());
  std::fflush(stderr);
}

// The line that ends the daemon also goes to standard error, where the
// service manager shows it beside the exit status.
int StopWith(int status, const std::string& line) {
  LogErrorAndSay(line);
  return status;
}

std::string RefusalLine(const Status& refused) {
  return fmt::format("Error validating configuration: {}. Stopping the Connector", refused);
}

Status Validate(const Config& config, const Env& env, const ConnectorHooks& hooks) {
  return hooks.validate ? hooks.validate(config) : ValidateConfiguration(config, env);
}

// A syslog section that fails validation does not stop the connector, but
// no pass can forward with it: besides the log line it is said on standard
// error, and the relay is not ready for as long as that section is in use.
void LogSyslogValidation(const Config& config, Health* health) {
  if (Status syslog_valid = validateSysLog(config); !syslog_valid.ok()) {
    LogErrorAndSay(fmt::format("Error validating syslog configuration: {}", syslog_valid));
    health->SetConfigProblem(fmt::format("the syslog section is invalid: {}", syslog_valid));
  } else {
    health->SetConfigProblem("");
  }
}

// The configuration read again and put through every check of start-up
// before it replaces the one in use; nullopt when it is refused (one line
// says why, and the old one stays) or a stop cut the checks short. `health`
// learns whether the syslog section of the new one can be used.
std::optional<Config> ReadAgain(const Env& env, const ConnectorHooks& hooks, Health* health) {
  Config fresh;
  Status refused = ReadConfig(*env.fs, env.config_path(), &fresh);
  if (refused.ok()) refused = Validate(fresh, env, hooks);
  if (env.stop->requested()) return std::nullopt;
  if (refused.ok()) refused = CheckSettings(fresh, env);
  if (!refused.ok()) {
    LogErrorAndSay(fmt::format(
        "Error reloading configuration: {}. Keeping the configuration in use", refused));
    return std::nullopt;
  }
  for (const std::string& warning : ConfigWarnings(fresh, env)) Log().Warningf("{}", warning);
  LogSyslogValidation(fresh, health);
  // Said before the new level applies, which may silence it.
  Log().Infof("Configuration reloaded successfully");
  setLogger(fresh.LogLevel);
  return fresh;
}

}  // namespace

namespace {

// The configuration as start-up reads it. A missing or broken file leaves an
// empty or partial record, which validation judges; the reason comes first
// so that its verdict makes sense. The reason goes to standard error too: the
// verdict alone ("invalid cloud selected: .") would not tell an operator
// that the file is missing.
Config ReadAtStart(const Env& env) {
  Config config;
  if (Status read = ReadConfig(*env.fs, env.config_path(), &config); !read.ok()) {
    LogErrorAndSay(fmt::format("Error reading configuration file: {}", read));
  }
  setLogger(config.LogLevel);
  for (const std::string& warning : ConfigWarnings(config, env)) Log().Warningf("{}", warning);
  return config;
}

// Start-up's checks before the first pass: the exit status when one refuses,
// or `stopped`'s when a stop cut validation short (it may talk to the store,
// and a stop is no verdict on the configuration).
std::optional<int> CheckAtStart(const Config& config, const Env& env, const ConnectorHooks& hooks,
                                Health* health, const std::function<int()>& stopped) {
  Status valid = Validate(config, env, hooks);
  if (env.stop->requested()) return stopped();
  if (!valid.ok()) {
    // A store that could not be reached may answer at the next start; any
    // other verdict stands until the file is changed.
    const int status =
        StopWith(valid.IsUnavailable() ? kExitFailure : kExitConfigError, RefusalLine(valid));
    // The verdict's words are fixed and name no key: the keys follow.
    if (std::optional<std::string> missing = MissingSettingsLine(config, valid)) {
      LogErrorAndSay(*missing);
    }
    return status;
  }
  LogSyslogValidation(config, health);
  if (Status checked = CheckSettings(config, env); !checked.ok()) {
    return StopWith(kExitConfigError, RefusalLine(checked));
  }
  return std::nullopt;
}

// The metrics and their endpoint, when the configuration asks for them.
struct Observed {
  std::unique_ptr<Metrics> metrics;
  std::unique_ptr<MetricsServer> server;
};

Result<Observed> StartMetrics(const Config& config, const Env& env, std::chrono::nanoseconds period,
                              Health* health) {
  Observed observed;
  if (config.MetricsConfig.Listen.empty()) return observed;
  observed.metrics = std::make_unique<Metrics>(MetricsOptions{
      env.clock, std::string(KestrelVersion()), config.SyslogConfig.Protocol, period, nullptr});
  MetricsServerOptions server_options;
  server_options.listen = config.MetricsConfig.Listen;
  Result<std::unique_ptr<MetricsServer>> started =
      MetricsServer::Start(server_options, observed.metrics.get(), health);
  if (!started.ok()) return started.status();
  observed.server = std::move(started).value();
  const std::string& listen = config.MetricsConfig.Listen;
  Log().Infof("Serving metrics and health checks on {}:{}", listen.substr(0, listen.rfind(':')),
              observed.server->port());
  return observed;
}

int TimerFailed(std::string_view what, const Status& why) {
  return StopWith(kExitFailure,
                  fmt::format("Error {} the polling timer: {}. Stopping the Connector", what, why));
}

}  // namespace

int RunConnector(const Env& base_env, const PassTuning& tuning, const ConnectorHooks& hooks) {
  const StopSource& stop = *base_env.stop;
  Log().Infof("Starting kestrel-relay {}", KestrelVersion());
  // A reload asked for from here on is one the file read below may not hold.
  uint64_t reloads_seen = base_env.reload != nullptr ? base_env.reload->count() : 0;
  Config config = ReadAtStart(base_env);

  // Every report of the loop and its passes is judged for the health checks
  // and the service manager's watchdog, and shown as metrics when asked for.
  // Start-up refuses an unusable interval; until then the shortest period
  // judges it. A reload that changes the period moves the timer and these
  // with it; the endpoint's address stays as started.
  const std::chrono::nanoseconds period = config.polling_period.value_or(std::chrono::minutes(1));
  Health health(HealthOptions{period, tuning.progress_window, nullptr});
  ServiceNotifier notifier([&health] { return health.Alive().ok; });

  // Every requested stop leaves through here, so the log's last line says so.
  // Whatever the stopped pass left undone is still ahead of the checkpoint.
  const auto stopped = [&notifier] {
    (void)notifier.Stopping("Stopping");
    Log().Infof("Stopped");
    return 0;
  };
  if (std::optional<int> refused = CheckAtStart(config, base_env, hooks, &health, stopped)) {
    return *refused;
  }
  Result<Observed> observed = StartMetrics(config, base_env, period, &health);
  if (!observed.ok()) {
    return StopWith(kExitFailure,
                    fmt::format("Error starting the metrics endpoint: {}. Stopping the Connector",
                                observed.status()));
  }
  Metrics* const metrics = observed->metrics.get();
  std::vector<Recorder*> recorders = {&health, base_env.recorder};
  if (metrics != nullptr) recorders.push_back(metrics);
  FanOutRecorder recorder(std::move(recorders));
  Env env = base_env;
  env.recorder = &recorder;

  Log().Infof("Configuration validated successfully");
  // A store that cannot be opened gets its line from the pass.
  if (Result<std::string> line = StartupLine(config, env); line.ok()) Log().Infof("{}", *line);
  (void)notifier.Ready("Configuration validated; first pass running");

  int passes = 0;
  auto done = [&] { return hooks.max_passes && passes >= *hooks.max_passes; };
  auto run_pass = [&] {
    recorder.PassStarted();
    hooks.run_pass(config, env, tuning);
    recorder.PassEnded();
    ++passes;
    (void)notifier.SetStatus(PassStatusLine(health.summary(), env.clock->Now()));
  };

  run_pass();
  if (stop.requested()) return stopped();
  if (done()) return 0;

  const auto period_of = [&](const Config& c) {
    return hooks.timer_period ? hooks.timer_period(*c.polling_period) : *c.polling_period;
  };
  auto timer = PeriodicTimer::Create(period_of(config), stop);
  if (!timer.ok()) return TimerFailed("creating", timer.status());
  while (!done()) {
    auto tick = timer->WaitTick();
    if (!tick.ok()) return TimerFailed("waiting for", tick.status());
    if (*tick == 0) return stopped();
    if (env.reload != nullptr && env.reload->count() != reloads_seen) {
      reloads_seen = env.reload->count();
      std::optional<Config> fresh = ReadAgain(base_env, hooks, &health);
      if (stop.requested()) return stopped();
      if (fresh) {
        const bool new_period = fresh->polling_period != config.polling_period;
        if (fresh->MetricsConfig.Listen != config.MetricsConfig.Listen) {
          Log().Warningf(
              "The metrics section changed; the endpoint stays as it was started until the next "
              "start");
        }
        config = std::move(*fresh);
        health.SetPeriod(*config.polling_period);
        if (metrics != nullptr) {
          metrics->SetPeriod(*config.polling_period);
          metrics->SetProtocol(config.SyslogConfig.Protocol);
        }
        // The new period's grid starts with this pass.
        if (new_period) timer = PeriodicTimer::Create(period_of(config), stop);
        if (!timer.ok()) return TimerFailed("creating", timer.status());
      }
    }
    run_pass();
    if (stop.requested()) return stopped();
  }
  return 0;
}

}  // namespace kestrel
