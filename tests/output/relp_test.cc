/*
 * Tests the RELP sender in two layers. The first checks building and bounded parsing of frames and
 * the splitting of answers. The second sends whole files through sendSyslogMessage to a
 * RelpReceiver double that can break sessions, refuse, stall or answer with garbage. RelpSendTest
 * pins the clock to kMarch5 and the host name to relay01, and captures stderr and the log, so
 * headers and error lines can be matched exactly. Received messages are compared with what a tcp
 * SyslogReceiver gets for the same content, so RELP must carry the same bytes per record as tcp.
 * Every session count includes the probe's session, which is opened before the file's.
 */
#include "output/relp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/timeutil.h"
#include "support/fakes.h"
#include "support/relp_receiver.h"
#include "support/syslog_receiver.h"
#include "syslog.h"

namespace kestrel {
namespace {

using testing::CaptureSink;
using testing::FixedClock;
using ::testing::HasSubstr;
using testing::NumberedCefLines;
using testing::RelpReceiver;
using testing::SyslogReceiver;

// The 3600-second offset is why the headers here read 2024-03-05T14:07:09+01:00.
const Time kMarch5 = Time::FromCivil({2024, 3, 5, 14, 7, 9, 0}, 3600);

// --- Frames ----------------------------------------------------------------

TEST(RelpFrameTest, BuildsFramesWithTheDataLengthInBytes) {
  struct Case {
    uint32_t txnr;
    std::string command;
    std::string data;
    std::string want;
  };
  // The length counts bytes, not characters. "\xc3\xa9\r\0" is 4 bytes, so "999999999 syslog 4 "
  // (19 bytes) plus 4 data bytes plus the line feed makes 24.
  const Case kCases[] = {
      {1, "open", "relp_version=0\ncommands=syslog", "1 open 30 relp_version=0\ncommands=syslog\n"},
      {2, "syslog", "<6>x: CEF:1|a", "2 syslog 13 <6>x: CEF:1|a\n"},
      {3, "close", "", "3 close 0\n"},  // no separator without data
      {kRelpMaxTxnr, "syslog", std::string("\xc3\xa9\r\0", 4),
       std::string("999999999 syslog 4 \xc3\xa9\r\0\n", 24)},
  };
  for (const Case& c : kCases) {
    // The output starts non-empty to show that AppendRelpFrame appends rather than overwrites.
    std::string out = "kept";
    AppendRelpFrame(&out, c.txnr, c.command, c.data);
    EXPECT_EQ(out, "kept" + c.want) << c.command;
  }
}

// What a receiver sends is parsed with bounds: an incomplete frame asks for
// more only while it can still become a valid one.
TEST(RelpFrameTest, ParsesAnswersAndRejectsHostileOnes) {
  enum Want { kFrame, kMore, kBad };
  struct Case {
    const char* name;
    std::string input;
    Want want;
    uint32_t txnr;
    std::string command;
    std::string data;
    size_t consumed;
  };
  // kRelpMaxAnswerData is the largest data length accepted; the "largest data" case spells it as
  // 131072.
  const std::string kMaxData(kRelpMaxAnswerData, 'd');
  // For "6 rsp 6 200 OK\n", consumed is 1+1+3+1+1+1+6+1 = 15, and a following partial "7 rsp" is
  // left for the next call. A nine-digit txnr may still be waiting for its space, but a tenth
  // digit can never be valid. "131073" is one byte past the data limit.
  const Case kCases[] = {
      {"ack", "6 rsp 6 200 OK\n", kFrame, 6, "rsp", "200 OK", 15},
      {"ack before more", "6 rsp 6 200 OK\n7 rsp", kFrame, 6, "rsp", "200 OK", 15},
      {"serverclose", "0 serverclose 0\n", kFrame, 0, "serverclose", "", 16},
      {"empty with separator", "0 serverclose 0 \n", kFrame, 0, "serverclose", "", 17},
      {"largest txnr", "999999999 rsp 0\n", kFrame, 999999999, "rsp", "", 16},
      {"largest data", "1 rsp 131072 " + kMaxData + "\n", kFrame, 1, "rsp", kMaxData,
       kMaxData.size() + 14},
      {"nothing yet", "", kMore, 0, "", "", 0},
      {"txnr only", "123456789", kMore, 0, "", "", 0},
      {"inside command", "6 rs", kMore, 0, "", "", 0},
      {"inside datalen", "6 rsp 13", kMore, 0, "", "", 0},
      {"inside data", "6 rsp 6 200 O", kMore, 0, "", "", 0},
      {"trailer missing", "6 rsp 6 200 OK", kMore, 0, "", "", 0},
      {"txnr of ten digits", "1234567890", kBad, 0, "", "", 0},
      {"txnr not a number", "x rsp 0\n", kBad, 0, "", "", 0},
      {"no command", "6  0\n", kBad, 0, "", "", 0},
      {"digit in command", "6 r5p 0\n", kBad, 0, "", "", 0},
      {"command of 33 letters", "6 " + std::string(33, 'r'), kBad, 0, "", "", 0},
      {"huge datalen", "6 rsp 999999999 ", kBad, 0, "", "", 0},
      {"datalen one over the limit", "6 rsp 131073 ", kBad, 0, "", "", 0},
      {"datalen of ten digits", "6 rsp 1234567890", kBad, 0, "", "", 0},
      {"no separator before data", "6 rsp 6x200 OK\n", kBad, 0, "", "", 0},
      {"trailer not a line feed", "6 rsp 6 200 OKX", kBad, 0, "", "", 0},
      {"garbage", "hello world\n", kBad, 0, "", "", 0},
      {"tab for space", "6\trsp 0\n", kBad, 0, "", "", 0},
  };
  for (const Case& c : kCases) {
    size_t consumed = 0;
    Result<std::optional<RelpFrame>> got = ParseRelpFrame(c.input, kRelpMaxAnswerData, &consumed);
    // Every rejection must come back as Unavailable, the same transient code the file-level tests
    // expect from a bad receiver.
    switch (c.want) {
      case kBad:
        EXPECT_FALSE(got.ok()) << c.name;
        if (!got.ok()) {
          EXPECT_TRUE(got.status().IsUnavailable()) << c.name;
        }
        break;
      case kMore:
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.status().message();
        EXPECT_FALSE(got->has_value()) << c.name;
        break;
      case kFrame:
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.status().message();
        ASSERT_TRUE(got->has_value()) << c.name;
        EXPECT_EQ((*got)->txnr, c.txnr) << c.name;
        EXPECT_EQ((*got)->command, c.command) << c.name;
        EXPECT_EQ((*got)->data, c.data) << c.name;
        // consumed is checked only for full frames, since kMore and kBad cases consume nothing the
        // caller may use.
        EXPECT_EQ(consumed, c.consumed) << c.name;
        break;
    }
  }
}

TEST(RelpFrameTest, SplitsAnswersAndFindsOfferedCommands) {
  struct Case {
    std::string data;
    bool ok;
    int code;
    std::string text;
    std::string offers;
    bool offers_syslog;
  };
  // The code must be exactly three digits, so "20" and "2000" fail. The text follows a single
  // space, and offers are everything after the first line feed. RelpOffersCommand matches whole
  // entries of the commands= list, so "syslogx" and "relp_software=syslog" do not count as
  // offering syslog.
  const Case kCases[] = {
      {"200 OK", true, 200, "OK", "", false},
      {"200", true, 200, "", "", false},
      {"500 refused by test", true, 500, "refused by test", "", false},
      {"200 OK\nrelp_version=0\ncommands=syslog", true, 200, "OK",
       "relp_version=0\ncommands=syslog", true},
      {"200 OK\ncommands=foo,syslog,bar\n", true, 200, "OK", "commands=foo,syslog,bar\n", true},
      {"200 OK\ncommands=syslogx", true, 200, "OK", "commands=syslogx", false},
      {"200 OK\nrelp_software=syslog", true, 200, "OK", "relp_software=syslog", false},
      {"20 OK", false, 0, "", "", false},
      {"2000 OK", false, 0, "", "", false},
      {"OK", false, 0, "", "", false},
      {"", false, 0, "", "", false},
  };
  for (const Case& c : kCases) {
    Result<RelpAnswer> got = ParseRelpAnswer(c.data);
    ASSERT_EQ(got.ok(), c.ok) << c.data;
    if (!c.ok) continue;
    EXPECT_EQ(got->code, c.code) << c.data;
    EXPECT_EQ(got->text, c.text) << c.data;
    EXPECT_EQ(got->offers, c.offers) << c.data;
    EXPECT_EQ(RelpOffersCommand(got->offers, "syslog"), c.offers_syslog) << c.data;
  }
}

// --- Sending files -----------------------------------------------------------

class RelpSendTest : public ::testing::Test {
 protected:
  // These options fix the clock, host name and error sink that every send in this fixture uses.
  void SetUp() override {
    options_.clock = &clock_;
    options_.host_name = [] { return std::string("relay01"); };
    options_.error_output = &stderr_;
  }

