// kestrel-relay: forwards CEF records from a cloud object store to syslog.
// Takes no arguments; everything comes from /opt/quillmarten/config/config.yaml.
//
// Two environment variables exist for the end-to-end tests only, so that a
// suite of faults runs in minutes instead of hours; an operator never sets
// them: KESTREL_TEST_ONLY_RETRY_DELAY_SCALE (a factor for every retry wait)
// and KESTREL_TEST_ONLY_HTTP_TIMINGS ("<connect ms>,<low-speed bytes/s>,
// <low-speed s>"). A third, for benchmarks, sets how many objects download
// ahead: KESTREL_TEST_ONLY_READ_AHEAD.
#include <cstdlib>
#include <memory>

#include "base/http.h"
#include "base/logger.h"
#include "base/rotating_file.h"
#include "base/shutdown.h"
#include "config.h"
#include "connector.h"
#include "record_stream.h"
#include "store/retry.h"

namespace {

constexpr char kRetryDelayScaleTestVariable[] = "KESTREL_TEST_ONLY_RETRY_DELAY_SCALE";

void ApplyTestOnlyTimings() {
  if (const char* scale = std::getenv(kRetryDelayScaleTestVariable)) {
    char* end = nullptr;
    const double value = std::strtod(scale, &end);
    if (end != scale && *end == '\0') {
      kestrel::SetRetryDelayScaleForTesting(value);
    } else {
      kestrel::Log().Errorf("Ignoring {}={}: not a number", kRetryDelayScaleTestVariable, scale);
    }
  }
  if (const char* read_ahead = std::getenv(kestrel::kReadAheadTestVariable)) {
    if (kestrel::Status s = kestrel::SetReadAheadForTesting(read_ahead); !s.ok()) {
      kestrel::Log().Errorf("{}", s);
    }
  }
  if (const char* timings = std::getenv(kestrel::kTransportTimingsTestVariable)) {
    if (kestrel::Status s = kestrel::SetTransportTimingsForTesting(timings); !s.ok()) {
      kestrel::Log().Errorf("{}", s);
    }
  }
}

}  // namespace

int main() {
  // First of all: the signal mask must be in place before any thread starts.
  const kestrel::Status signals = kestrel::InstallStopSignals();
  kestrel::Log().SetOutput(std::make_shared<kestrel::RotatingFile>(kestrel::kLogPath));
  if (!signals.ok()) {
    kestrel::Log().Errorf("Error setting up a clean stop on SIGTERM and SIGINT: {}", signals);
  }
  ApplyTestOnlyTimings();
  return kestrel::RunConnector(kestrel::kConfigPath);
}
