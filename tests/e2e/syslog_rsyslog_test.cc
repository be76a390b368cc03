// Records sent to a real rsyslogd arrive parsed into the right fields.
//
// The harness starts rsyslogd on 127.0.0.1 (TCP and UDP) and exports
//   KR_RSYSLOG_PORT    its port
//   KR_RSYSLOG_OUTPUT  the file it writes, one message per line, with the
//                      template %PRI%|%TIMESTAMP:::date-rfc3339%|%HOSTNAME%|
//                      %programname%|%procid%|%msg%
// Without them the tests are skipped.
#include "syslog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/timeutil.h"
#include "config.h"
#include "support/fakes.h"

namespace kestrel {
namespace {

using testing::FixedClock;

struct Fields {
  std::string pri, timestamp, host, program, procid, msg;
};

// Splits an output line at its first five '|'; the message keeps the rest.
bool ParseLine(const std::string& line, Fields* f) {
  std::string* out[] = {&f->pri, &f->timestamp, &f->host, &f->program, &f->procid};
  size_t start = 0;
  for (std::string* field : out) {
    const size_t bar = line.find('|', start);
    if (bar == std::string::npos) return false;
    *field = line.substr(start, bar - start);
    start = bar + 1;
  }
  f->msg = line.substr(start);
  // The receiver keeps the space that follows "tag[pid]:" as part of the
  // message; the record itself starts after it.
  if (!f->msg.empty() && f->msg.front() == ' ') f->msg.erase(0, 1);
  return true;
}

class RsyslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* port = std::getenv("KR_RSYSLOG_PORT");
    const char* output = std::getenv("KR_RSYSLOG_OUTPUT");
    if (port == nullptr || output == nullptr || *port == '\0' || *output == '\0') {
      GTEST_SKIP() << "KR_RSYSLOG_PORT and KR_RSYSLOG_OUTPUT are not set";
    }
    port_ = std::atoll(port);
    output_ = output;
    std::random_device rd;
    marker_ = std::to_string(::getpid()) + "-" + std::to_string(rd());
  }

  SyslogConfig ConfigFor(const std::string& protocol) const {
    return {"127.0.0.1", port_, protocol};
  }

  // Output lines whose message holds `needle`, once `count` of them arrived
  // or after a while.
  std::vector<Fields> WaitForLines(const std::string& needle, size_t count) const {
    std::vector<Fields> found;
    for (int attempt = 0; attempt < 200; ++attempt) {
      found.clear();
      std::ifstream in(output_);
      std::string line;
      while (std::getline(in, line)) {
        Fields f;
        if (line.find(needle) != std::string::npos && ParseLine(line, &f)) found.push_back(f);
      }
      if (found.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return found;
  }

  int64_t port_ = 0;
  std::string output_;
  std::string marker_;
};

TEST_F(RsyslogTest, EveryRecordArrivesParsedIntoItsFields) {
  const FixedClock clock(Time::FromCivil({2024, 3, 5, 14, 7, 9, 250000000}, 3600));
  SyslogSendOptions options;
  options.clock = &clock;
  options.host_name = [] { return std::string("relay01"); };
  // UDP keeps to a burst that the receiver's socket buffer holds: a lost
  // datagram would say nothing about the framing.
  for (const auto& [protocol, kRecords] : {std::pair<std::string, int>{"tcp", 300}, {"udp", 40}}) {
    SCOPED_TRACE(protocol);
    const std::string tag = marker_ + "-" + protocol;
    std::string content;
    std::map<std::string, int> want;  // record -> times seen
    for (int i = 0; i < kRecords; ++i) {
      const std::string record = "CEF:1|Kestrel|Relay|1.0|" + std::to_string(i) +
                                 "|Test event|5|run=" + tag + " n=" + std::to_string(i) +
                                 " msg=spaces and = signs";
      content += "2024-03-05T14:07:09Z gw01 " + record + "\n";
      if (i % 25 == 0) content += "a line without a record\n";
      want[record] = 0;
    }
    ReceiverPassState pass;
    options.pass = &pass;
    ASSERT_TRUE(sendSyslogMessage(ConfigFor(protocol), "rsyslog.log", content, options).ok());
    // rsyslog ends its side when it has read ours: the file was proven read.
    EXPECT_FALSE(pass.ignores_end_of_stream);
    const std::vector<Fields> lines = WaitForLines("run=" + tag + " ", kRecords);
    for (const Fields& f : lines) {
      EXPECT_EQ(f.pri, "6");
      EXPECT_EQ(f.timestamp, "2024-03-05T14:07:09+01:00");
      EXPECT_EQ(f.host, "relay01");
      EXPECT_EQ(f.program, "kestrel-emitter");
      EXPECT_EQ(f.procid, std::to_string(::getpid()));
      auto it = want.find(f.msg);
      ASSERT_NE(it, want.end()) << "unexpected message: " << f.msg;
      ++it->second;
    }
    for (const auto& [record, seen] : want) EXPECT_GE(seen, 1) << "missing: " << record;
  }
}

TEST_F(RsyslogTest, HostNameAndClockOfTheHost) {
  const std::string record = "CEF:1|Kestrel|Relay|1.0|1|Host|5|run=" + marker_ + "-host end";
  const int64_t before = SystemClock().Now().unix_seconds();
  SyslogSendOptions host;
  host.clock = &SystemClock();
  ASSERT_TRUE(sendSyslogMessage(ConfigFor("tcp"), "host.log", record, host).ok());
  const std::vector<Fields> lines = WaitForLines("run=" + marker_ + "-host end", 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].host, LocalHostName());
  Result<Time> stamp = ParseRFC3339(lines[0].timestamp);
  ASSERT_TRUE(stamp.ok()) << lines[0].timestamp;
  EXPECT_GE(stamp->unix_seconds(), before - 1);
  EXPECT_LE(stamp->unix_seconds(), SystemClock().Now().unix_seconds() + 1);
  EXPECT_EQ(lines[0].msg, record);
}

}  // namespace
}  // namespace kestrel
