// kestrel-relay: forwards CEF records from a cloud object store to syslog.
// Takes no arguments; everything comes from /opt/quillmarten/config/config.yaml.
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/logger.h"
#include "base/rotating_file.h"
#include "base/shutdown.h"
#include "config.h"
#include "connector.h"
#include "env.h"

int main() {
  // First of all: the signal mask must be in place before any thread starts.
  const kestrel::Status signals = kestrel::InstallStopSignals(&kestrel::LogStopSignal);
  kestrel::Log().SetOutput(std::make_shared<kestrel::RotatingFile>(kestrel::kLogPath));
  if (!signals.ok()) {
    kestrel::Log().Errorf("Error setting up a clean stop on SIGTERM and SIGINT: {}", signals);
  }

  // The environment's test-only settings are read here and nowhere else.
  std::vector<kestrel::Status> problems;
  const kestrel::TestOnlySettings test_only = kestrel::ReadTestOnlySettings(std::getenv, &problems);
  for (const kestrel::Status& problem : problems) kestrel::Log().Errorf("{}", problem);
  std::unique_ptr<kestrel::ScaledSleeper> scaled_sleeper;
  const kestrel::Env env =
      kestrel::WithTestOnlySettings(kestrel::Env::Default(), test_only, &scaled_sleeper);

  return kestrel::RunConnector(env);
}
