// kestrel-relay: forwards CEF records from a cloud object store to syslog.
// Takes no arguments; everything comes from /opt/quillmarten/config/config.yaml.
#include <memory>

#include "config.h"
#include "connector.h"
#include "logger.h"
#include "rotating_file.h"

int main() {
  kestrel::Log().SetOutput(std::make_shared<kestrel::RotatingFile>(kestrel::kLogPath));
  return kestrel::RunConnector(kestrel::kConfigPath);
}
