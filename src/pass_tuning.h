// How a pass is tuned: what the daemon runs with unless an end-to-end test
// or a benchmark sets otherwise (see test_only_settings.h). Plain values,
// copied freely; they travel from main through the loop into each pass,
// beside the Env, which holds only the platform's edges.
#ifndef KESTREL_PASS_TUNING_H_
#define KESTREL_PASS_TUNING_H_

#include <chrono>

#include "health.h"
#include "quarantine.h"
#include "record_stream.h"
#include "syslog.h"

namespace kestrel {

struct PassTuning {
  // Objects that download while an earlier one is forwarded.
  int read_ahead = kReadAheadObjects;
  // The quarantine's back-off and bounds (its noun is the pass's to set).
  QuarantineOptions quarantine;
  // How long a running pass may show no progress before the health check
  // and the service manager's watchdog take it for held.
  std::chrono::nanoseconds progress_window = kProgressWindow;
};

}  // namespace kestrel

#endif  // KESTREL_PASS_TUNING_H_
