// What the tests of the syslog forwarder and of the output layers under it
// share: a fixture with a fixed clock and host name whose log lines are
// captured, and helpers for the messages they expect.
#ifndef KESTREL_TESTS_SUPPORT_SYSLOG_FIXTURE_H_
#define KESTREL_TESTS_SUPPORT_SYSLOG_FIXTURE_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "base/timeutil.h"
#include "config.h"
#include "output/syslog_writer.h"
#include "support/daemon.h"
#include "support/fakes.h"
#include "support/syslog_receiver.h"
#include "syslog.h"

namespace kestrel::testing {

// 2024-03-05 14:07:09.5 on a host one hour east of UTC.
inline const Time kMarch5 = Time::FromCivil({2024, 3, 5, 14, 7, 9, 500000000}, 3600);

// This process's id, as the tag of every message it sends carries it.
inline std::string Pid() { return std::to_string(::getpid()); }

// A TCP socket listening on a free port of 127.0.0.1 (in `*port`), for a
// test's own receiver; a failure fails the test.
inline int ListenOnLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "listen: " << strerror(errno);
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// A forwarder on host "relay01" whose clock stands still at kMarch5: env_
// for a SyslogWriter, options_ for sendSyslogMessage (its "Error writing to
// syslog" lines go to stderr_). Every log line is captured in log_; dir_ is a
// fresh folder, removed afterwards.
class SyslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.dialer = &dialer_;
    env_.clock = &clock_;
    env_.host_name = [] { return std::string("relay01"); };
    options_.clock = &clock_;
    options_.host_name = env_.host_name;
    options_.error_output = &stderr_;
    dir_ = testing::MakeTempDir();
  }
  void TearDown() override { testing::RemoveTree(dir_); }

  SyslogConfig ConfigFor(const SyslogReceiver& receiver) {
    SyslogConfig syslog;
    receiver.Configure(&syslog);
    return syslog;
  }
  // Error lines that reached the log.
  std::vector<std::string> ErrorLines() const { return LinesOf("level=error"); }
  std::vector<std::string> WarningLines() const { return LinesOf("level=warning"); }
  std::vector<std::string> LinesOf(std::string_view level) const {
    std::vector<std::string> out;
    for (const std::string& line : log_->lines()) {
      if (line.find(level) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  FixedClock clock_{kMarch5};
  SocketDialer dialer_{DialerOptions{}};
  SyslogWriterOptions env_;
  SyslogSendOptions options_;
  CaptureSink stderr_;
  std::shared_ptr<CaptureSink> log_ = std::make_shared<CaptureSink>();
  testing::ScopedLogCapture capture_{log_};
  std::string dir_;
};

// `n` lines of `width` bytes, each holding one numbered record after a
// prefix that is not part of it.
inline std::string ManyRecords(size_t n, size_t width) {
  std::string content;
  for (size_t i = 0; i < n; ++i) {
    std::string line = "Mar 5 host CEF:1|Vendor|Product|1.0|" + std::to_string(i) + "|";
    line.resize(width, 'x');
    content += line;
    content += '\n';
  }
  return content;
}

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_SYSLOG_FIXTURE_H_
