// kestrel-relay: forwards CEF records from a cloud object store to syslog.
// Everything it is told comes from /opt/quillmarten/config/config.yaml; the
// only argument it knows is --version.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/instance_lock.h"
#include "base/logger.h"
#include "base/rotating_file.h"
#include "base/shutdown.h"
#include "base/version.h"
#include "config.h"
#include "connector.h"
#include "test_only_settings.h"

namespace {

// Takes lines and keeps none: for a log that may not be writable, whose
// lines are said on standard error anyway.
class DiscardingSink : public kestrel::LogSink {
 public:
  kestrel::Status Write(std::string_view) override { return kestrel::Status::OK(); }
};

constexpr char kUsage[] =
    "usage: kestrel-relay [--version]\n"
    "Forwards CEF records from cloud object storage to syslog, as configured in\n"
    "/opt/quillmarten/config/config.yaml. Run it as the kestrel-relay service.\n"
    "  --version  print the version and exit\n";

}  // namespace

int main(int argc, char** argv) {
  // Arguments are answered before anything under the root is touched.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    const std::string_view version = kestrel::KestrelVersion();
    std::printf("kestrel-relay %.*s\n", static_cast<int>(version.size()), version.data());
    return 0;
  }
  if (argc > 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // A receiver that goes away is a failed write, never the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  // The signal mask must be in place before any thread starts.
  const kestrel::Status signals = kestrel::InstallStopSignals(&kestrel::LogReceivedSignal);

  // The environment's test-only settings are read here and nowhere else.
  std::vector<kestrel::Status> problems;
  const kestrel::TestOnlySettings test_only = kestrel::ReadTestOnlySettings(std::getenv, &problems);
  std::unique_ptr<kestrel::ScaledSleeper> scaled_sleeper;
  kestrel::PassTuning tuning;
  const kestrel::Env env =
      kestrel::WithTestOnlySettings(kestrel::Env::Default(), test_only, &scaled_sleeper, &tuning);

  // A second copy would move the same checkpoint and write the same log, so
  // it says why on standard error and leaves both alone.
  kestrel::Result<kestrel::InstanceLock> lock = kestrel::InstanceLock::Acquire(env.lock_path());
  if (!lock.ok()) {
    if (lock.status().IsUnavailable()) {
      std::fprintf(stderr, "kestrel-relay is already running (it holds %s); not starting another\n",
                   env.lock_path().c_str());
    } else {
      // Most often a root the daemon may not write in (read-only, or owned
      // by another user). The log may still be writable, on a mount of its
      // own: the line goes there too, where nothing but standard error
      // would otherwise say why the daemon keeps failing.
      const std::string line = fmt::format(
          "kestrel-relay cannot take its lock: {}; the folder {} must be writable by the daemon",
          lock.status().message(), env.root);
      std::fprintf(stderr, "%s\n", line.c_str());
      kestrel::Log().SetOutput(std::make_shared<kestrel::RotatingFile>(kestrel::kLogPath));
      kestrel::Log().SetErrorOutput(std::make_shared<DiscardingSink>());
      kestrel::Log().Errorf("{}", line);
    }
    return kestrel::kExitFailure;
  }

  kestrel::Log().SetOutput(std::make_shared<kestrel::RotatingFile>(kestrel::kLogPath));
  if (!signals.ok()) {
    kestrel::Log().Errorf("Error setting up a clean stop on SIGTERM and SIGINT: {}", signals);
  }
  for (const kestrel::Status& problem : problems) kestrel::Log().Errorf("{}", problem);
  return kestrel::RunConnector(env, tuning);
}
