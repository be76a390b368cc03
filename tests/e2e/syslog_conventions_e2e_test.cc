// End to end: the real binary forwards objects of the local S3 server to the
// harness's rsyslogd with each facility, tag, format and framing asked of
// it, and rsyslogd parses each message into the fields asked for; settings
// no receiver could take stop start-up, naming their key.
//
// Needs tests/harness/services.sh: KR_S3_ENDPOINT, KR_RSYSLOG_PORT and
// KR_RSYSLOG_OUTPUT (tcp and udp), and for tls KR_RSYSLOG_TLS_PORT,
// KR_RSYSLOG_TLS_OUTPUT and KR_TLS_DIR. Its rsyslogd writes each message as
// "PRI|TIMESTAMP|HOSTNAME|programname|procid|" and the message from its
// second byte: the BSD layout leaves the space after "tag[pid]:" at the
// front of the message, which that drops, while an RFC 5424 message has
// none, so the line holds the record less its first byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/host_name.h"
#include "base/timeutil.h"
#include "support/config_yaml.h"
#include "support/daemon.h"
#include "support/files.h"
#include "support/local_s3.h"
#include "support/syslog_receiver.h"

namespace kestrel::testing {
namespace {

constexpr auto kTimeout = std::chrono::seconds(30);
constexpr int kConfigError = 78;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// Bytes that show where they came from, so a frame shifted by a byte or
// two frames run together never read as the record.
std::string Varied(size_t size) {
  std::string text(size, ' ');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('!' + (i * 7 + i / 89) % 90);
  for (size_t i = 97; i < size; i += 97) text[i] = ' ';
  return text;
}

class ConventionsEndToEnd : public LocalS3EndToEnd {
 protected:
  ConventionsEndToEnd() : LocalS3EndToEnd("conventions") {}

  void SetUp() override {
    LocalS3EndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (Env("KR_RSYSLOG_PORT").empty() || Env("KR_RSYSLOG_OUTPUT").empty()) {
      GTEST_SKIP() << "KR_RSYSLOG_PORT / KR_RSYSLOG_OUTPUT unset: start tests/harness/services.sh";
    }
  }
};

// Each combination reaches rsyslogd with its PRI, its tag as the program
// name (the APP-NAME of RFC 5424), the daemon's process id, the host name,
// a stamp in the local zone (BSD layout) or in UTC (RFC 5424), and each
// record whole, a long one included: a count one byte off would run two
// messages together or cut one short.
TEST_F(ConventionsEndToEnd, EachConventionArrivesParsedIntoItsFields) {
  struct Case {
    const char* name;
    const char* protocol;
    const char* syslog;  // the keys under test, as YAML flow mapping entries
    int pri;
    const char* program;
    bool rfc5424;
  };
  const Case kCases[] = {
      {"today", "tcp", "", 6, "kestrel-emitter", false},
      {"bsd-tcp", "tcp", "facility: local3, tag: cef-fwd.a1, format: rfc3164, framing: line-feed",
       158, "cef-fwd.a1", false},
      {"bsd-counted", "tcp", "facility: daemon, framing: octet-counting", 30, "kestrel-emitter",
       false},
      {"5424-tcp", "tcp", "facility: cron, tag: relay5424, format: rfc5424", 78, "relay5424", true},
      {"5424-counted", "tcp",
       "facility: auth, tag: relay-counted, format: rfc5424, framing: octet-counting", 38,
       "relay-counted", true},
      {"5424-udp", "udp", "facility: local7, tag: u5424, format: rfc5424", 190, "u5424", true},
      {"5424-tls-counted", "tls",
       "facility: user, tag: tls-counted, format: rfc5424, framing: octet-counting", 14,
       "tls-counted", true},
  };
  const std::string host = LocalHostName();
  ASSERT_FALSE(host.empty());
  const std::string run = std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));
  for (const Case& c : kCases) {
    const std::string marker = std::string("conv-") + c.name + "-" + run;
    ASSERT_TRUE(client_
                    ->PutObject(bucket_, std::string(c.name) + "/a.log",
                                "noise\n2024 gw CEF:1|Acme|Gw|1|1|Short|5|m=" + marker +
                                    "\nCEF:1|Acme|Gw|1|2|Long|5|m=" + marker +
                                    " msg=" + Varied(20000) + "\r\n")
                    .ok());
  }
  // Objects count once the service's clock has moved two seconds past them.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));

  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool tls = std::string(c.protocol) == "tls";
    const std::string output = Env(tls ? "KR_RSYSLOG_TLS_OUTPUT" : "KR_RSYSLOG_OUTPUT");
    const std::string port = Env(tls ? "KR_RSYSLOG_TLS_PORT" : "KR_RSYSLOG_PORT");
    if (tls && (output.empty() || port.empty() || Env("KR_TLS_DIR").empty())) continue;
    const std::string marker = std::string("conv-") + c.name + "-" + run;
    ConfigYaml config = ConfigYaml::Aws(bucket_);
    config.Store("prefix", std::string(c.name) + "/")
        .Syslog("port", port)
        .Syslog("protocol", c.protocol);
    if (tls) config.Syslog("ca_file", Env("KR_TLS_DIR") + "/ca.pem");
    if (*c.syslog != '\0') config.Extra(std::string("syslog: {") + c.syslog + "}\n");
    TempRoot root;
    root.WriteConfig(config.Text());

