#include "syslog.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/timeutil.h"
#include "config.h"
#include "output/dialer.h"
#include "record_stream.h"
#include "support/daemon.h"
#include "support/fakes.h"
#include "support/syslog_receiver.h"

namespace kestrel {
namespace {

using ::testing::AllOf;
using testing::CaptureSink;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FixedClock;
using ::testing::HasSubstr;
using testing::ScopedTimeZone;
using testing::SyslogReceiver;
using Kind = SyslogReceiver::Kind;

// 2024-03-05 14:07:09.5 on a host one hour east of UTC.
const Time kMarch5 = Time::FromCivil({2024, 3, 5, 14, 7, 9, 500000000}, 3600);
// 2024-11-23 02:03:04 in UTC.
const Time kNov23Utc = Time::FromCivil({2024, 11, 23, 2, 3, 4, 0}, 0);

// The host's sockets, with a hook that runs after every successful dial.
class HookDialer : public Dialer {
 public:
  explicit HookDialer(std::function<void(int dials)> after) : after_(std::move(after)) {}
  Result<std::unique_ptr<Connection>> Dial(std::string_view network,
                                           std::string_view address) override {
    auto conn = SystemDialer().Dial(network, address);
    if (conn.ok()) after_(++dials_);
    return conn;
  }
  int dials() const { return dials_; }

