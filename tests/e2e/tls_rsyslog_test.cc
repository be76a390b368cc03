// Records sent over TLS to a real rsyslogd (its gtls driver) arrive parsed
// into the right fields, and every certificate rsyslog or the sender should
// refuse is refused.
//
// The harness exports
//   KR_RSYSLOG_TLS_PORT          any client, the test CA's server certificate
//   KR_RSYSLOG_MTLS_PORT         a client certificate of the test CA required
//   KR_RSYSLOG_EXPIRED_TLS_PORT  an expired server certificate
//   KR_RSYSLOG_TLS_OUTPUT        what rsyslog received, one message a line
//   KR_TLS_DIR                   ca.pem, other-ca.pem, client.pem, client.key
// Without them the tests are skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/timeutil.h"
#include "config.h"
#include "support/fakes.h"
#include "syslog.h"

namespace kestrel {
namespace {

using testing::FixedClock;
using ::testing::HasSubstr;

class RsyslogTlsTest : public ::testing::Test {
 protected:
  // Any unset or empty variable skips the test. GTEST_SKIP returns from SetUp and the test body is
  // then not run, so the reads below happen only when all five are set.
  void SetUp() override {
    for (const char* name :
         {"KR_RSYSLOG_TLS_PORT", "KR_RSYSLOG_MTLS_PORT", "KR_RSYSLOG_EXPIRED_TLS_PORT",
          "KR_RSYSLOG_TLS_OUTPUT", "KR_TLS_DIR"}) {
      const char* value = std::getenv(name);
      if (value == nullptr || *value == '\0') GTEST_SKIP() << name << " is not set";
    }
    // std::atoll turns a non-numeric value into 0 instead of failing, so a malformed port shows up
    // only as a failed send.
    port_ = std::atoll(std::getenv("KR_RSYSLOG_TLS_PORT"));
    mtls_port_ = std::atoll(std::getenv("KR_RSYSLOG_MTLS_PORT"));
    expired_port_ = std::atoll(std::getenv("KR_RSYSLOG_EXPIRED_TLS_PORT"));
    output_ = std::getenv("KR_RSYSLOG_TLS_OUTPUT");
    tls_dir_ = std::getenv("KR_TLS_DIR");
    std::random_device rd;
    // The marker joins the process id with a random number. Lines left in the shared output file
    // by earlier runs, or by other processes, then never match this run's searches.
    marker_ = std::to_string(::getpid()) + "-" + std::to_string(rd());
    // The fixed clock and host name make the header rsyslog writes predictable. The first test
    // expects 2024-03-05T14:07:09+01:00, the clock's civil time with its 3600 s offset, and
    // relay01.
    options_.clock = &clock_;
    options_.host_name = [] { return std::string("relay01"); };
  }

  SyslogConfig Config(int64_t port) const {
    // Loopback on the given port with the "tls" setting, trusting the test CA. The second test
    // overrides the CA, server name and client files per case.
    SyslogConfig syslog = {"127.0.0.1", port, "tls"};
    syslog.CAFile = tls_dir_ + "/ca.pem";
    return syslog;
  }