    const int64_t first = static_cast<int64_t>(::time(nullptr));
    // One hour east of UTC: the BSD stamp says +01:00, the RFC 5424 one Z.
    Daemon daemon(root, {"AWS_ENDPOINT_URL_S3=" + endpoint_, "TZ=XYZ-1"});
    ASSERT_TRUE(WaitFor([&] { return LinesContaining(output, marker).size() >= 2; }, kTimeout))
        << daemon.Stderr() << ::testing::PrintToString(root.LogLines());
    ASSERT_TRUE(WaitFor(
        [&] {
          return root.CountLogLines("Forwarded file " + std::string(c.name) +
                                    "/a.log: 2 records") == 1;
        },
        kTimeout))
        << ::testing::PrintToString(root.LogLines());
    const int64_t last = static_cast<int64_t>(::time(nullptr));
    const std::string pid = std::to_string(daemon.pid());
    daemon.Kill();

    const std::vector<std::string> records = {
        "CEF:1|Acme|Gw|1|1|Short|5|m=" + marker,
        "CEF:1|Acme|Gw|1|2|Long|5|m=" + marker + " msg=" + Varied(20000) + "\r"};
    const std::vector<std::string> lines = LinesContaining(output, marker);
    ASSERT_EQ(lines.size(), records.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(i);
      const std::string& line = lines[i];
      const std::string fields = std::to_string(c.pri) + "|";
      ASSERT_EQ(line.substr(0, fields.size()), fields) << line.substr(0, 200);
      const size_t stamp_end = line.find('|', fields.size());
      ASSERT_NE(stamp_end, std::string::npos);
      const std::string stamp = line.substr(fields.size(), stamp_end - fields.size());
      Result<Time> at = ParseRFC3339(stamp);
      ASSERT_TRUE(at.ok()) << stamp;
      EXPECT_GE(at->unix_seconds(), first - 1);
      EXPECT_LE(at->unix_seconds(), last + 1);
      EXPECT_THAT(stamp, ::testing::EndsWith(c.rfc5424 ? "Z" : "+01:00"));
      const std::string rest = host + "|" + c.program + "|" + pid + "|" +
                               (c.rfc5424 ? records[i].substr(1) : records[i]);
      EXPECT_TRUE(line.substr(stamp_end + 1) == rest)
          << "got " << line.substr(stamp_end + 1, 120) << "... (" << line.size() - stamp_end - 1
          << " bytes), want " << rest.substr(0, 120) << "... (" << rest.size() << " bytes)";
    }
  }
}

// The messages of a counted stream, each checked against its count; a
// count that overruns the bytes fails the test.
std::vector<std::string> CountedMessages(const std::string& bytes) {
  std::vector<std::string> messages;
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t space = bytes.find(' ', at);
    if (space == std::string::npos || space == at || space - at > 10) {
      ADD_FAILURE() << "no count at byte " << at;
      break;
    }
    const size_t length = std::stoul(bytes.substr(at, space - at));
    if (space + 1 + length > bytes.size()) {
      ADD_FAILURE() << "a count of " << length << " past the end at byte " << at;
      break;
    }
    messages.push_back(bytes.substr(space + 1, length));
    at = space + 1 + length;
  }
  return messages;
}

