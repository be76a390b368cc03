// The syslog writer: each text framed as one syslog line, the header's
// fields, and the connection it keeps to the receiver.
#include "output/syslog_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/timeutil.h"
#include "support/fakes.h"
#include "support/syslog_fixture.h"
#include "support/syslog_receiver.h"

namespace kestrel {
namespace {

using ::testing::ElementsAre;
using testing::FixedClock;
using ::testing::HasSubstr;
using testing::kMarch5;
using testing::Pid;
using testing::SyslogReceiver;
using testing::SyslogTest;
using Kind = SyslogReceiver::Kind;

// 2024-11-23 02:03:04 in UTC.
const Time kNov23Utc = Time::FromCivil({2024, 11, 23, 2, 3, 4, 0}, 0);

// --- Host name ------------------------------------------------------------

TEST_F(SyslogTest, WithoutHostNameTheFirstLocalAddressIsUsedForLife) {
  auto receiver = SyslogReceiver::Start(Kind::kTcp);
  env_.host_name = [] { return std::string(); };
  auto writer = SyslogWriter::Open("tcp", receiver->address(), 6, "kestrel-emitter", env_);
  ASSERT_TRUE(writer.ok()) << writer.status().message();
  const std::string host = (*writer)->host_name();
  EXPECT_THAT(host, ::testing::MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
  ASSERT_TRUE((*writer)->Send(6, "one").ok());
  ASSERT_TRUE(receiver->WaitForMessages(1));
  // A new connection (new local port) keeps the first name.
  receiver->CloseConnections();
  ASSERT_TRUE((*writer)->Send(6, "two").ok());
  ASSERT_TRUE(receiver->WaitForMessages(2));
  EXPECT_EQ(receiver->connections_accepted(), 2u);
  const std::string prefix =
      "<6>2024-03-05T14:07:09+01:00 " + host + " kestrel-emitter[" + Pid() + "]: ";
  EXPECT_THAT(receiver->Messages(), ElementsAre(prefix + "one", prefix + "two"));
}

// --- Bytes on the wire ----------------------------------------------------

TEST_F(SyslogTest, SendFramesEachTextAsOneLine) {
  struct Case {
    Time now;
    std::string text;
    std::string wire;  // after the tag
  };
  const std::string pid = Pid();
  const Case kCases[] = {
      {kMarch5, "CEF:1|Acme|Gateway|2.0|100|Login|5|src=192.0.2.7",
       "<6>2024-03-05T14:07:09+01:00 relay01 kestrel-emitter[" + pid +
           "]: CEF:1|Acme|Gateway|2.0|100|Login|5|src=192.0.2.7\n"},
      {kNov23Utc, "utc", "<6>2024-11-23T02:03:04Z relay01 kestrel-emitter[" + pid + "]: utc\n"},
      {Time::FromCivil({2024, 1, 2, 3, 4, 5, 0}, -(9 * 3600 + 30 * 60)), "west",
       "<6>2024-01-02T03:04:05-09:30 relay01 kestrel-emitter[" + pid + "]: west\n"},
      {kMarch5, "ends with lf\n",
       "<6>2024-03-05T14:07:09+01:00 relay01 kestrel-emitter[" + pid + "]: ends with lf\n"},
      {kMarch5, "", "<6>2024-03-05T14:07:09+01:00 relay01 kestrel-emitter[" + pid + "]: \n"},
      {kMarch5, "cr\r",
       "<6>2024-03-05T14:07:09+01:00 relay01 kestrel-emitter[" + pid + "]: cr\r\n"},
  };
  auto receiver = SyslogReceiver::Start(Kind::kTcp);
  std::string want;
  for (const Case& c : kCases) {
    FixedClock clock(c.now);
    SyslogWriterOptions env = env_;
    env.clock = &clock;
    auto writer = SyslogWriter::Open("tcp", receiver->address(), 6, "kestrel-emitter", env);
    ASSERT_TRUE(writer.ok()) << writer.status().message();
    Result<size_t> sent = (*writer)->Send(6, c.text);
    ASSERT_TRUE(sent.ok()) << sent.status().message();
    EXPECT_EQ(*sent, c.text.size());
    EXPECT_TRUE((*writer)->Close().ok());
    want += c.wire;
  }
  ASSERT_TRUE(receiver->WaitForMessages(std::size(kCases)));
  std::string got;
  for (const std::string& b : receiver->ConnectionBytes()) got += b;
  EXPECT_EQ(got, want);
}

TEST_F(SyslogTest, PriorityKeepsFacilityAndTakesTheSendsSeverity) {
  auto receiver = SyslogReceiver::Start(Kind::kUdp);
  auto writer = SyslogWriter::Open("udp", receiver->address(), 8 * 23 + 7, "t", env_);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE((*writer)->Send(6, "x").ok());
  ASSERT_TRUE((*writer)->Send(8 + 3, "y").ok());
  ASSERT_TRUE(receiver->WaitForMessages(2));
  EXPECT_THAT(receiver->Messages()[0], HasSubstr("<190>"));
  EXPECT_THAT(receiver->Messages()[1], HasSubstr("<187>"));
  for (int bad : {-1, 192}) {
    EXPECT_FALSE(SyslogWriter::Open("udp", receiver->address(), bad, "t", env_).ok()) << bad;
  }
}

TEST_F(SyslogTest, ShortFormPadsOneDigitDays) {
  FixedClock clock(Time::FromCivil({2024, 12, 31, 23, 59, 58, 0}, 0));
  env_.clock = &clock;
  auto receiver = SyslogReceiver::StartUnix(Kind::kUnixgram, dir_ + "/dgram");
  auto writer = SyslogWriter::Open("unixgram", receiver->address(), 6, "kestrel-emitter", env_);
  ASSERT_TRUE(writer.ok()) << writer.status().message();
  ASSERT_TRUE((*writer)->Send(6, "x").ok());
  ASSERT_TRUE(receiver->WaitForMessages(1));
  EXPECT_EQ(receiver->Datagrams()[0], "<6>Dec 31 23:59:58 kestrel-emitter[" + Pid() + "]: x\n");
}

// --- Connections ---------------------------------------------------------

TEST_F(SyslogTest, IdleConnectionClosedByTheReceiverIsReplacedBeforeWriting) {
  auto receiver = SyslogReceiver::Start(Kind::kTcp);
  auto writer = SyslogWriter::Open("tcp", receiver->address(), 6, "kestrel-emitter", env_);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE((*writer)->Send(6, "first").ok());
  ASSERT_TRUE(receiver->WaitForMessages(1));
  receiver->CloseConnections();
  // Without a look at the idle connection this write would vanish into it.
  ASSERT_TRUE((*writer)->Send(6, "second").ok());
  ASSERT_TRUE(receiver->WaitForMessages(2));
  EXPECT_THAT(receiver->Messages()[1], HasSubstr("]: second"));
  EXPECT_EQ(receiver->connections_accepted(), 2u);
}

TEST_F(SyslogTest, FailedWriteAndFailedReconnectReturnTheConnectError) {
  auto receiver = SyslogReceiver::Start(Kind::kTcp);
  auto writer = SyslogWriter::Open("tcp", receiver->address(), 6, "kestrel-emitter", env_);
  ASSERT_TRUE(writer.ok());
  receiver->StopAccepting();
  receiver->CloseConnections();
  Result<size_t> sent = (*writer)->Send(6, "lost");
  ASSERT_FALSE(sent.ok());
  EXPECT_THAT(sent.status().message(), HasSubstr("dial tcp"));
  EXPECT_THAT(sent.status().message(), HasSubstr("Connection refused"));
  EXPECT_TRUE((*writer)->Close().ok());  // no connection left
}

TEST_F(SyslogTest, DatagramTooLargeFailsASingleSend) {
  auto receiver = SyslogReceiver::Start(Kind::kUdp);
  const std::string huge = "CEF:1|" + std::string(70000, 'x');
  auto writer = SyslogWriter::Open("udp", receiver->address(), 6, "kestrel-emitter", env_);
  ASSERT_TRUE(writer.ok());
  Result<size_t> sent = (*writer)->Send(6, huge);
  ASSERT_FALSE(sent.ok());
  EXPECT_THAT(sent.status().message(), HasSubstr("Message too long"));
}

}  // namespace
}  // namespace kestrel