 private:
  std::function<void(int)> after_;
  int dials_ = 0;
};

std::string Pid() { return std::to_string(::getpid()); }

class SyslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
  SyslogWriterOptions env_;
  SyslogSendOptions options_;
  CaptureSink stderr_;
  std::shared_ptr<CaptureSink> log_ = std::make_shared<CaptureSink>();
  testing::ScopedLogCapture capture_{log_};
  std::string dir_;
};

// --- Records -------------------------------------------------------------

TEST(CefRecordsTest, PicksOneRecordPerLine) {
  struct Case {
    std::string content;
    std::vector<std::string> records;
  };
  const Case kCases[] = {
      {"", {}},
      {"\n\n", {}},
      {"CEF:0|a|b|c\n", {}},                                   // only version 1
      {"cef:1|a|b|c\n", {}},                                   // exact case
      {"Mar 5 host CEF:1|a|b|c", {"CEF:1|a|b|c"}},             // prefix dropped, no line feed
      {"x CEF:1|a CEF:1|b\n", {"CEF:1|a CEF:1|b"}},            // first occurrence to the end
      {"CEF:1|a\r\nCEF:1|b\r\n", {"CEF:1|a\r", "CEF:1|b\r"}},  // carriage return kept
      {"CEF:1|\n\nno\nCEF:1|z\n", {"CEF:1|", "CEF:1|z"}},
      {"CCEF:1|x\nCEF:1\nCEF:1CEF:1|y\nxx CEF:1|", {"CEF:1|x", "CEF:1|y", "CEF:1|"}},
      {std::string("CEF:1|\0\xff|x", 10), {std::string("CEF:1|\0\xff|x", 10)}},
  };
  for (const Case& c : kCases) {
    CefRecords records(c.content);
    std::vector<std::string> got;
    std::string_view r;
    while (records.Next(&r)) got.emplace_back(r);
    EXPECT_EQ(got, c.records) << "content: " << c.content;
  }
}

// cef_versions: a record begins at the first marker of a version asked for.
TEST(CefRecordsTest, TheVersionsAskedForDecideWhereARecordBegins) {
  const CefVersions kOne{};
  const CefVersions kZero{.v0 = true, .v1 = false};
  const CefVersions kBoth{.v0 = true, .v1 = true};
  struct Case {
    std::string content;
    CefVersions versions;
    std::vector<std::string> records;
  };
  const Case kCases[] = {
      {"CEF:0|a\nCEF:1|b\n", kOne, {"CEF:1|b"}},
      {"CEF:0|a\nCEF:1|b\n", kZero, {"CEF:0|a"}},
      {"CEF:0|a\nCEF:1|b\n", kBoth, {"CEF:0|a", "CEF:1|b"}},
      {"x CEF:1|a CEF:0|b\n", kBoth, {"CEF:1|a CEF:0|b"}},  // the first of either
      {"x CEF:0|a CEF:1|b\n", kBoth, {"CEF:0|a CEF:1|b"}},
      {"x CEF:0|a CEF:1|b\n", kOne, {"CEF:1|b"}},
      {"CEF:2|a\nCEF:00|b\nCEF:0 |c\ncef:0|d\n", kBoth, {}},  // no other version or spelling
      {"CEF:0|", kBoth, {"CEF:0|"}},
  };
  for (const Case& c : kCases) {
    CefRecords records(c.content, c.versions);
    std::vector<std::string> got;
    std::string_view r;
    while (records.Next(&r)) got.emplace_back(r);
    EXPECT_EQ(got, c.records) << "content: " << c.content << " v0 " << c.versions.v0 << " v1 "
                              << c.versions.v1;
  }
  EXPECT_FALSE(CefVersionsOf({1}).v0);
  EXPECT_TRUE(CefVersionsOf({1}).v1);
  EXPECT_TRUE(CefVersionsOf({0}).v0);
  EXPECT_FALSE(CefVersionsOf({0}).v1);
  EXPECT_TRUE(CefVersionsOf({1, 0}).v0 && CefVersionsOf({1, 0}).v1);
}

TEST(CefRecordsTest, RewindReplaysFromAReportedPosition) {
  CefRecords records("CEF:1|a\nCEF:1|b\nCEF:1|c");
  std::string_view r;
  ASSERT_TRUE(records.Next(&r));
  const size_t mark = records.position();
  ASSERT_TRUE(records.Next(&r));
  ASSERT_TRUE(records.Next(&r));
  EXPECT_FALSE(records.Next(&r));
  records.Rewind(mark);
  ASSERT_TRUE(records.Next(&r));
  EXPECT_EQ(r, "CEF:1|b");
}

// --- Host name ------------------------------------------------------------

TEST_F(SyslogTest, HostNameFallsBackFromNodeNameToProcFile) {
  const std::string proc = dir_ + "/hostname";
  std::ofstream(proc) << "from-proc\n";
  struct Case {
    std::optional<std::string> node;
    std::string path;
    std::string want;
  };
  const Case kCases[] = {
      {"relay01", proc, "relay01"},
      {std::nullopt, proc, "from-proc"},          // uname failed
      {"", proc, "from-proc"},                    // empty node name
      {std::string(64, 'n'), proc, "from-proc"},  // too long
      {std::string(63, 'n'), proc, std::string(63, 'n')},
      {std::nullopt, dir_ + "/missing", ""},  // both fail: no error
  };
  for (const Case& c : kCases) {
    std::optional<std::string_view> node;
    if (c.node) node = *c.node;
    EXPECT_EQ(ChooseHostName(node, c.path), c.want);
  }
  EXPECT_FALSE(LocalHostName().empty());
}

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

// One content through every transport: the full form on the network kinds,
// the short form (no host name, month-day stamp) on the local ones.
TEST_F(SyslogTest, SendSyslogMessageBytesPerProtocol) {
  const std::string content = "Mar 5 h CEF:1|a|b\r\nnothing here\nCEF:1|c|\xff|d\n";
  const std::string pid = Pid();
  const std::string full = "<6>2024-03-05T14:07:09+01:00 relay01 kestrel-emitter[" + pid + "]: ";
  const std::string brief = "<6>Mar  5 14:07:09 kestrel-emitter[" + pid + "]: ";
  struct Case {
    Kind kind;
    std::string header;
  };
  for (const Case& c : {Case{Kind::kTcp, full}, Case{Kind::kUdp, full}, Case{Kind::kUnix, brief},
                        Case{Kind::kUnixgram, brief}}) {
    std::unique_ptr<SyslogReceiver> receiver;
    if (c.kind == Kind::kUnix || c.kind == Kind::kUnixgram) {
      receiver = SyslogReceiver::StartUnix(c.kind, dir_ + "/sock:514");
    } else {
      receiver = SyslogReceiver::Start(c.kind);
    }
    SCOPED_TRACE(receiver->protocol());
    ASSERT_TRUE(sendSyslogMessage(ConfigFor(*receiver), "file.log", content, options_).ok());
    ASSERT_TRUE(receiver->WaitForMessages(2));
    const std::string one = c.header + "CEF:1|a|b\r\n";
    const std::string two = c.header + "CEF:1|c|\xff|d\n";
    if (c.kind == Kind::kUdp || c.kind == Kind::kUnixgram) {
      EXPECT_THAT(receiver->Datagrams(), ElementsAre(one, two));  // one datagram each
    } else {
      // The probe connection carries nothing; one connection carries the file.
      EXPECT_THAT(receiver->ConnectionBytes(), ElementsAre("", one + two));
    }
  }
}

// The host's clock and zone: "Z" for UTC, never "+00:00".
TEST_F(SyslogTest, HostClockStampsInTheLocalZone) {
  struct Case {
    const char* tz;
    const char* suffix;
  };
  auto receiver = SyslogReceiver::Start(Kind::kTcp);
  options_.clock = &SystemClock();
  size_t n = 0;
  for (const Case& c :
       {Case{"UTC0", "Z"}, Case{"IST-5:30", "\\+05:30"}, Case{"NST3:30", "-03:30"}}) {
    ScopedTimeZone zone(c.tz);
    ASSERT_TRUE(sendSyslogMessage(ConfigFor(*receiver), "file.log", "CEF:1|z", options_).ok());
    ASSERT_TRUE(receiver->WaitForMessages(++n));
    EXPECT_THAT(
        receiver->Messages().back(),
        ::testing::MatchesRegex(std::string("<6>[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:"
                                            "[0-9]{2}") +
                                c.suffix + " relay01 kestrel-emitter\\[[0-9]+\\]: CEF:1\\|z"))
        << c.tz;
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

// --- Addresses and the probe ---------------------------------------------

TEST_F(SyslogTest, ResolvesHostNamesAndForcesFamilies) {
  auto receiver = SyslogReceiver::Start(Kind::kTcp);
  const std::string port = std::to_string(receiver->port());
  for (std::string network : {"tcp", "tcp4"}) {
    auto conn = SystemDialer().Dial(network, "localhost:" + port);
    EXPECT_TRUE(conn.ok()) << network << ": " << conn.status().message();
  }
  EXPECT_FALSE(SystemDialer().Dial("tcp6", "127.0.0.1:" + port).ok());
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

TEST_F(SyslogTest, ProbeFailureIsLoggedAndReturnedWithNothingSent) {
  auto receiver = SyslogReceiver::Start(Kind::kTcp);
  auto closed = SyslogReceiver::Start(Kind::kTcp);
  closed->StopAccepting();
  struct Case {
    std::string ip;
    int64_t port;
    std::string protocol;
    std::string error;  // part of the returned error's text
  };
  const Case kCases[] = {
      {"::1", receiver->port(), "tcp", "too many colons"},
      {"127.0.0.1", receiver->port(), "", "unknown network"},
      {"127.0.0.1", receiver->port(), "sctp", "unknown network"},
      {"127.0.0.1", -1, "tcp", "invalid port"},
      {"127.0.0.1", 65536, "udp", "invalid port"},
      {"127.0.0.1", closed->port(), "tcp", "Connection refused"},
      {"[127.0.0.1", receiver->port(), "tcp", "missing ']'"},
  };
  for (const Case& c : kCases) {
    log_->Clear();
    const SyslogConfig config = {c.ip, c.port, c.protocol};
    // Empty content: the probe is still made.
    for (std::string content : {"", "CEF:1|x"}) {
      Status s = sendSyslogMessage(config, "file.log", content, options_);
      ASSERT_FALSE(s.ok()) << c.ip << " " << c.protocol;
      EXPECT_THAT(s.message(), HasSubstr(c.error));
      const auto errors = ErrorLines();
      ASSERT_FALSE(errors.empty());
      EXPECT_THAT(errors.back(), HasSubstr("Error Connecting to Syslog: " + s.message()));
    }
  }
  EXPECT_EQ(receiver->connections_accepted(), 0u);
  EXPECT_EQ(receiver->byte_count(), 0u);
  EXPECT_TRUE(stderr_.lines().empty());
}

std::string ManyRecords(size_t n, size_t width) {
  std::string content;
  for (size_t i = 0; i < n; ++i) {
    std::string line = "Mar 5 host CEF:1|Vendor|Product|1.0|" + std::to_string(i) + "|";
    line.resize(width, 'x');
    content += line;
    content += '\n';
  }
  return content;
}

// The file is forwarded (there is nothing to send), and one warning names
// it, so an operator can tell an empty feed from a quiet one.
TEST_F(SyslogTest, ContentWithoutRecordsOnlyProbesAndIsNamed) {
  auto receiver = SyslogReceiver::Start(Kind::kTcp);
  const std::vector<std::string> contents = {"", "\n", "CEF:0|old\ncef:1|lower\n"};
  for (size_t i = 0; i < contents.size(); ++i) {
    const std::string name = "empty" + std::to_string(i) + ".log";
    ASSERT_TRUE(sendSyslogMessage(ConfigFor(*receiver), name, contents[i], options_).ok());
  }
  ASSERT_TRUE(receiver->WaitForClosed(3));
  EXPECT_EQ(receiver->connections_accepted(), 3u);
  EXPECT_EQ(receiver->byte_count(), 0u);
  EXPECT_THAT(WarningLines(),
              ElementsAre(HasSubstr("msg=\"File empty0.log held no CEF record: nothing was "
                                    "forwarded from it\""),
                          HasSubstr("File empty1.log held no CEF record"),
                          HasSubstr("File empty2.log held no CEF record")));
  EXPECT_THAT(LinesOf("Forwarded file"), ::testing::IsEmpty());
}

// One info line per file forwarded, with the records handed over and their
// bytes (the records' own); a file sent again on a new connection counts
// once. A file that failed gets no such line.
TEST_F(SyslogTest, EachForwardedFileIsNamedWithItsRecordsAndBytes) {
  SyslogReceiver::Options cut_once;
  cut_once.close_after_bytes = 1 << 20;
  cut_once.close_first_connections = 2;  // the probe and the first file connection
  struct Case {
    const char* name;
    Kind kind;
    SyslogReceiver::Options options;
    std::string content;
    std::string line;
  };
  const Case kCases[] = {
      {"tcp",
       Kind::kTcp,
       {},
       "x CEF:1|a\nnone\nCEF:1|bc\r\n",
       "Forwarded file tcp.log: 2 records, 16 bytes"},  // "CEF:1|a", "CEF:1|bc\r"
      {"udp", Kind::kUdp, {}, "CEF:1|a\n", "Forwarded file udp.log: 1 records, 7 bytes"},
      {"sent again", Kind::kTcp, cut_once, ManyRecords(20000, 100),
       "Forwarded file sent again.log: 20000 records, " +
           std::to_string(20000 * (100 - std::string("Mar 5 host ").size())) + " bytes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    auto receiver = SyslogReceiver::Start(c.kind, c.options);
    ASSERT_TRUE(
        sendSyslogMessage(ConfigFor(*receiver), std::string(c.name) + ".log", c.content, options_)
            .ok());
    EXPECT_THAT(LinesOf("level=info"), ElementsAre(HasSubstr("msg=\"" + c.line + "\"")));
  }
  log_->Clear();
  SyslogReceiver::Options probe_only;
  probe_only.accept_limit = 1;
  auto receiver = SyslogReceiver::Start(Kind::kTcp, probe_only);
  EXPECT_FALSE(sendSyslogMessage(ConfigFor(*receiver), "failed.log", "CEF:1|a\n", options_).ok());
  EXPECT_THAT(LinesOf("Forwarded file"), ::testing::IsEmpty());
}

// --- Delivery ---------------------------------------------------------------

TEST_F(SyslogTest, AFileTravelsOnOneConnection) {
  // Enough records to run out of local ports at one connection each.
  const size_t kRecords = 70000;
  const std::string content = ManyRecords(kRecords, 120);
  auto receiver = SyslogReceiver::Start(Kind::kTcp);
  ASSERT_TRUE(sendSyslogMessage(ConfigFor(*receiver), "file.log", content, options_).ok());
  ASSERT_TRUE(receiver->WaitForMessages(kRecords));
  EXPECT_EQ(receiver->connections_accepted(), 2u);  // the probe and the file
  const auto messages = receiver->Messages();
  ASSERT_EQ(messages.size(), kRecords);
  const std::string header =
      "<6>2024-03-05T14:07:09+01:00 relay01 kestrel-emitter[" + Pid() + "]: ";
  CefRecords records(content);
  std::string_view r;
  for (size_t i = 0; records.Next(&r); ++i) {
    ASSERT_EQ(messages[i], header + std::string(r)) << i;
  }
}

TEST_F(SyslogTest, LargeRecordsKeepTheirPlaceInTheStream) {
  const std::string big(200000, 'B');
  const std::string content = "CEF:1|a\nx CEF:1|" + big + "\nCEF:1|b\nCEF:1|" + big + "\n";
  auto receiver = SyslogReceiver::Start(Kind::kTcp);
  ASSERT_TRUE(sendSyslogMessage(ConfigFor(*receiver), "file.log", content, options_).ok());
  ASSERT_TRUE(receiver->WaitForClosed(2));
  const std::string header =
      "<6>2024-03-05T14:07:09+01:00 relay01 kestrel-emitter[" + Pid() + "]: ";
  EXPECT_TRUE(receiver->ConnectionBytes()[1] == header + "CEF:1|a\n" + header + "CEF:1|" + big +
                                                    "\n" + header + "CEF:1|b\n" + header +
                                                    "CEF:1|" + big + "\n");
}

// --- Records longer than a source holds ----------------------------------

// Bytes that show where they came from: a shifted or repeated stretch of
// a long record does not compare equal.
std::string Varied(size_t size, char salt) {
  std::string text(size, ' ');
  for (size_t i = 0; i < size; ++i)
    text[i] = static_cast<char>('!' + (i * 7 + salt + i / 4093) % 90);
  return text;
}

class UnusedTransport : public HttpTransport {
 public:
  Result<HttpResponse> Send(const HttpRequest&) override { return Status::Error("unused"); }
};

// One object downloaded as a pass downloads it: its body `text` arrives in
// chunks of `chunk` bytes, and the fetch then ends with `end` (a failure
// cuts the body short after what arrived whole). Records are held whole up
// to `max_record_bytes`.
class ScriptedDownload {
 public:
  ScriptedDownload(std::string text, size_t chunk, size_t max_record_bytes = kMaxRecordBytes,
                   Status end = Status::OK())
      : text_(std::move(text)), chunk_(chunk), end_(std::move(end)) {
    StreamOptions options;
    options.fetch = [this](const ObjectVersion&, const std::string&, HttpTransport&, BodySink& sink,
                           const std::function<bool()>&) -> Status {
      ++fetches_;
      HttpResponse head;
      head.status = 200;
      if (Status s = sink.Begin(head); !s.ok()) return s;
      for (size_t at = 0; at < text_.size(); at += chunk_) {
        if (Status s = sink.Write(std::string_view(text_).substr(at, chunk_)); !s.ok()) return s;
      }
      return end_;
    };
    options.new_transport = [] { return std::make_unique<UnusedTransport>(); };
    options.read_ahead = 0;
    options.max_record_bytes = max_record_bytes;
    downloads_ = std::make_unique<ReadAhead>(objects_, std::move(options));
    records_ = downloads_->Open(objects_[0]);
  }

  StreamedRecords* records() { return records_.get(); }
  int fetches() const { return fetches_; }

 private:
  const std::string text_;
  const size_t chunk_;
  const Status end_;
  std::atomic<int> fetches_{0};
  const std::vector<ObjectVersion> objects_{ObjectVersion{"file.log", Time(), ""}};
  std::unique_ptr<ReadAhead> downloads_;
  std::unique_ptr<StreamedRecords> records_;
};

// Every stream carries records of any length whole, between the short ones
// and with one header each, from a download that holds at most 1 MiB of one.
TEST_F(SyslogTest, RecordsLongerThanTheSourceHoldsArriveWholeOverStreams) {
  const std::string longest = "CEF:1|" + Varied(3 << 20, 'a');
  const std::string just_over = "CEF:1|" + Varied((1 << 20) - 5, 'b');  // one byte over the bound
  const std::string unended = "CEF:1|" + Varied((2 << 20) + 17, 'c');   // no final line feed
  const std::string content =
      "CEF:1|a\nx " + longest + "\nCEF:1|b\n" + just_over + "\r\n" + "CEF:1|c\n" + unended;
  const std::vector<std::string> records = {"CEF:1|a",        longest,   "CEF:1|b",
                                            just_over + "\r", "CEF:1|c", unended};
  const std::string pid = Pid();
  for (Kind kind : {Kind::kTcp, Kind::kUnix}) {
    std::unique_ptr<SyslogReceiver> receiver;
    std::string header = "<6>2024-03-05T14:07:09+01:00 relay01 kestrel-emitter[" + pid + "]: ";
    if (kind == Kind::kUnix) {
      receiver = SyslogReceiver::StartUnix(kind, dir_ + "/long:514");
      header = "<6>Mar  5 14:07:09 kestrel-emitter[" + pid + "]: ";
    } else {
      receiver = SyslogReceiver::Start(kind);
    }
    SCOPED_TRACE(receiver->protocol());
    log_->Clear();
    ScriptedDownload download(content, 70000);
    ASSERT_TRUE(download.records()->WaitForAnswer().ok());
    Status s = sendSyslogMessage(ConfigFor(*receiver), "file.log", download.records(), options_);
    ASSERT_TRUE(s.ok()) << s.message();
    ASSERT_TRUE(receiver->WaitForClosed(2));
    std::string want;
    size_t record_bytes = 0;
    for (const std::string& r : records) {
      want += header + r + "\n";
      record_bytes += r.size();
    }
    const std::vector<std::string> conns = receiver->ConnectionBytes();
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_TRUE(conns[1] == want) << "the file's connection carried " << conns[1].size()
                                  << " bytes of " << want.size();
    EXPECT_EQ(download.records()->records_cut(), 0u);
    EXPECT_EQ(download.fetches(), 1);
    EXPECT_TRUE(WarningLines().empty());
    EXPECT_THAT(LinesOf("level=info"),
                ElementsAre(HasSubstr(
                    fmt::format("Forwarded file file.log: 6 records, {} bytes", record_bytes))));
  }
}

// A connection the receiver drops in the middle of a long record is
// replaced, and the file goes again from its start, the record whole.
TEST_F(SyslogTest, ConnectionLostInsideALongRecordGetsTheFileAgainWhole) {
  const std::string longest = "CEF:1|" + Varied(5 << 20, 'd');
  const std::string content = "CEF:1|a\n" + longest + "\nCEF:1|b\n";
  SyslogReceiver::Options opts;
  opts.close_after_bytes = 2 << 20;
  opts.close_first_connections = 2;  // the probe and the first file connection
  auto receiver = SyslogReceiver::Start(Kind::kTcp, opts);
  ScriptedDownload download(content, 70000);
  ASSERT_TRUE(download.records()->WaitForAnswer().ok());
  Status s = sendSyslogMessage(ConfigFor(*receiver), "file.log", download.records(), options_);
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_TRUE(receiver->WaitForClosed(3));
  const std::string header =
      "<6>2024-03-05T14:07:09+01:00 relay01 kestrel-emitter[" + Pid() + "]: ";
  const std::vector<std::string> conns = receiver->ConnectionBytes();
  ASSERT_EQ(conns.size(), 3u);
  EXPECT_LE(conns[1].size(), size_t{2} << 20);
  EXPECT_TRUE(conns[2] == header + "CEF:1|a\n" + header + longest + "\n" + header + "CEF:1|b\n")
      << "the new connection carried " << conns[2].size() << " bytes";
  EXPECT_EQ(download.fetches(), 2);  // fetched again for the new connection
}

// A listener that reads each connection to its end, one after another, and
// keeps its bytes and how it ended: 0 for the end of the stream, else the
// error of the read (ECONNRESET for a reset).
class EndWatchingListener {
 public:
  struct Ended {
    std::string bytes;
    int error = 0;
  };

  explicit EndWatchingListener(size_t connections) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listen: " << strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, connections] {
      std::vector<char> buffer(1 << 16);
      for (size_t i = 0; i < connections; ++i) {
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        Ended ended;
        for (;;) {
          const ssize_t n = ::recv(conn, buffer.data(), buffer.size(), 0);
          if (n > 0) {
            ended.bytes.append(buffer.data(), static_cast<size_t>(n));
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          ended.error = n < 0 ? errno : 0;
          break;
        }
        ::close(conn);
        std::lock_guard<std::mutex> lock(mu_);
        ended_.push_back(std::move(ended));
      }
    });
  }
  ~EndWatchingListener() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  SyslogConfig Config() const {
    SyslogConfig syslog;
    syslog.IP = "127.0.0.1";
    syslog.Port = port_;
    syslog.Protocol = "tcp";
    return syslog;
  }
  // The connections, once all of them ended.
  std::vector<Ended> Wait() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mu_);
    return ended_;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Ended> ended_;
};

// A download that fails in the middle of a long record fails the file with
// the download's error, and the record begun is never ended: the receiver
// gets no line feed after it, and a reset instead of the end of the stream,
// so it cannot take a cut record for a whole one.
TEST_F(SyslogTest, DownloadFailingInsideALongRecordResetsTheConnection) {
  const std::string longest = "CEF:1|" + Varied(6 << 20, 'e');
  // What arrives of the body before the failure: a short record and the
  // first 3 MiB of the long one.
  const std::string arrived = "CEF:1|a\n" + longest.substr(0, 3 << 20);
  EndWatchingListener listener(2);
  ScriptedDownload download(arrived, 70000, kMaxRecordBytes,
                            Status::Unavailable("the store cut the body short"));
  ASSERT_TRUE(download.records()->WaitForAnswer().ok());
  Status s = sendSyslogMessage(listener.Config(), "file.log", download.records(), options_);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("the store cut the body short"));
  const std::vector<EndWatchingListener::Ended> conns = listener.Wait();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].error, 0);  // the probe ends as usual
  EXPECT_EQ(conns[1].error, ECONNRESET);
  // Whatever arrived before the reset: whole lines of whole records only,
  // then at most a beginning of the long one, without a line feed.
  const std::string header =
      "<6>2024-03-05T14:07:09+01:00 relay01 kestrel-emitter[" + Pid() + "]: ";
  const std::string& got = conns[1].bytes;
  const std::string first_line = header + "CEF:1|a\n";
  const std::string begun = first_line + header + longest;
  EXPECT_TRUE(begun.starts_with(got)) << "the receiver got " << got.size() << " other bytes";
  EXPECT_GT(got.size(), first_line.size() + header.size());  // the long record had begun
  // The download's failure is its caller's to report.
  EXPECT_TRUE(ErrorLines().empty());
}

