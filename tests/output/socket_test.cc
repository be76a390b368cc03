// The sockets under the receiver's connections: addresses and name
// resolution, a write that waits for a receiver that stopped reading, and
// the waits at the end of a file for the receiver's end.
#include "output/socket.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/shutdown.h"
#include "config.h"
#include "output/dialer.h"
#include "support/syslog_fixture.h"
#include "support/syslog_receiver.h"
#include "syslog.h"

namespace kestrel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ManyRecords;
using testing::SyslogReceiver;
using testing::SyslogTest;
using Kind = SyslogReceiver::Kind;

// --- Addresses and the probe ---------------------------------------------

TEST_F(SyslogTest, ResolvesHostNamesAndForcesFamilies) {
  auto receiver = SyslogReceiver::Start(Kind::kTcp);
  const std::string port = std::to_string(receiver->port());
  SocketDialer dialer{DialerOptions{}};
  for (std::string network : {"tcp", "tcp4"}) {
    auto conn = dialer.Dial(network, "localhost:" + port);
    EXPECT_TRUE(conn.ok()) << network << ": " << conn.status().message();
  }
  EXPECT_FALSE(dialer.Dial("tcp6", "127.0.0.1:" + port).ok());
}

TEST_F(SyslogTest, BracketedIpv6LiteralWorks) {
  SyslogReceiver::Options ipv6;
  ipv6.ipv6 = true;
  auto receiver = SyslogReceiver::Start(Kind::kTcp, ipv6);
  if (receiver == nullptr) GTEST_SKIP() << "no IPv6 loopback on this host";
  SyslogConfig config = ConfigFor(*receiver);
  ASSERT_EQ(config.IP, "[::1]");
  ASSERT_TRUE(sendSyslogMessage(config, "file.log", "CEF:1|v6", options_).ok());
  ASSERT_TRUE(receiver->WaitForMessages(1));
  EXPECT_THAT(receiver->Messages()[0], HasSubstr("]: CEF:1|v6"));
  // The same literal without brackets is refused before anything is sent.
  config.IP = "::1";
  EXPECT_FALSE(sendSyslogMessage(config, "file.log", "CEF:1|v6", options_).ok());
  EXPECT_EQ(receiver->connections_accepted(), 2u);
}

// --- Waits ---------------------------------------------------------------

TEST_F(SyslogTest, ReceiverThatStopsReadingCannotHoldTheSenderForEver) {
  SyslogReceiver::Options opts;
  opts.read = false;
  auto receiver = SyslogReceiver::Start(Kind::kTcp, opts);
  SocketDialer dialer({.write_timeout = std::chrono::milliseconds(200)});
  options_.dialer = &dialer;
  options_.drain_timeout = std::chrono::milliseconds(200);
  // Far more than the socket buffers hold: a write stalls.
  Status s =
      sendSyslogMessage(ConfigFor(*receiver), "file.log", ManyRecords(200000, 200), options_);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("receiver took nothing for 200 ms"));
  EXPECT_THAT(ErrorLines(), ElementsAre(HasSubstr("Error writing to syslog: ")));
}

// --- End of stream ------------------------------------------------------

// A listener that takes the probe, leaves the next connection in its queue,
// where the kernel takes the file's bytes, and then closes: the queued
// connection is reset with everything unread.
class ListenerClosedAfterProbe {
 public:
  ListenerClosedAfterProbe() {
    fd_ = testing::ListenOnLoopback(&port_);
    thread_ = std::thread([this] {
      const int probe = ::accept(fd_, nullptr, nullptr);
      if (probe >= 0) ::close(probe);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ::close(fd_);
    });
  }
  ~ListenerClosedAfterProbe() { thread_.join(); }
  SyslogConfig Config() const {
    SyslogConfig syslog;
    syslog.IP = "127.0.0.1";
    syslog.Port = port_;
    syslog.Protocol = "tcp";
    return syslog;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(SyslogTest, FileFailsWhenTheReceiverClosesWithItUnread) {
  const std::string content = ManyRecords(100, 200);
  {
    SCOPED_TRACE("a receiver that resets its connections unread");
    SyslogReceiver::Options opts;
    opts.reset_unread_after = std::chrono::milliseconds(200);
    auto receiver = SyslogReceiver::Start(Kind::kTcp, opts);
    Status s = sendSyslogMessage(ConfigFor(*receiver), "file.log", content, options_);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.IsUnavailable()) << s.message();
    EXPECT_THAT(s.message(), HasSubstr("reset by peer"));
    EXPECT_EQ(receiver->byte_count(), 0u);
  }
  {
    SCOPED_TRACE("a listener closed with the file's connection in its queue");
    ListenerClosedAfterProbe receiver;
    Status s = sendSyslogMessage(receiver.Config(), "file.log", content, options_);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.IsUnavailable()) << s.message();
  }
  EXPECT_THAT(ErrorLines(), ElementsAre(HasSubstr("Error writing to syslog: "),
                                        HasSubstr("Error writing to syslog: ")));
  EXPECT_TRUE(WarningLines().empty());
}

// A stop does not wait out a receiver that is slow to answer our end: the
// file counts as not sent (it goes at the next start), on no new connection.
TEST_F(SyslogTest, AStopEndsTheWaitForTheReceiversEnd) {
  SyslogReceiver::Options opts;
  opts.close_on_end = false;
  auto silent = SyslogReceiver::Start(Kind::kTcp, opts);
  StopSource stop;
  options_.stop = &stop;
  std::thread stopper([&] {
    silent->WaitForMessages(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.Request();
  });
  Status s = sendSyslogMessage(ConfigFor(*silent), "file.log", "CEF:1|a\nCEF:1|b\n", options_);
  stopper.join();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.IsUnavailable()) << s.message();
  EXPECT_THAT(s.message(), HasSubstr("stopping"));
  EXPECT_EQ(silent->connections_accepted(), 2u);  // the probe and the file's
  EXPECT_TRUE(WarningLines().empty());
  EXPECT_TRUE(ErrorLines().empty());
}

}  // namespace
}  // namespace kestrel