// A counted message cannot go out in pieces, so the daemon holds a record
// whole for it as it does for relp, far beyond the 1 MiB a stream framed
// by line feeds holds of one.
TEST_F(ConventionsEndToEnd, CountedStreamsTakeRecordsLongerThanAStreamHolds) {
  const std::string long_record = "CEF:1|Acme|Gw|1|3|Huge|5|msg=" + Varied(3 << 20);
  ASSERT_TRUE(
      client_->PutObject(bucket_, "huge/a.log", "CEF:1|a\n" + long_record + "\nCEF:1|b\n").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  auto receiver = SyslogReceiver::Start(SyslogReceiver::Kind::kTcp);
  root_.WriteConfig(ConfigYaml::Aws(bucket_)
                        .Store("prefix", "huge/")
                        .Syslog("port", std::to_string(receiver->port()))
                        .Extra("syslog: {format: rfc5424, framing: octet-counting, tag: big}\n")
                        .Text());
  auto daemon = Start({"TZ=UTC0"});
  ASSERT_TRUE(WaitFor(
      [&] { return root_.CountLogLines("Forwarded file huge/a.log: 3 records") == 1; }, kTimeout))
      << daemon->Stderr() << ::testing::PrintToString(root_.LogLines());
  const std::string pid = std::to_string(daemon->pid());
  daemon->Kill();
  EXPECT_EQ(root_.CountLogLines("Cut "), 0);
  std::string bytes;
  for (const std::string& connection : receiver->ConnectionBytes()) bytes += connection;
  const std::vector<std::string> messages = CountedMessages(bytes);
  const std::vector<std::string> records = {"CEF:1|a", long_record, "CEF:1|b"};
  ASSERT_EQ(messages.size(), records.size());
  const std::string header_end = " " + LocalHostName() + " big " + pid + " - - ";
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    const size_t end = messages[i].find(header_end);
    ASSERT_NE(end, std::string::npos) << messages[i].substr(0, 100);
    EXPECT_THAT(messages[i].substr(0, end),
                ::testing::MatchesRegex("<6>1 [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"));
    EXPECT_TRUE(messages[i].substr(end + header_end.size()) == records[i])
        << messages[i].size() << " bytes";
  }
}

// What no receiver could take stops start-up with one line naming the key,
// in the log and on standard error, and exit status 78.
TEST_F(ConventionsEndToEnd, UnusableSettingsStopStartUpNamingTheKey) {
  struct Case {
    const char* syslog;
    const char* protocol;
    const char* what;
  };
  const Case kCases[] = {
      {"tag: \"two words\"", "tcp",
       "syslog tag \\\"two words\\\" must be 1 to 48 printable ASCII characters without spaces"},
      {"framing: octet-counting", "udp",
       "syslog framing octet-counting is for the stream protocols tcp, tcp4, tcp6, tls and unix, "
       "not udp"},
      {"facility: local9", "tcp",
       "syslog facility \\\"local9\\\" is not one of kern, user, mail, daemon, auth, syslog, lpr, "
       "news, uucp, cron, authpriv, ftp, local0 to local7"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.syslog);
    TempRoot root;
    root.WriteConfig(ConfigYaml::Aws(bucket_)
                         .Syslog("protocol", c.protocol)
                         .Extra(std::string("syslog: {") + c.syslog + "}\n")
                         .Text());
    const DaemonResult result =
        RunDaemonToExit(root, kTimeout, {"AWS_ENDPOINT_URL_S3=" + endpoint_});
    EXPECT_EQ(result.exit_status, kConfigError) << result.stderr_text;
    const std::string line =
        std::string("Error validating configuration: ") + c.what + ". Stopping the Connector";
    EXPECT_EQ(root.CountLogLines("msg=\"" + line + "\""), 1)
        << ::testing::PrintToString(root.LogLines());
    std::string plain = line;
    for (size_t at; (at = plain.find("\\\"")) != std::string::npos;) plain.erase(at, 1);
    EXPECT_THAT(result.stderr_text, ::testing::HasSubstr(plain));
  }
}

}  // namespace
}  // namespace kestrel::testing
