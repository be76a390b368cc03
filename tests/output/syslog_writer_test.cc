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
  // With an empty host name the writer names itself by the connection's local address as
  // address:port, and the regex checks that form on the loopback receiver.
  env_.host_name = [] { return std::string(); };
  auto writer = SyslogWriter::Open("tcp", receiver->address(), 6, "kestrel-emitter", env_);
  ASSERT_TRUE(writer.ok()) << writer.status().message();
  const std::string host = (*writer)->host_name();
  EXPECT_THAT(host, ::testing::MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
  ASSERT_TRUE((*writer)->Send(6, "one").ok());
  ASSERT_TRUE(receiver->WaitForMessages(1));
  // A new connection (new local port) keeps the first name.
  receiver->CloseConnections();
  // CloseConnections forces this send onto a new connection with a new local port, yet the prefix
  // built from the first host value must match both messages, so the name is fixed once and kept.
  ASSERT_TRUE((*writer)->Send(6, "two").ok());
  ASSERT_TRUE(receiver->WaitForMessages(2));
  // Two accepts: the first connection and the one that replaced it.
  EXPECT_EQ(receiver->connections_accepted(), 2u);
  // The stamp is the one that env_ yields; the same text appears for kMarch5 in the next test.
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
  // Traced cases: an offset of 0 seconds prints as Z, not +00:00; -(9*3600+30*60) = -34200 seconds
  // prints as -09:30; a text already ending in a line feed gets no second one; an empty text still
  // gets a full header and a line feed; a trailing carriage return is kept and then followed by a
  // line feed.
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
  // Each case opens its own writer on its own clock and closes it, so every case is a separate
  // connection and the expected bytes are joined in case order.
  for (const Case& c : kCases) {
    FixedClock clock(c.now);
    SyslogWriterOptions env = env_;
    env.clock = &clock;
    auto writer = SyslogWriter::Open("tcp", receiver->address(), 6, "kestrel-emitter", env);
    ASSERT_TRUE(writer.ok()) << writer.status().message();
    Result<size_t> sent = (*writer)->Send(6, c.text);
    ASSERT_TRUE(sent.ok()) << sent.status().message();
    // Send counts only the caller's text, not the header or an added line feed: "ends with lf\n"
    // reports 13.
    EXPECT_EQ(*sent, c.text.size());
    EXPECT_TRUE((*writer)->Close().ok());
    want += c.wire;
  }
  ASSERT_TRUE(receiver->WaitForMessages(std::size(kCases)));
  std::string got;
  // Joining the bytes assumes ConnectionBytes lists connections in the order they were accepted.
  for (const std::string& b : receiver->ConnectionBytes()) got += b;
  EXPECT_EQ(got, want);
}

