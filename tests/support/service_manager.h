// Where the service manager would listen for a daemon's notifications: a
// datagram socket in a temporary folder, named by NOTIFY_SOCKET (and
// WATCHDOG_USEC when a watchdog is asked for) in this process's environment
// while the object lives, or handed to a daemon started by the test.
// Not thread-safe.
#ifndef KESTREL_TESTS_SUPPORT_SERVICE_MANAGER_H_
#define KESTREL_TESTS_SUPPORT_SERVICE_MANAGER_H_

#include <chrono>
#include <optional>
#include <string>

#include "base/fileutil.h"

namespace kestrel::testing {

class ServiceManagerSocket {
 public:
  // `set_environment`: also set the variables in this process.
  explicit ServiceManagerSocket(std::optional<std::chrono::microseconds> watchdog = std::nullopt,
                                bool set_environment = true);
  ~ServiceManagerSocket();
  ServiceManagerSocket(const ServiceManagerSocket&) = delete;
  ServiceManagerSocket& operator=(const ServiceManagerSocket&) = delete;

  // "NOTIFY_SOCKET=<path>", for a daemon's environment.
  std::string Variable() const { return "NOTIFY_SOCKET=" + path_; }

  // The next message, or nullopt when none comes within `timeout`.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Drops whatever has arrived so far.
  void Drain();

 private:
  std::string dir_;
  std::string path_;
  UniqueFd fd_;
  bool set_environment_;
};

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_SERVICE_MANAGER_H_