TEST_F(SyslogTest, WriterThatCannotBeOpenedReturnsAnErrorAndTheProcessLives) {
  auto receiver = SyslogReceiver::Start(Kind::kTcp);
  // The receiver stops accepting right after the probe got through.
  HookDialer dialer([&](int dials) {
    if (dials == 1) receiver->StopAccepting();
  });
  options_.dialer = &dialer;
  FixedClock local(Time::FromCivil({2024, 3, 5, 4, 7, 9, 0}, 3600));
  options_.clock = &local;
  Status s = sendSyslogMessage(ConfigFor(*receiver), "file.log", "CEF:1|a\nCEF:1|b\n", options_);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("Connection refused"));
  EXPECT_THAT(stderr_.lines(),
              ElementsAre("2024/03/05 04:07:09 Error writing to syslog: " + s.message() + "\n"));
  const auto errors = ErrorLines();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("Error writing to syslog: "));
  EXPECT_EQ(receiver->byte_count(), 0u);
}

TEST_F(SyslogTest, ReceiverThatOnlyTakesTheProbeGivesAnError) {
  SyslogReceiver::Options once;
  once.accept_limit = 1;
  auto receiver = SyslogReceiver::Start(Kind::kTcp, once);
  Status s = sendSyslogMessage(ConfigFor(*receiver), "file.log", ManyRecords(1000, 100), options_);
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(ErrorLines().empty());
  EXPECT_LT(receiver->message_count(), 1000u);
}