// Each format with each framing, over a stream of each kind: the exact
// bytes of one record. An RFC 5424 stamp is in UTC and holds no fraction; a
// count covers the header and the record, and nothing follows it.
TEST_F(SyslogTest, FormatAndFramingGiveTheseBytes) {
  using Format = SyslogFormat;
  using Framing = SyslogFraming;
  const std::string pid = Pid();
  const std::string record = "CEF:1|Acme|Gateway|2.0|100|Login|5|src=192.0.2.7";
  // The BSD layout stamps local time with its offset, then the host, then the tag with the process
  // id in brackets.
  const std::string bsd = "<134>2024-03-05T14:07:09+01:00 relay01 cef-relay[" + pid + "]: ";
  // The short form has a month and day stamp and no host, with single-digit days padded by a
  // space, as in "Mar  5".
  const std::string local = "<134>Mar  5 14:07:09 cef-relay[" + pid + "]: ";
  // The RFC 5424 header has version 1, a UTC stamp (14:07:09 at +01:00 becomes 13:07:09Z), the
  // process id as its own field, and "-" for the two empty fields that follow.
  const std::string modern = "<134>1 2024-03-05T13:07:09Z relay01 cef-relay " + pid + " - - ";
  // A counted message is its decimal byte length, a space, then the message itself, so "x" becomes
  // "1 x".
  const auto counted = [](const std::string& message) {
    return std::to_string(message.size()) + " " + message;
  };
  struct Case {
    Kind kind;
    Format format;
    Framing framing;
    std::string text;
    std::string wire;
  };
  const Case kCases[] = {
      {Kind::kTcp, Format::kRfc3164, Framing::kLineFeed, record, bsd + record + "\n"},
      {Kind::kTcp, Format::kRfc3164, Framing::kOctetCounting, record, counted(bsd + record)},
      {Kind::kTcp, Format::kRfc5424, Framing::kLineFeed, record, modern + record + "\n"},
      {Kind::kTcp, Format::kRfc5424, Framing::kOctetCounting, record, counted(modern + record)},
      // The count takes the place of a final line feed; a carriage return
      // is the record's own.
      {Kind::kTcp, Format::kRfc5424, Framing::kOctetCounting, record + "\r\n",
       counted(modern + record + "\r")},
      {Kind::kTcp, Format::kRfc3164, Framing::kOctetCounting, "", counted(bsd)},
      // A local stream keeps its short form in the BSD layout only.
      {Kind::kUnix, Format::kRfc3164, Framing::kLineFeed, record, local + record + "\n"},
      {Kind::kUnix, Format::kRfc3164, Framing::kOctetCounting, record, counted(local + record)},
      {Kind::kUnix, Format::kRfc5424, Framing::kLineFeed, record, modern + record + "\n"},
      {Kind::kUnix, Format::kRfc5424, Framing::kOctetCounting, record, counted(modern + record)},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "case " << n);
    // Unix kinds need a socket path, and each case gets its own path under dir_ from n, which is
    // why n is advanced only after it is used here.
    std::unique_ptr<SyslogReceiver> receiver =
        c.kind == Kind::kUnix ? SyslogReceiver::StartUnix(c.kind, dir_ + "/s" + std::to_string(n))
                              : SyslogReceiver::Start(c.kind);
    ++n;
    SyslogWriterOptions env = env_;
    env.format = c.format;
    env.framing = c.framing;
    auto writer =
        SyslogWriter::Open(receiver->protocol(), receiver->address(), 16 * 8 + 6, "cef-relay", env);
    ASSERT_TRUE(writer.ok()) << writer.status().message();
    Result<size_t> sent = (*writer)->Send(6, c.text);
    ASSERT_TRUE(sent.ok()) << sent.status().message();
    EXPECT_EQ(*sent, c.text.size());
    EXPECT_TRUE((*writer)->Close().ok());
    // Waiting for the close means the single connection is complete before its bytes are compared
    // against a one-element vector.
    ASSERT_TRUE(receiver->WaitForClosed(1));
    EXPECT_EQ(receiver->ConnectionBytes(), std::vector<std::string>{c.wire});
  }
}

// RFC 5424 has a word for a host name that cannot be learnt; the BSD
// layout names the connection's address instead.
TEST_F(SyslogTest, Rfc5424WithoutHostNameSaysSo) {
  auto receiver = SyslogReceiver::Start(Kind::kUdp);
  env_.host_name = [] { return std::string(); };
  env_.format = SyslogFormat::kRfc5424;
  auto writer = SyslogWriter::Open("udp", receiver->address(), 6, "kestrel-emitter", env_);
  ASSERT_TRUE(writer.ok()) << writer.status().message();
  // With RFC 5424 and no host name, the writer reports "-" and puts it in the host field.
  EXPECT_EQ((*writer)->host_name(), "-");
  ASSERT_TRUE((*writer)->Send(6, "x").ok());
  ASSERT_TRUE(receiver->WaitForMessages(1));
  // Line-feed framing is the default, so even a datagram ends in a line feed.
  EXPECT_EQ(receiver->Datagrams()[0],
            "<6>1 2024-03-05T13:07:09Z - kestrel-emitter " + Pid() + " - - x\n");
}

// A datagram or a RELP frame is one message already: counting octets there
// would put the count inside the message.
TEST_F(SyslogTest, OctetCountsAreRefusedOffStreams) {
  auto udp = SyslogReceiver::Start(Kind::kUdp);
  auto gram = SyslogReceiver::StartUnix(Kind::kUnixgram, dir_ + "/gram");
  env_.framing = SyslogFraming::kOctetCounting;
  // relp is paired with the UDP address only for the check to have somewhere to point; Open must
  // refuse before any traffic.
  for (const auto& [network, address] : {std::pair<std::string, std::string>{"udp", udp->address()},
                                         {"unixgram", gram->address()},
                                         {"relp", udp->address()}}) {
    SCOPED_TRACE(network);
    auto writer = SyslogWriter::Open(network, address, 6, "kestrel-emitter", env_);
    ASSERT_FALSE(writer.ok());
    EXPECT_EQ(writer.status().message(),
              "octet counts frame messages on streams only, not " + network);
  }
  // No datagram on either receiver shows that the refusal came before anything was sent.
  EXPECT_EQ(udp->Datagrams().size() + gram->Datagrams().size(), 0u);
}