  // The `n` messages a tcp receiver gets for `content`, less their line feeds.
  std::vector<std::string> TcpMessages(const std::string& content, size_t n) {
    // The tcp receiver gives the reference messages that RELP must match.
    auto tcp = SyslogReceiver::Start(SyslogReceiver::Kind::kTcp);
    SyslogConfig syslog;
    tcp->Configure(&syslog);
    EXPECT_TRUE(sendSyslogMessage(syslog, "f", content, options_).ok());
    EXPECT_TRUE(tcp->WaitForMessages(n));
    return tcp->Messages();
  }
  Status Send(const RelpReceiver& receiver, const std::string& content) {
    SyslogConfig syslog;
    receiver.Configure(&syslog);
    return sendSyslogMessage(syslog, "f", content, options_);
  }

  std::string LogText() const {
    std::string text;
    for (const std::string& line : log_->lines()) text += line;
    return text;
  }

  // capture_ is declared after log_, so log_ is already constructed when ScopedLogCapture receives
  // it.
  FixedClock clock_{kMarch5};
  SyslogSendOptions options_;
  CaptureSink stderr_;
  std::shared_ptr<CaptureSink> log_ = std::make_shared<CaptureSink>();
  testing::ScopedLogCapture capture_{log_};
};

// Each message is the tcp message without the line feed that frames it
// there; one session carries the file, opened and closed, after the probe's
// own session that carries nothing.
TEST_F(RelpSendTest, SendsTheTcpMessagesByteForByteInOneSession) {
  // The content mixes a prefixed record with a CRLF ending, a line with no record, a tab and a
  // 0xff byte. Together with the 1000 numbered lines, the 200 KiB record, huge and "after", that
  // makes the 1005 messages expected below.
  std::string content = "x CEF:1|a|b\r\nno record\nCEF:1|\t\xff|c";
  content += "\n" + NumberedCefLines(1000) + "CEF:1|big|" + std::string(200 * 1024, 'b') + "\n";
  // One long enough to go in a write of its own, between two short ones.
  std::string huge = "CEF:1|huge|";
  // Digits are appended until the record reaches 3 << 20 = 3145728 bytes.
  for (size_t i = 0; huge.size() < (size_t{3} << 20); ++i) huge += std::to_string(i);
  content += huge + "\nCEF:1|after\n";
  auto receiver = RelpReceiver::Start();
  ASSERT_TRUE(Send(*receiver, content).ok());

  // Each message carries priority <6>, the pinned time, host relay01 and the process id before its
  // record.
  const std::string header =
      "<6>2024-03-05T14:07:09+01:00 relay01 kestrel-emitter[" + std::to_string(::getpid()) + "]: ";
  const std::vector<std::string> messages = receiver->Messages();
  ASSERT_EQ(messages.size(), 1005u);
  EXPECT_EQ(messages[0], header + "CEF:1|a|b\r");
  EXPECT_EQ(messages[1], header + "CEF:1|\t\xff|c");
  EXPECT_TRUE(messages[1003] == header + huge);
  EXPECT_EQ(messages[1004], header + "CEF:1|after");
  const std::vector<std::string> tcp = TcpMessages(content, 1005);
  // Acknowledged equal to Messages means every message was acknowledged exactly once.
  EXPECT_TRUE(messages == tcp);  // not EXPECT_EQ: a mismatch would print megabytes
  EXPECT_EQ(receiver->Acknowledged(), messages);
  // Two sessions are expected, the probe's and the file's, and both end with a close.
  EXPECT_EQ(receiver->sessions(), 2u);
  EXPECT_EQ(receiver->closes(), 2u);
}

// After a break, what was acknowledged never goes again and everything else
// does, in order: the acknowledged list is the file exactly once.
TEST_F(RelpSendTest, ABrokenSessionResendsOnlyWhatWasNotAcknowledged) {
  using End = RelpReceiver::End;
  struct Case {
    const char* name;
    RelpReceiver::Options options;
    size_t min_sessions;
  };
  // faulty_sessions, end_after_acks or end_after_reads and the end kind select how and when the
  // receiver breaks sessions.
  auto make = [](size_t faulty, size_t acks, size_t reads, End end) {
    RelpReceiver::Options o;
    o.faulty_sessions = faulty;
    o.end_after_acks = acks;
    o.end_after_reads = reads;
    o.end = end;
    return o;
  };
  // Sessions counted include the probe's.
  const Case kCases[] = {
      {"closed after 3 acks", make(1, 3, 0, End::kClose), 3},
      {"reset after 3 acks", make(1, 3, 0, End::kReset), 3},
      {"serverclose after 3 acks", make(1, 3, 0, End::kServerClose), 3},
      {"closed after reading 5, none acked", make(1, 0, 5, End::kClose), 3},
      {"two sessions reset", make(2, 40, 0, End::kReset), 4},
      {"every session ends after 150 acks", make(0, 150, 0, End::kClose), 8},
  };
  const std::string content = NumberedCefLines(1000);
  const std::vector<std::string> want = TcpMessages(content, 1000);
  for (const Case& c : kCases) {
    auto receiver = RelpReceiver::Start(c.options);
    Status status = Send(*receiver, content);
    EXPECT_TRUE(status.ok()) << c.name << ": " << status.message();
    // An exact match means the acknowledged messages are in order, with no gaps and no duplicates.
    EXPECT_EQ(receiver->Acknowledged(), want) << c.name;
    EXPECT_GE(receiver->sessions(), c.min_sessions) << c.name;
    const std::vector<std::string> got = receiver->Messages();
    // Resent messages appear more than once in Messages, so only the distinct messages are
    // compared, as sets.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              std::set<std::string>(want.begin(), want.end()))
        << c.name;
  }
}

// A receiver that cannot be trusted fails the file with a transient error,
// after a bounded number of fresh sessions (none when it refused a message).
TEST_F(RelpSendTest, FailsTheFileOnAReceiverThatDoesNotAcknowledge) {
  struct Case {
    const char* name;
    RelpReceiver::Options options;
    std::string error;
    size_t sessions;  // the probe's included
    std::string log;  // the error line's start
  };
  // make applies a lambda that edits one field of a default Options.
  auto make = [](auto change) {
    RelpReceiver::Options o;
    change(o);
    return o;
  };
  // Five sessions: the probe's, the file's first and three more before the file is given up.
  const size_t kAllSessions = 5;  // the probe's, the file's first and three more
  const std::string kWriting = "Error writing to syslog: ";
  // A receiver that does not open a proper session already fails the probe.
  const std::string kConnecting = "Error Connecting to Syslog: ";
  const Case kCases[] = {
      {"never acknowledges", make([](auto& o) { o.never_ack = true; }),
       "relp: no answer from the receiver within 100 ms", kAllSessions, kWriting},
      {"drops every session before an ack", make([](auto& o) { o.end_after_reads = 2; }),
       "the receiver closed the connection", kAllSessions, kWriting},
      {"refuses a message", make([](auto& o) { o.refuse_message = 7; }),
       "relp: the receiver refused a message: 500 refused by test", 2, kWriting},
      {"huge datalen", make([](auto& o) { o.bogus_answer = "2 rsp 999999999 "; }),
       "datalen 999999999 over the limit", kAllSessions, kWriting},
      {"garbage", make([](auto& o) { o.bogus_answer = "hello world\n"; }), "malformed frame",
       kAllSessions, kWriting},
      {"unknown txnr", make([](auto& o) { o.bogus_answer = "77 rsp 6 200 OK\n"; }),
       "answer to txnr 77, which is not outstanding", kAllSessions, kWriting},
      {"open refused", make([](auto& o) { o.open_code = 500; }),
       "the receiver refused the session: 500 refused", 1, kConnecting},
      {"no syslog command", make([](auto& o) { o.offered_commands = "other"; }),
       "does not offer the syslog command", 1, kConnecting},
  };
  // A 100 ms ack timeout keeps the never-acknowledging case short, and its error text names that
  // 100 ms.
  options_.relp.ack_timeout = std::chrono::milliseconds(100);
  for (const Case& c : kCases) {
    log_->Clear();
    auto receiver = RelpReceiver::Start(c.options);
    Status status = Send(*receiver, NumberedCefLines(20));
    EXPECT_TRUE(status.IsUnavailable()) << c.name << ": " << status.message();
    EXPECT_THAT(status.message(), HasSubstr(c.error)) << c.name;
    EXPECT_EQ(receiver->sessions(), c.sessions) << c.name;
    // The logged error line is the case's prefix followed by the returned status message itself.
    EXPECT_THAT(LogText(), HasSubstr(c.log + status.message())) << c.name;
  }
}

// A slow receiver sees at most the window outstanding, or what the byte
// bound admits, and the sender fills it.
TEST_F(RelpSendTest, NeverHasMoreThanTheWindowOutstanding) {
  struct Case {
    size_t window;
    size_t max_bytes;
    size_t records;
    size_t width;
    size_t want;  // 0: max_bytes / message size
  };
  // In the last case, records 300 wide hit the 4096-byte bound before the window of 1000. The
  // expected count is then 4096 divided by the first message's size, rounded down.
  const Case kCases[] = {
      {8, kRelpMaxUnackedBytes, 100, 0, 8},
      {kRelpWindow, kRelpMaxUnackedBytes, 1000, 0, kRelpWindow},
      {1000, 4096, 100, 300, 0},
  };
  for (const Case& c : kCases) {
    RelpReceiver::Options o;
    // The receiver delays its acknowledgements for 20 ms, which gives the sender time to fill as
    // much as it is allowed.
    o.ack_when_idle = std::chrono::milliseconds(20);
    auto receiver = RelpReceiver::Start(o);
    options_.relp.window = c.window;
    options_.relp.max_unacked_bytes = c.max_bytes;
    ASSERT_TRUE(Send(*receiver, NumberedCefLines(c.records, c.width)).ok());
    const std::vector<std::string> messages = receiver->Messages();
    ASSERT_EQ(messages.size(), c.records);
    const size_t want = c.want != 0 ? c.want : c.max_bytes / messages[0].size();
    // An exact match checks both sides: the bound is never passed, and the sender does reach it.
    EXPECT_EQ(receiver->max_outstanding(), want) << "window " << c.window;
  }
}

}  // namespace
}  // namespace kestrel
