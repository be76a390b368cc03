// A real Prometheus server (the Debian package's `prometheus`) for
// end-to-end tests: it listens on 127.0.0.1 at a free port, keeps its data in
// a temporary folder of its own, scrapes one target at a set interval, and
// answers instant queries through its HTTP API.
//
//   auto prometheus = PrometheusServer::Start("127.0.0.1:9464", 1s);
//   EXPECT_TRUE(prometheus->WaitForValue("kestrel_relay_up", [](double v) { return v == 1; }));
//
// Not thread-safe.
#ifndef KESTREL_TESTS_SUPPORT_PROMETHEUS_SERVER_H_
#define KESTREL_TESTS_SUPPORT_PROMETHEUS_SERVER_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrel::testing {

// A port on 127.0.0.1 that nothing listened on a moment ago.
int FreeLoopbackPort();

class PrometheusServer {
 public:
  // Starts the server and waits until it is ready; null (after a test
  // failure naming why) when it cannot be started.
  static std::unique_ptr<PrometheusServer> Start(const std::string& target,
                                                 std::chrono::milliseconds scrape_interval);
  // Stops the server and removes its data.
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  // The value of the instant query `promql`, which must give at most one
  // sample; nullopt while it gives none.
  std::optional<double> Query(const std::string& promql) const;
  // Asks `promql` every 200 ms until its value satisfies `accept`; the last
  // value seen, and whether it was accepted.
  std::pair<std::optional<double>, bool> WaitForValue(
      const std::string& promql, const std::function<bool(double)>& accept,
      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // What the server wrote to its standard output and error.
  std::string Output() const;

 private:
  PrometheusServer() = default;

  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_PROMETHEUS_SERVER_H_
