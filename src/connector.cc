#include "connector.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>

#include "aws.h"
#include "azure.h"
#include "base/logger.h"
#include "health.h"
#include "metrics.h"
#include "notify.h"
#include "util.h"

namespace kestrel {

void startProcessing(Config config, const Env& env) {
  if (config.SelectedCloud == "aws") {
    processAws(std::move(config), env);
  } else {
    processAzure(std::move(config), env);
  }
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

int RunConnector(const Env& base_env, const ConnectorHooks& hooks) {
  const StopSource& stop = *base_env.stop;

  Config config;
  // A missing or broken file leaves an empty record, which validation rejects.
  (void)ReadConfig(base_env.config_path(), &config);

  setLogger(config.LogLevel);

  // Every report of the loop and its passes is judged for the health checks
  // and the service manager's watchdog, and shown as metrics when asked for.
  // An unusable interval ends the loop after the first pass; until then the
  // shortest period judges it.
  const std::chrono::nanoseconds period = config.polling_period.value_or(std::chrono::minutes(1));
  Health health(HealthOptions{period, base_env.progress_window, nullptr});
  ServiceNotifier notifier([&health] { return health.Alive().ok; });

  // Every requested stop leaves through here, so the log's last line says so.
  // Whatever the stopped pass left undone is still ahead of the checkpoint.
  const auto stopped = [&notifier] {
    (void)notifier.Stopping("Stopping");
    Log().Infof("Stopped");
    return 0;
  };

  Status valid = hooks.validate ? hooks.validate(config) : ValidateConfiguration(config, base_env);
  // Validation may talk to the store; a stop that cut it short is no verdict
  // on the configuration.
  if (stop.requested()) return stopped();
  if (!valid.ok()) {
    Log().Errorf("Error validating configuration: {}. Stopping the Connector", valid);
    return 1;
  }
  Status syslog_valid = validateSysLog(config);
  if (!syslog_valid.ok()) {
    Log().Errorf("Error validating syslog configuration: {}", syslog_valid);
  }

  std::unique_ptr<Metrics> metrics;
  std::unique_ptr<MetricsServer> metrics_server;
  if (!config.MetricsConfig.Listen.empty()) {
    metrics = std::make_unique<Metrics>(
        MetricsOptions{base_env.clock, "", config.SyslogConfig.Protocol, period, nullptr});
    MetricsServerOptions server_options;
    server_options.listen = config.MetricsConfig.Listen;
    Result<std::unique_ptr<MetricsServer>> started =
        MetricsServer::Start(server_options, metrics.get(), &health);
    if (!started.ok()) {
      Log().Errorf("Error starting the metrics endpoint: {}. Stopping the Connector",
                   started.status());
      return 1;
    }
    metrics_server = std::move(started).value();
    const std::string& listen = config.MetricsConfig.Listen;
    Log().Infof("Serving metrics and health checks on {}:{}", listen.substr(0, listen.rfind(':')),
                metrics_server->port());
  }
  std::vector<Recorder*> recorders = {&health, base_env.recorder};
  if (metrics != nullptr) recorders.push_back(metrics.get());
  FanOutRecorder recorder(std::move(recorders));
  Env env = base_env;
  env.recorder = &recorder;

  Log().Infof("Configuration validated successfully");
  (void)notifier.Ready("Configuration validated; first pass running");

  int passes = 0;
  auto done = [&] { return hooks.max_passes && passes >= *hooks.max_passes; };
  auto run_pass = [&] {
    recorder.PassStarted();
    hooks.run_pass(config, env);
    recorder.PassEnded();
    ++passes;
    (void)notifier.SetStatus(PassStatusLine(health.summary(), env.clock->Now()));
  };

  run_pass();
  if (stop.requested()) return stopped();
  if (done()) return 0;

  if (!config.polling_period) {
    Log().Errorf(
        "Invalid interval_minutes \"{}\": it must be a whole number of minutes from 1 to {}. "
        "Stopping the Connector",
        config.Interval, kMaxIntervalMinutes);
    return 1;
  }
  auto timer = PeriodicTimer::Create(*config.polling_period, stop);
  if (!timer.ok()) {
    Log().Errorf("Error creating the polling timer: {}. Stopping the Connector", timer.status());
    return 1;
  }
  while (!done()) {
    auto tick = timer->WaitTick();
    if (!tick.ok()) {
      Log().Errorf("Error waiting for the polling timer: {}. Stopping the Connector",
                   tick.status());
      return 1;
    }
    if (*tick == 0) return stopped();
    run_pass();
    if (stop.requested()) return stopped();
  }
  return 0;
}

}  // namespace kestrel
