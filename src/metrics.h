// The relay's Prometheus metrics, and the HTTP endpoint that serves them
// with the health checks.
//
// Metrics turns the reports of the loop, the pass, the store clients and the
// forwarder into counters, gauges and a histogram, named by Prometheus's
// conventions (kestrel_relay_ prefix, base units, _total for counters) with
// labels from small fixed sets only, never an object's name. Counters are
// atomics; the gauges that depend on the time (lag, ages) are worked out
// from atomics when a scrape asks, so a scrape never holds up a report.
//
// MetricsServer serves GET /metrics (the text format, through
// prometheus-cpp's exposer), /healthz and /readyz (Health's verdicts: 200 or
// 503 with the reason). Its threads, queue, request size and request time
// are bounded, so a flood of scrapes costs the daemon a fixed amount of
// memory and two threads, and the pass never waits for it.
#ifndef KESTREL_METRICS_H_
#define KESTREL_METRICS_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/recorder.h"
#include "base/status.h"
#include "base/timeutil.h"
#include "health.h"

namespace prometheus {
class Collectable;
class Exposer;
}  // namespace prometheus

namespace kestrel {

// Where the endpoint listens unless the configuration says otherwise.
inline constexpr char kDefaultMetricsListen[] = "127.0.0.1:9464";

// Checks a `listen` setting: a dotted IPv4 address, a colon and a port
// (0 asks for any free port). The library underneath has no IPv6.
Status CheckMetricsListen(std::string_view listen);

struct MetricsOptions {
  // The wall clock for the lag, the ages and the time of the last pass.
  const Clock* clock = &SystemClock();
  // The relay's version, for kestrel_relay_build_info.
  std::string version;
  // The syslog protocol in use, for kestrel_relay_receiver_info.
  std::string protocol;
  // The polling period, shown so that alerts can be written in periods.
  std::chrono::nanoseconds period{std::chrono::minutes(5)};
  // The monotonic clock for pass durations; null: std::chrono::steady_clock.
  SteadyNow now;
};

// Thread-safe. Outlives every MetricsServer that serves it.
class Metrics final : public Recorder {
 public:
  explicit Metrics(MetricsOptions options);
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // A reloaded configuration's polling period and syslog protocol.
  void SetPeriod(std::chrono::nanoseconds period);
  void SetProtocol(std::string_view protocol);

  // What a server collects on each scrape.
  std::vector<std::weak_ptr<prometheus::Collectable>> collectables() const;

  void PassStarted() override;
  void PassFailed(PassFailure failure) override;
  void PassEnded() override;
  void CheckpointAt(const Time& time) override;
  void OldestWaiting(std::optional<Time> last_modified) override;
  void StoreRequested(StoreRequest request) override;
  void Downloaded(uint64_t bytes) override;
  void ReceiverReached(bool reachable) override;
  void Forwarded(uint64_t records, uint64_t bytes) override;
  void ObjectForwarded() override;
  void ObjectSkipped(SkipReason reason) override;
  void QuarantineHolds(size_t entries, std::optional<Time> oldest_since) override;

 private:
  struct Families;  // the prometheus-cpp metrics and the atomics behind them

  const SteadyNow now_;
  const Clock* const clock_;
  std::unique_ptr<Families> families_;
};

struct MetricsServerOptions {
  // "<IPv4 address>:<port>".
  std::string listen = kDefaultMetricsListen;
  // Threads that answer requests; one more accepts connections.
  int threads = 2;
  // Accepted connections that may wait for a thread; more wait in the
  // kernel's backlog of the same size, and beyond it are refused.
  int queue = 8;
  // Longest request head taken; a longer one is refused.
  int max_request_bytes = 8192;
  // How long a client may take to send its request and read the answer.
  std::chrono::milliseconds request_timeout{10000};
};

// Serves one Metrics and one Health over HTTP on its own threads until it
// is destroyed. Both must outlive it.
class MetricsServer {
 public:
  // Binds and starts serving. Fails with one line naming the address and
  // the reason when the address cannot be bound or is not usable.
  static Result<std::unique_ptr<MetricsServer>> Start(const MetricsServerOptions& options,
                                                      Metrics* metrics, const Health* health);
  // Stops accepting and waits for the requests in flight.
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The port actually bound (the one asked for, or the one chosen for 0).
  int port() const { return port_; }

 private:
  MetricsServer() = default;

  std::unique_ptr<prometheus::Exposer> exposer_;
  std::string host_;  // the address listened on
  int port_ = 0;
};

}  // namespace kestrel

#endif  // KESTREL_METRICS_H_
