// kestrel-relay: forwards CEF records from a cloud object store to syslog.
// Takes no arguments; everything comes from /opt/quillmarten/config/config.yaml.
#include <memory>

#include "config.h"
#include "connector.h"
#include "logger.h"
#include "rotating_file.h"
#include "shutdown.h"

int main() {
  // First of all: the signal mask must be in place before any thread starts.
  const kestrel::Status signals = kestrel::InstallStopSignals();
  kestrel::Log().SetOutput(std::make_shared<kestrel::RotatingFile>(kestrel::kLogPath));
  if (!signals.ok()) {
    kestrel::Log().Errorf("Error setting up a clean stop on SIGTERM and SIGINT: {}", signals);
  }
  return kestrel::RunConnector(kestrel::kConfigPath);
}