TEST_F(SyslogTest, ReceiverClosingMidFileAndGoneGivesAnError) {
  // Far more than the socket buffers hold, so the close is met mid-file.
  const size_t kRecords = 200000;
  SyslogReceiver::Options opts;
  opts.close_after_bytes = 1 << 20;
  opts.accept_limit = 2;  // the probe and the file's connection
  auto receiver = SyslogReceiver::Start(Kind::kTcp, opts);
  Status s =
      sendSyslogMessage(ConfigFor(*receiver), "file.log", ManyRecords(kRecords, 200), options_);
  ASSERT_FALSE(s.ok());
  const auto errors = ErrorLines();
  ASSERT_FALSE(errors.empty());
  EXPECT_THAT(errors.back(), HasSubstr("Error writing to syslog: "));
  EXPECT_LT(receiver->message_count(), kRecords);
}

TEST_F(SyslogTest, ReceiverClosingMidFileGetsTheFileAgainOnANewConnection) {
  const size_t kRecords = 100000;
  const std::string content = ManyRecords(kRecords, 200);
  SyslogReceiver::Options opts;
  opts.close_after_bytes = 1 << 20;
  opts.close_first_connections = 2;  // the probe and the first file connection
  auto receiver = SyslogReceiver::Start(Kind::kTcp, opts);
  ASSERT_TRUE(sendSyslogMessage(ConfigFor(*receiver), "file.log", content, options_).ok());
  ASSERT_TRUE(receiver->WaitForClosed(3));  // the sender's close: all read
  const auto conns = receiver->ConnectionBytes();
  ASSERT_EQ(conns.size(), 3u);
  EXPECT_LE(conns[1].size(), size_t{1} << 20);
  // Everything the cut connection may have lost is on the new one, in order.
  const std::string header =
      "<6>2024-03-05T14:07:09+01:00 relay01 kestrel-emitter[" + Pid() + "]: ";
  std::string want;
  CefRecords records(content);
  std::string_view r;
  while (records.Next(&r)) want += header + std::string(r) + "\n";
  EXPECT_TRUE(conns[2] == want) << "new connection carried " << conns[2].size() << " of "
                                << want.size() << " bytes";
  EXPECT_TRUE(ErrorLines().empty());
}

