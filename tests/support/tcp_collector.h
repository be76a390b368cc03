// Accepts TCP connections on 127.0.0.1 and keeps every byte received, one
// connection after another (as a syslog sender that opens a connection per
// message uses it).
#ifndef KESTREL_TESTS_SUPPORT_TCP_COLLECTOR_H_
#define KESTREL_TESTS_SUPPORT_TCP_COLLECTOR_H_

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrel::testing {

class TcpCollector {
 public:
  TcpCollector();
  ~TcpCollector();
  TcpCollector(const TcpCollector&) = delete;
  TcpCollector& operator=(const TcpCollector&) = delete;

  int port() const { return port_; }
  std::string Bytes() const;
  // The received lines, line feeds dropped.
  std::vector<std::string> Lines() const;
  // The CEF records received, in order: from "CEF:1|" to the end of its line.
  std::vector<std::string> Records() const;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::string data_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_TCP_COLLECTOR_H_
