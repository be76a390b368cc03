// Files sent over relp to a real rsyslogd (imrelp) of the test's own, which
// the tests stop, restart and kill while a file is on its way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/timeutil.h"
#include "config.h"
#include "output/relp.h"
#include "support/daemon.h"
#include "support/fakes.h"
#include "support/local_rsyslogd.h"
#include "syslog.h"

namespace kestrel {
namespace {

using testing::FixedClock;
using testing::LocalRsyslogd;

// The record numbered `i` of a file tagged `tag`.
std::string Record(const std::string& tag, size_t i) {
  return "CEF:1|Acme|Gw|1|" + tag + "|" + std::to_string(i) + "|src=192.0.2.7";
}

std::string Content(const std::string& tag, size_t n) {
  std::string content;
  for (size_t i = 0; i < n; ++i) content += "lead " + Record(tag, i) + "\n";
  return content;
}

// The message field of an output line (after the fifth '|').
std::string MessageOf(const std::string& line) {
  size_t start = 0;
  for (int i = 0; i < 5 && start != std::string::npos; ++i) {
    start = line.find('|', start);
    if (start != std::string::npos) ++start;
  }
  if (start == std::string::npos) return "";
  std::string msg = line.substr(start);
  if (!msg.empty() && msg.front() == ' ') msg.erase(0, 1);
  return msg;
}

std::vector<std::string> Messages(const LocalRsyslogd& rsyslogd) {
  std::vector<std::string> out;
  for (const std::string& line : rsyslogd.Lines()) out.push_back(MessageOf(line));
  return out;
}

class RelpRsyslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = LocalRsyslogd::Missing(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(rsyslogd_.Start()) << rsyslogd_.Notices();
    options_.clock = &clock_;
    options_.host_name = [] { return std::string("relay01"); };
    options_.error_output = &stderr_;
    syslog_ = {"127.0.0.1", rsyslogd_.port(), "relp"};
  }

  FixedClock clock_{Time::FromCivil({2024, 3, 5, 14, 7, 9, 0}, 3600)};
  SyslogSendOptions options_;
  testing::CaptureSink stderr_;
  std::shared_ptr<testing::CaptureSink> log_ = std::make_shared<testing::CaptureSink>();
  testing::ScopedLogCapture capture_{log_};
  LocalRsyslogd rsyslogd_;
  SyslogConfig syslog_;
};

TEST_F(RelpRsyslogTest, RecordsArriveParsedIntoTheirFields) {
  ASSERT_TRUE(sendSyslogMessage(syslog_, "f", Content("a", 3), options_).ok());
  ASSERT_TRUE(rsyslogd_.WaitForLines(3)) << rsyslogd_.Notices();
  const std::string want_prefix =
      "6|2024-03-05T14:07:09+01:00|relay01|kestrel-emitter|" + std::to_string(::getpid()) + "|";
  const std::vector<std::string> lines = rsyslogd_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], want_prefix + Record("a", i)) << i;
  }
  // Every session, the probe's too, ended the way rsyslog expects: it closed
  // after its answer to our close, and logged no broken session.
  const auto broken_sessions = [&] {
    const std::string notices = rsyslogd_.Notices();
    size_t count = 0;
    for (size_t at = notices.find("session broken"); at != std::string::npos;
         at = notices.find("session broken", at + 1)) {
      ++count;
    }
    return count;
  };
  const size_t before = broken_sessions();  // rsyslogd's start-up check is one
  ASSERT_TRUE(sendSyslogMessage(syslog_, "g", Content("b", 1), options_).ok());
  ASSERT_TRUE(rsyslogd_.WaitForLines(4)) << rsyslogd_.Notices();
  EXPECT_EQ(broken_sessions(), before) << rsyslogd_.Notices();
}

TEST_F(RelpRsyslogTest, BothFilesArriveWholeAcrossARestart) {
  constexpr size_t kRecords = 500;
  ASSERT_TRUE(sendSyslogMessage(syslog_, "a", Content("a", kRecords), options_).ok());
  rsyslogd_.Stop();
  ASSERT_TRUE(rsyslogd_.Start()) << rsyslogd_.Notices();
  ASSERT_TRUE(sendSyslogMessage(syslog_, "b", Content("b", kRecords), options_).ok());
  ASSERT_TRUE(rsyslogd_.WaitForLines(2 * kRecords)) << rsyslogd_.Notices();

  std::vector<std::string> want;
  for (size_t i = 0; i < kRecords; ++i) want.push_back(Record("a", i));
  for (size_t i = 0; i < kRecords; ++i) want.push_back(Record("b", i));
  EXPECT_TRUE(Messages(rsyslogd_) == want);  // in order, each once
}

// Killed mid-file, the receiver loses nothing it acknowledged; what it did
// not acknowledge goes again on a new session, or with the whole file on
// the next pass when no session could be had in time.
TEST_F(RelpRsyslogTest, EveryRecordArrivesWhenTheReceiverIsKilledMidFile) {
  constexpr size_t kRecords = 200000;
  const std::string content = Content("k", kRecords);
  Status first;
  std::thread sender([&] { first = sendSyslogMessage(syslog_, "k", content, options_); });
  ASSERT_TRUE(rsyslogd_.WaitForLines(kRecords / 10)) << rsyslogd_.Notices();
  rsyslogd_.Kill();
  const size_t at_kill = rsyslogd_.LineCount();
  ASSERT_TRUE(rsyslogd_.Start()) << rsyslogd_.Notices();
  sender.join();
  EXPECT_LT(at_kill, kRecords) << "the file was through before the kill";

  auto missing = [&] {
    std::vector<bool> seen(kRecords, false);
    const std::string prefix = "CEF:1|Acme|Gw|1|k|";
    for (const std::string& msg : Messages(rsyslogd_)) {
      if (msg.rfind(prefix, 0) != 0) continue;
      const size_t i = std::stoul(msg.substr(prefix.size()));
      if (i < kRecords && msg == Record("k", i)) seen[i] = true;
    }
    return static_cast<size_t>(std::count(seen.begin(), seen.end(), false));
  };
  if (first.ok()) {
    EXPECT_TRUE(testing::WaitFor([&] { return missing() == 0; }, std::chrono::seconds(60)))
        << missing() << " records missing";
  } else {
    // The file counts as not forwarded; the next pass sends it again.
    EXPECT_TRUE(first.IsUnavailable()) << first.message();
    ASSERT_TRUE(sendSyslogMessage(syslog_, "k", content, options_).ok());
    EXPECT_TRUE(testing::WaitFor([&] { return missing() == 0; }, std::chrono::seconds(60)))
        << missing() << " records missing";
  }
}

}  // namespace
}  // namespace kestrel