// Records handed out of one reused buffer, as a scanner over a download
// hands them: a view is good only until the next call, and a stale one reads
// as '#'. Restart starts again from the first record, or fails on request.
class BufferedRecords : public RecordSource {
 public:
  explicit BufferedRecords(std::vector<std::string> records) : records_(std::move(records)) {
    size_t longest = 0;
    for (const std::string& r : records_) longest = std::max(longest, r.size());
    buffer_.reserve(longest);  // never moves: stale views stay readable
  }

  bool Next(std::string_view* record) override {
    std::fill(buffer_.begin(), buffer_.end(), '#');
    if (next_ == fail_at_) {
      status_ = Status::Unavailable("download cut short");
      return false;
    }
    if (next_ == records_.size()) return false;
    buffer_.assign(records_[next_++]);
    *record = buffer_;
    return true;
  }
  Status Restart() override {
    ++restarts_;
    next_ = 0;
    if (fail_restart_) status_ = Status::Permanent("object changed since the first fetch");
    return status_;
  }
  Status status() const override { return status_; }

  size_t fail_at_ = static_cast<size_t>(-1);  // Next fails on reaching this record
  bool fail_restart_ = false;
  int restarts_ = 0;

 private:
  std::vector<std::string> records_;
  std::string buffer_;
  size_t next_ = 0;
  Status status_;
};