TEST_F(SyslogTest, PriorityKeepsFacilityAndTakesTheSendsSeverity) {
  auto receiver = SyslogReceiver::Start(Kind::kUdp);
  // 8 * 23 + 7 = 191 is facility 23 with severity 7. A send at 6 gives 184 + 6 = 190, and a send
  // at 8 + 3 = 11 gives 187, so only the 3 of the send's value reaches the priority and the
  // facility stays as Open set it.
  auto writer = SyslogWriter::Open("udp", receiver->address(), 8 * 23 + 7, "t", env_);
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE((*writer)->Send(6, "x").ok());
  ASSERT_TRUE((*writer)->Send(8 + 3, "y").ok());
  ASSERT_TRUE(receiver->WaitForMessages(2));
  EXPECT_THAT(receiver->Messages()[0], HasSubstr("<190>"));
  EXPECT_THAT(receiver->Messages()[1], HasSubstr("<187>"));
  // -1 and 192 lie just outside 0 to 191, the range of facility * 8 + severity for facilities 0 to
  // 23.
  for (int bad : {-1, 192}) {
    EXPECT_FALSE(SyslogWriter::Open("udp", receiver->address(), bad, "t", env_).ok()) << bad;
  }
}

TEST_F(SyslogTest, ShortFormPadsOneDigitDays) {
  FixedClock clock(Time::FromCivil({2024, 12, 31, 23, 59, 58, 0}, 0));
  env_.clock = &clock;
  // A Unix datagram socket takes the short form, without a host, and its stamp here is in the
  // clock's offset of 0.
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
  // The first send opens the connection that the receiver will later close while it sits idle.
  ASSERT_TRUE((*writer)->Send(6, "first").ok());
  ASSERT_TRUE(receiver->WaitForMessages(1));
  receiver->CloseConnections();
  // Without a look at the idle connection this write would vanish into it.
  ASSERT_TRUE((*writer)->Send(6, "second").ok());
  ASSERT_TRUE(receiver->WaitForMessages(2));
  EXPECT_THAT(receiver->Messages()[1], HasSubstr("]: second"));
  // The replaced connection counts as a second accept.
  EXPECT_EQ(receiver->connections_accepted(), 2u);
}

TEST_F(SyslogTest, FailedWriteAndFailedReconnectReturnTheConnectError) {
  auto receiver = SyslogReceiver::Start(Kind::kTcp);
  auto writer = SyslogWriter::Open("tcp", receiver->address(), 6, "kestrel-emitter", env_);
  ASSERT_TRUE(writer.ok());
  // With accepting stopped and the connection closed, the send has to dial again and is refused,
  // so the error it returns names the dial and not the write.
  receiver->StopAccepting();
  receiver->CloseConnections();
  Result<size_t> sent = (*writer)->Send(6, "lost");
  ASSERT_FALSE(sent.ok());
  EXPECT_THAT(sent.status().message(), HasSubstr("dial tcp"));
  EXPECT_THAT(sent.status().message(), HasSubstr("Connection refused"));
  // Close succeeds because the failed reconnect left no connection to close.
  EXPECT_TRUE((*writer)->Close().ok());  // no connection left
}

TEST_F(SyslogTest, DatagramTooLargeFailsASingleSend) {
  auto receiver = SyslogReceiver::Start(Kind::kUdp);
  // 70000 bytes plus a header exceed the largest payload a UDP datagram can hold, so the send
  // fails with the system's EMSGSIZE text, "Message too long".
  const std::string huge = "CEF:1|" + std::string(70000, 'x');
  auto writer = SyslogWriter::Open("udp", receiver->address(), 6, "kestrel-emitter", env_);
  ASSERT_TRUE(writer.ok());
  Result<size_t> sent = (*writer)->Send(6, huge);
  ASSERT_FALSE(sent.ok());
  EXPECT_THAT(sent.status().message(), HasSubstr("Message too long"));
}

}  // namespace
}  // namespace kestrel
