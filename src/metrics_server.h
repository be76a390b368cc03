// The HTTP endpoint of the metrics and the health checks.
//
// MetricsServer serves GET /metrics (the text format, through
// prometheus-cpp's exposer), /healthz and /readyz (Health's verdicts: 200 or
// 503 with the reason). Its threads, queue, request size and request time
// are bounded, so a flood of scrapes costs the daemon a fixed amount of
// memory and two threads, and the pass never waits for it.
#ifndef KESTREL_METRICS_SERVER_H_
#define KESTREL_METRICS_SERVER_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/fileutil.h"
#include "base/status.h"
#include "health.h"
#include "metrics.h"

namespace prometheus {
class Exposer;
}  // namespace prometheus

namespace kestrel {

// Where the endpoint listens unless the configuration says otherwise.
inline constexpr char kDefaultMetricsListen[] = "127.0.0.1:9464";

// Checks a `listen` setting: a dotted IPv4 address, a colon and a port
// (0 asks for any free port). The library underneath has no IPv6.
Status CheckMetricsListen(std::string_view listen);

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
// is destroyed. Both must outlive it. Start and the destructor are called
// from one thread; requests are answered on the server's own.
class MetricsServer {
 public:
  // Binds and starts serving. Fails with one line naming the address and
  // the reason when the address cannot be bound or is not usable.
  static Result<std::unique_ptr<MetricsServer>> Start(const MetricsServerOptions& options,
                                                      Metrics* metrics, const Health* health);
  // Stops accepting at once and waits for the requests in flight, each
  // bounded by the request time.
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The port actually bound (the one asked for, or the one chosen for 0).
  int port() const { return port_; }

 private:
  MetricsServer() = default;

  std::unique_ptr<prometheus::Exposer> exposer_;
  // A second descriptor of the exposer's listening socket, through which
  // the destructor wakes the accepting thread; invalid if none was found.
  UniqueFd listener_;
  int port_ = 0;
};

}  // namespace kestrel

#endif  // KESTREL_METRICS_SERVER_H_