std::vector<std::string> ManyRecordList(size_t n, size_t width) {
  std::vector<std::string> records;
  for (size_t i = 0; i < n; ++i) {
    std::string r = "CEF:1|Vendor|Product|1.0|" + std::to_string(i) + "|";
    // Now and then one large enough to go alone as its parts.
    r.resize(i % 1000 == 500 ? 100000 : width, static_cast<char>('a' + i % 26));
    records.push_back(std::move(r));
  }
  return records;
}

TEST_F(SyslogTest, RecordsFromAReusedBufferAreSentAgainFromTheStartOnANewConnection) {
  const std::vector<std::string> list = ManyRecordList(100000, 200);
  SyslogReceiver::Options opts;
  opts.close_after_bytes = 1 << 20;
  opts.close_first_connections = 2;  // the probe and the first file connection
  auto receiver = SyslogReceiver::Start(Kind::kTcp, opts);
  BufferedRecords records(list);
  ASSERT_TRUE(sendSyslogMessage(ConfigFor(*receiver), "file.log", &records, options_).ok());
  ASSERT_TRUE(receiver->WaitForClosed(3));
  EXPECT_EQ(records.restarts_, 1);
  const std::string header =
      "<6>2024-03-05T14:07:09+01:00 relay01 kestrel-emitter[" + Pid() + "]: ";
  std::string want;
  for (const std::string& r : list) want += header + r + "\n";
  const auto conns = receiver->ConnectionBytes();
  ASSERT_EQ(conns.size(), 3u);
  EXPECT_TRUE(conns[2] == want) << "new connection carried " << conns[2].size() << " of "
                                << want.size() << " bytes";
}

