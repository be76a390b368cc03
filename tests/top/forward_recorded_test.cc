// What the forwarder reports while it sends a file: the records and bytes
// each write handed to the receiver, and whether the receiver was reached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/fakes.h"
#include "support/recording_recorder.h"
#include "support/relp_receiver.h"
#include "support/syslog_receiver.h"
#include "syslog.h"

namespace kestrel {
namespace {

using testing::CaptureSink;
using testing::NumberedCefLines;
using testing::RecordingRecorder;
using testing::RelpReceiver;
using testing::SyslogReceiver;

class ForwardRecordedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.clock = &SystemClock();
    options_.host_name = [] { return std::string("relay01"); };
    options_.error_output = &stderr_;
    options_.recorder = &recorder_;
  }

  RecordingRecorder recorder_;
  SyslogSendOptions options_;
  CaptureSink stderr_;
  std::shared_ptr<CaptureSink> log_ = std::make_shared<CaptureSink>();
  testing::ScopedLogCapture capture_{log_};
};

// Whatever the transport groups into its writes, the records and bytes
// reported are those the receiver got.
TEST_F(ForwardRecordedTest, RecordsAndBytesAreWhatTheReceiverGot) {
  struct Case {
    const char* name;
    SyslogReceiver::Kind kind;
    size_t records;
    size_t width;
    int min_writes;  // a stream groups small records into few writes
  };
  const Case kCases[] = {
      {"tcp, small records in batches", SyslogReceiver::Kind::kTcp, 20000, 0, 1},
      {"tcp, large records one write each", SyslogReceiver::Kind::kTcp, 5, 70 * 1024, 5},
      {"udp, a datagram each", SyslogReceiver::Kind::kUdp, 200, 0, 200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingRecorder recorder;
    options_.recorder = &recorder;
    SyslogReceiver::Options receiver_options;
    receiver_options.count_only = true;
    auto receiver = SyslogReceiver::Start(c.kind, receiver_options);
    SyslogConfig syslog;
    receiver->Configure(&syslog);
    ASSERT_TRUE(
        sendSyslogMessage(syslog, "f", NumberedCefLines(c.records, c.width), options_).ok());
    ASSERT_TRUE(receiver->WaitForMessages(c.records));
    EXPECT_EQ(recorder.records.load(), c.records);
    EXPECT_EQ(recorder.forwarded_bytes.load(), receiver->byte_count());
    EXPECT_GE(recorder.writes.load(), c.min_writes);
    EXPECT_EQ(recorder.reached.load(), 1);
    EXPECT_EQ(recorder.unreachable.load(), 0);
  }
}

TEST_F(ForwardRecordedTest, RelpCountsEachRecordOnceAcrossABrokenSession) {
  RelpReceiver::Options options;
  options.faulty_sessions = 1;
  options.end_after_acks = 10;  // the first session breaks after ten answers
  auto receiver = RelpReceiver::Start(options);
  SyslogConfig syslog;
  receiver->Configure(&syslog);
  ASSERT_TRUE(sendSyslogMessage(syslog, "f", NumberedCefLines(50), options_).ok());
  EXPECT_EQ(receiver->Acknowledged().size(), 50u);
  EXPECT_EQ(recorder_.records.load(), 50u);
  EXPECT_EQ(recorder_.reached.load(), 1);
}

TEST_F(ForwardRecordedTest, AReceiverThatCannotBeReachedIsSaidSo) {
  auto receiver = SyslogReceiver::Start(SyslogReceiver::Kind::kTcp);
  SyslogConfig syslog;
  receiver->Configure(&syslog);
  receiver->StopAccepting();
  EXPECT_FALSE(sendSyslogMessage(syslog, "f", NumberedCefLines(3), options_).ok());
  EXPECT_EQ(recorder_.unreachable.load(), 1);
  EXPECT_EQ(recorder_.reached.load(), 0);
  EXPECT_EQ(recorder_.records.load(), 0u);

  // A RELP port that does not speak RELP is no receiver either.
  RelpReceiver::Options refusing;
  refusing.open_code = 500;
  auto relp = RelpReceiver::Start(refusing);
  relp->Configure(&syslog);
  EXPECT_FALSE(sendSyslogMessage(syslog, "f", NumberedCefLines(3), options_).ok());
  EXPECT_EQ(recorder_.unreachable.load(), 2);
}

}  // namespace
}  // namespace kestrel
