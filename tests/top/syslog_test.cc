#include "syslog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/timeutil.h"
#include "config.h"
#include "output/dialer.h"
#include "support/daemon.h"
#include "support/fakes.h"
#include "support/syslog_fixture.h"
#include "support/syslog_receiver.h"

namespace kestrel {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using testing::FixedClock;
using ::testing::HasSubstr;
using testing::ManyRecords;
using testing::Pid;
using testing::ScopedTimeZone;
using testing::SyslogReceiver;
using testing::SyslogTest;
using Kind = SyslogReceiver::Kind;

// The host's sockets, with a hook that runs after every successful dial.
class HookDialer : public Dialer {
 public:
  explicit HookDialer(std::function<void(int dials)> after) : after_(std::move(after)) {}
  Result<std::unique_ptr<Connection>> Dial(std::string_view network,
                                           std::string_view address) override {
    auto conn = sockets_.Dial(network, address);
    if (conn.ok()) after_(++dials_);
    return conn;
  }
  int dials() const { return dials_; }

 private:
  SocketDialer sockets_{DialerOptions{}};
  std::function<void(int)> after_;
  int dials_ = 0;
};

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

// --- Bytes on the wire ----------------------------------------------------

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

// --- Addresses and the probe ---------------------------------------------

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

// --- End of stream ------------------------------------------------------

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

}  // namespace
}  // namespace kestrel