// A source that cannot be read, or not read again, ends the file with its
// own error; reporting it is the caller's, so no syslog error line is added.
TEST_F(SyslogTest, SourceFailuresEndTheFileWithTheSourcesError) {
  struct Case {
    const char* name;
    size_t fail_at;
    bool fail_restart;
    bool receiver_closes;
    Status::Code code;
  };
  // Only the restart case has a receiver that cuts connections: with one
  // there too, whether a read past the first batch fails before the sender
  // meets the cut would depend on how much the kernel buffered.
  const Case kCases[] = {
      {"first read", 0, false, false, Status::Code::kUnavailable},
      {"read mid-file, after a batch went out", 5000, false, false, Status::Code::kUnavailable},
      {"restart", static_cast<size_t>(-1), true, true, Status::Code::kPermanent},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    log_->Clear();
    SyslogReceiver::Options opts;
    // Every file connection fails: a restart is needed.
    if (c.receiver_closes) opts.close_after_bytes = 1 << 20;
    auto receiver = SyslogReceiver::Start(Kind::kTcp, opts);
    BufferedRecords records(ManyRecordList(100000, 200));
    records.fail_at_ = c.fail_at;
    records.fail_restart_ = c.fail_restart;
    Status s = sendSyslogMessage(ConfigFor(*receiver), "file.log", &records, options_);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.code(), c.code) << s.message();
    EXPECT_THAT(ErrorLines(), ::testing::IsEmpty());
  }
}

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
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listen: " << strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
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
  uint16_t port_ = 0;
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

