// An rsyslogd of a test's own that takes relp sessions on 127.0.0.1, so the
// test can kill and restart it without disturbing the shared receivers.
//
// Like the harness's receivers it has its own configuration, pid file and
// work folder, loads no local inputs, and writes each message as one line
// "PRI|TIMESTAMP|HOSTNAME|programname|procid|MSG" into a file of its own.
#ifndef KESTREL_TESTS_SUPPORT_LOCAL_RSYSLOGD_H_
#define KESTREL_TESTS_SUPPORT_LOCAL_RSYSLOGD_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::testing {

class LocalRsyslogd {
 public:
  // Empty when rsyslogd and its imrelp module are installed; else why not.
  static std::string Missing();

  // Writes the configuration for a free port under a new temporary folder.
  LocalRsyslogd();
  ~LocalRsyslogd();  // kills the process and removes the folder
  LocalRsyslogd(const LocalRsyslogd&) = delete;
  LocalRsyslogd& operator=(const LocalRsyslogd&) = delete;

  // Starts rsyslogd and waits (up to 20 s) until its port takes connections.
  bool Start();
  // Ends it with SIGKILL (nothing flushed) or SIGTERM, and reaps it.
  void Kill();
  void Stop();

  uint16_t port() const { return port_; }
  // Every line written so far, without line feeds.
  std::vector<std::string> Lines() const;
  size_t LineCount() const;
  // Waits until at least `n` lines were written.
  bool WaitForLines(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // rsyslogd's own notices, for failure messages.
  std::string Notices() const;

 private:
  void End(int signal_number);

  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_LOCAL_RSYSLOGD_H_