  // Output lines that hold `needle`, once `count` of them arrived or after
  // a while.
  std::vector<std::string> WaitForLines(const std::string& needle, size_t count) const {
    // Each attempt rereads the file from the start, so found holds every match so far, possibly
    // more than count. After 200 attempts 50 ms apart, about ten seconds, it returns what it
    // found, even fewer lines, and the caller checks the count.
    std::vector<std::string> found;
    for (int attempt = 0; attempt < 200; ++attempt) {
      found.clear();
      std::ifstream in(output_);
      std::string line;
      while (std::getline(in, line)) {
        if (line.find(needle) != std::string::npos) found.push_back(line);
      }
      if (found.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return found;
  }

  int64_t port_ = 0, mtls_port_ = 0, expired_port_ = 0;
  std::string output_, tls_dir_, marker_;
  const FixedClock clock_{Time::FromCivil({2024, 3, 5, 14, 7, 9, 0}, 3600)};
  SyslogSendOptions options_;
};

TEST_F(RsyslogTlsTest, EveryRecordArrivesParsedIntoItsFields) {
  constexpr int kRecords = 300;
  std::string content;
  std::set<std::string> want;
  for (int i = 0; i < kRecords; ++i) {
    const std::string record = "CEF:1|Kestrel|Relay|1.0|" + std::to_string(i) +
                               "|Test event|5|run=" + marker_ + " n=" + std::to_string(i) +
                               " msg=spaces and = signs";
    // Each input line starts with its own timestamp and host, gw01. The checks below expect the
    // record alone, behind a header built from the clock and relay01, so the test passes only if
    // that leading part is not forwarded.
    content += "2024-03-05T14:07:09Z gw01 " + record + "\n";
    want.insert(record);
  }
  ReceiverPassState pass;
  options_.pass = &pass;
  ASSERT_TRUE(sendSyslogMessage(Config(port_), "tls.log", content, options_).ok());
  // Our close notification and end of stream were answered by rsyslog's.
  EXPECT_FALSE(pass.ignores_end_of_stream);
  const std::vector<std::string> lines = WaitForLines("run=" + marker_ + " ", kRecords);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kRecords));
  // The header rsyslog's output writes before each message, fields separated by |. Its timestamp
  // carries +01:00 from the clock's offset, and its last field is this process's id.
  const std::string prefix =
      "6|2024-03-05T14:07:09+01:00|relay01|kestrel-emitter|" + std::to_string(::getpid()) + "|";
  for (const std::string& line : lines) {
    ASSERT_EQ(line.substr(0, prefix.size()), prefix) << line;
    // erase returns 1 only the first time a body is seen, so an altered or duplicated record fails
    // here. An empty want afterwards means none was lost.
    EXPECT_EQ(want.erase(line.substr(prefix.size())), 1u) << line;
  }
  EXPECT_TRUE(want.empty());
}

TEST_F(RsyslogTlsTest, RefusedCertificatesFailTheFile) {
  struct Case {
    const char* name;
    int64_t port;
    std::string ca_file;
    const char* server_name;
    bool client_cert;
    bool ok;
    const char* error;
  };
  // Only trusted, by name and mutual with a certificate should succeed, so their three records are
  // the only ones the final check allows in the output.
  const Case kCases[] = {
      {"trusted", port_, tls_dir_ + "/ca.pem", "", false, true, ""},
      {"by name", port_, tls_dir_ + "/ca.pem", "localhost", false, true, ""},
      {"untrusted", port_, tls_dir_ + "/other-ca.pem", "", false, false,
       "certificate verify failed"},
      {"wrong name", port_, tls_dir_ + "/ca.pem", "syslog.example", false, false,
       "hostname mismatch"},
      {"expired", expired_port_, tls_dir_ + "/ca.pem", "", false, false, "certificate has expired"},
      {"mutual, with client certificate", mtls_port_, tls_dir_ + "/ca.pem", "", true, true, ""},
      {"mutual, without client certificate", mtls_port_, tls_dir_ + "/ca.pem", "", false, false,
       "127.0.0.1:"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SyslogConfig syslog = Config(c.port);
    syslog.CAFile = c.ca_file;
    syslog.ServerName = c.server_name;
    if (c.client_cert) {
      syslog.CertFile = tls_dir_ + "/client.pem";
      syslog.KeyFile = tls_dir_ + "/client.key";
    }
    const std::string record =
        "CEF:1|Kestrel|Relay|1.0|1|Case|5|run=" + marker_ + " case=" + std::to_string(&c - kCases);
    auto sink = std::make_shared<testing::CaptureSink>();
    Status s;
    {
      // The capture lasts only for the send, so the sink holds just what that one send logged. A
      // refused case must log exactly one line.
      testing::ScopedLogCapture capture(sink);
      s = sendSyslogMessage(syslog, "case.log", record + "\n", options_);
    }
    EXPECT_EQ(s.ok(), c.ok) << s.message();
    if (c.ok) {
      EXPECT_EQ(WaitForLines(record, 1).size(), 1u);
    } else {
      EXPECT_THAT(s.message(), HasSubstr(c.error));
      EXPECT_EQ(sink->lines().size(), 1u);
    }
  }
  // Nothing of the refused cases reached rsyslog's output.
  const std::vector<std::string> lines = WaitForLines("run=" + marker_ + " case=", 3);
  EXPECT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace kestrel