TEST_F(SyslogTest, ReceiverThatNeverAnswersTheEndIsNamedOncePerPass) {
  SyslogReceiver::Options opts;
  opts.close_on_end = false;
  auto silent = SyslogReceiver::Start(Kind::kTcp, opts);
  options_.end_of_stream_wait = std::chrono::milliseconds(300);
  ReceiverPassState pass;
  options_.pass = &pass;
  for (int file = 0; file < 3; ++file) {
    ASSERT_TRUE(sendSyslogMessage(ConfigFor(*silent), "file" + std::to_string(file) + ".log",
                                  "CEF:1|a\nCEF:1|b\n", options_)
                    .ok());
  }
  ASSERT_TRUE(silent->WaitForMessages(6));
  EXPECT_TRUE(pass.ignores_end_of_stream);
  // Later files of the pass do not wait again, so they are not named again.
  EXPECT_THAT(WarningLines(),
              ElementsAre(AllOf(HasSubstr(silent->address()), HasSubstr("file0.log"),
                                HasSubstr("did not close the connection within 300 ms"))));

  // A receiver that closes on our end (the usual case) is never named.
  ReceiverPassState next_pass;
  options_.pass = &next_pass;
  auto healthy = SyslogReceiver::Start(Kind::kTcp);
  ASSERT_TRUE(sendSyslogMessage(ConfigFor(*healthy), "file.log", "CEF:1|c\n", options_).ok());
  ASSERT_TRUE(healthy->WaitForMessages(1));
  EXPECT_FALSE(next_pass.ignores_end_of_stream);
  EXPECT_EQ(WarningLines().size(), 1u);
  EXPECT_TRUE(ErrorLines().empty());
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

TEST_F(SyslogTest, UdpReceiverThatIsNotListeningFailsTheFile) {
  auto receiver = SyslogReceiver::Start(Kind::kUdp);
  const SyslogConfig config = ConfigFor(*receiver);
  receiver->StopAccepting();
  for (std::string content : {"CEF:1|only", "CEF:1|a\nCEF:1|b\nCEF:1|c\n"}) {
    Status s = sendSyslogMessage(config, "file.log", content, options_);
    ASSERT_FALSE(s.ok()) << content;
    EXPECT_THAT(s.message(), HasSubstr("Connection refused"));
  }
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

// A record that no datagram can hold goes cut to the largest datagram the
// socket takes; the records around it arrive whole, the file counts as sent,
// and one warning line names the file (kept on one line whatever the name
// holds) and how many records were cut.
TEST_F(SyslogTest, RecordsTooLongForADatagramAreCutAndTheFileGoesOn) {
  struct Case {
    const char* name;
    Kind kind;
    bool ipv6;
    size_t limit;  // the datagram size a cut record arrives in; 0: the socket's own
  };
  const Case kCases[] = {
      {"udp4", Kind::kUdp, false, 65507},
      {"udp6", Kind::kUdp, true, 65527},
      {"unixgram", Kind::kUnixgram, false, 0},
  };
  const std::string pid = Pid();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SyslogReceiver> receiver;
    std::string header = "<6>2024-03-05T14:07:09+01:00 relay01 kestrel-emitter[" + pid + "]: ";
    size_t limit = c.limit;
    if (c.kind == Kind::kUnixgram) {
      receiver = SyslogReceiver::StartUnix(c.kind, dir_ + "/cut:514");
      header = "<6>Mar  5 14:07:09 kestrel-emitter[" + pid + "]: ";
      auto conn = SystemDialer().Dial("unixgram", receiver->address());
      ASSERT_TRUE(conn.ok()) << conn.status().message();
      limit = (*conn)->MaxDatagramSize();
      ASSERT_GT(limit, header.size() + 1);
      if (limit > 900000) continue;  // more than the receiver reads at once
    } else {
      SyslogReceiver::Options options;
      options.ipv6 = c.ipv6;
      receiver = SyslogReceiver::Start(c.kind, options);
      if (receiver == nullptr) continue;  // no IPv6 loopback on this host
    }
    // 70,000 bytes is past the UDP limit of either family.
    const size_t record_size = std::max<size_t>(70000, limit + 1000);
    const std::string first_huge = "CEF:1|" + std::string(record_size - 6, 'a');
    const std::string second_huge = "CEF:1|" + std::string(record_size - 6, 'b') + "\r";
    const std::string content =
        "CEF:1|before\nx " + first_huge + "\nCEF:1|middle\n" + second_huge + "\nCEF:1|after";
    log_->Clear();
    Status s =
        sendSyslogMessage(ConfigFor(*receiver), "logs/odd\nname \"q\".log", content, options_);
    ASSERT_TRUE(s.ok()) << s.message();
    ASSERT_TRUE(receiver->WaitForMessages(5));
    const size_t room = limit - header.size() - 1;
    const std::vector<std::string> want = {
        header + "CEF:1|before\n", header + first_huge.substr(0, room) + "\n",
        header + "CEF:1|middle\n", header + second_huge.substr(0, room) + "\n",
        header + "CEF:1|after\n"};
    const std::vector<std::string> got = receiver->Datagrams();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_TRUE(got[i] == want[i]) << "datagram " << i << " has " << got[i].size() << " bytes";
    }
    EXPECT_EQ(got[1].size(), limit);
    std::vector<std::string> warnings;
    for (const std::string& line : log_->lines()) {
      if (line.find("level=warning") != std::string::npos) warnings.push_back(line);
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr("Cut 2 records of file logs/odd\\nname \\\"q\\\".log to "
                                       "the largest datagram of " +
                                       std::to_string(limit) + " bytes"));
    EXPECT_EQ(std::count(warnings[0].begin(), warnings[0].end(), '\n'), 1);
    EXPECT_EQ(warnings[0].back(), '\n');
    EXPECT_TRUE(ErrorLines().empty());
  }
}

}  // namespace
}  // namespace kestrel
