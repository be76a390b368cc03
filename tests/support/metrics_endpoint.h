// What the tests of the metrics and of their HTTP endpoint share: a
// monotonic clock moved by hand, a GET of the endpoint, the samples of a text
// exposition, and a fixture that serves one Metrics and one Health on a free
// port of 127.0.0.1.
#ifndef KESTREL_TESTS_SUPPORT_METRICS_ENDPOINT_H_
#define KESTREL_TESTS_SUPPORT_METRICS_ENDPOINT_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/recorder.h"
#include "health.h"
#include "metrics.h"
#include "metrics_server.h"
#include "support/fakes.h"

namespace kestrel::testing {

// A monotonic clock that only moves when told. Thread-safe.
class FakeSteady {
 public:
  SteadyNow fn() {
    return [this] {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.load()));
    };
  }
  void Advance(std::chrono::nanoseconds by) { ns_ += by.count(); }

 private:
  std::atomic<int64_t> ns_{1'000'000'000'000};
};

inline constexpr auto kPeriod = std::chrono::minutes(5);

// Each sample of a text exposition, keyed by its name and labels as written
// ("kestrel_relay_skipped_objects_total{reason=\"corrupt\"}").
std::map<std::string, double> Samples(const std::string& text);

// `promtool check metrics` on `exposition`: its exit status and what it
// printed (one lint problem per line).
std::pair<int, std::string> PromtoolCheckMetrics(const std::string& exposition);

struct Answer {
  long status = 0;
  std::string body;
};

// `method` of http://127.0.0.1:<port><path>; a failed exchange (nothing
// listening yet, a daemon gone) gives status 0 and the failure's text as
// the body, which no test takes for an answer.
Answer Get(int port, const std::string& path, const std::string& method = "GET");

class MetricsEndpoint : public ::testing::Test {
 protected:
  void SetUp() override { Start(MetricsServerOptions()); }

  // Serves metrics_ and health_ with `options` on a free port, in place of
  // the server running.
  void Start(MetricsServerOptions options);

  std::map<std::string, double> Scrape();

  // Both recorders hear every report, as the daemon's fan-out makes them.
  Recorder& recorder() { return fan_out_; }

  FixedClock clock_{At("2024-03-05T10:00:00Z")};
  FakeSteady steady_;
  Metrics metrics_{MetricsOptions{&clock_, "1.2.3", "tcp", kPeriod, steady_.fn()}};
  Health health_{HealthOptions{kPeriod, kProgressWindow, steady_.fn()}};
  FanOutRecorder fan_out_{{&metrics_, &health_}};
  std::unique_ptr<MetricsServer> server_;
};

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_METRICS_ENDPOINT_H_
